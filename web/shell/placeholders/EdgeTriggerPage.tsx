// Stands in for the edge trigger page until the windows area builds it.
export function EdgeTriggerPage() {
  return <div data-placeholder-page="edge" />;
}
