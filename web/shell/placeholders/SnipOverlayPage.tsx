// Stands in for the snip overlay page until the windows area builds it.
export function SnipOverlayPage() {
  return <div data-placeholder-page="snip" />;
}
