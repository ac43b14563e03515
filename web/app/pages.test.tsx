import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { defaultSceneSpec } from '../generation/sceneSpec';
import { GlimraSpaceWindowLazy, ThreeSceneViewportLazy } from './pages';

vi.mock('../canvas/scene/ThreeSceneViewport', () => ({
  default: () => {
    throw new Error('WebGL context lost');
  },
}));

describe('lazily loaded panels', () => {
  it('shows the Glimra-space loading text until the module arrives', async () => {
    const api = { list: async () => ({ items: [] }), download: async () => ({}), submit: async () => ({}) };
    const { container } = render(<GlimraSpaceWindowLazy api={api} />);
    expect(screen.getByText('正在打开Glimra空间…')).toBeTruthy();
    // The module loads by import on first use: on a busy machine that takes more than a second.
    expect(await screen.findByText('暂时没有符合条件的分享', undefined, { timeout: 10_000 })).toBeTruthy();
    expect(container.textContent).not.toContain('正在打开Glimra空间…');
  });

  it('shows the 3D loading text, then the failure text when the viewport fails while rendering', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<ThreeSceneViewportLazy sceneSpec={defaultSceneSpec()} />);
    expect(screen.getByText('正在载入 3D 视图…')).toBeTruthy();
    await act(async () => {});
    expect(await screen.findByText('3D 场景渲染失败。')).toBeTruthy();
    expect(error).toHaveBeenCalled();
  });
});
