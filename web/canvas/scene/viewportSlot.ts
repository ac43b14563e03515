// The lazily loaded live view, lent by the page's composition (the board never imports it itself,
// so its module and three.js load only when a 3D node is first selected).
import type { ComponentType } from 'react';

import type { SceneViewportProps } from './ThreeSceneViewport';

let viewport: ComponentType<SceneViewportProps> | null = null;

export function provideSceneViewport(component: ComponentType<SceneViewportProps> | null): void {
  viewport = component;
}

export function sceneViewport(): ComponentType<SceneViewportProps> | null {
  return viewport;
}
