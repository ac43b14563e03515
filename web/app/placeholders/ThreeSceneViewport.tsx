// Stands in for the 3D scene viewport until the generation area builds it.
export default function ThreeSceneViewport(_props: Record<string, unknown>) {
  return <div data-placeholder-page="three-scene" />;
}
