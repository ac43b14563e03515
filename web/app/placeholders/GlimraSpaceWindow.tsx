// Stands in for the Glimra-space panel until the cloud area builds it.
export function GlimraSpaceWindow(_props: Record<string, unknown>) {
  return <div data-placeholder-page="glimra-space" />;
}
