import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { writeCredentialSource } from '../../generation/aiSettings';
import type { CanvasAi, CanvasNodeRecord } from '../types';
import { AiNodeBody } from './AiNodeBody';

function aiNode(id: string, ai: CanvasAi): CanvasNodeRecord {
  return { id, x: 0, y: 0, width: 360, height: 400, item: { id: `i-${id}`, type: 'text', name: 'AI 生图节点', content: '' }, ai };
}

const payerOf = (container: HTMLElement) => {
  const el = container.querySelector('[data-canvas-ai-payer]');
  return el ? [el.getAttribute('data-canvas-ai-payer'), el.textContent] : null;
};

beforeEach(() => localStorage.removeItem('mobrel_canvas_ai_credential_source'));
afterEach(() => localStorage.removeItem('mobrel_canvas_ai_credential_source'));

describe('who pays, on the node', () => {
  it('follows the setting, and a running node keeps the source it started with', () => {
    const idle = render(<AiNodeBody node={aiNode('a', { type: 'image-generator', model: 'gpt-image-1', status: 'idle' })} lookup={() => undefined} />);
    const running = render(
      <AiNodeBody
        node={aiNode('b', { type: 'video-generator', model: 'veo-3.1', status: 'working', credentialSource: 'wallet', generatedAt: Date.now() })}
        lookup={() => undefined}
      />,
    );
    expect(payerOf(idle.container)).toEqual(['wallet', '授权钱包']);
    act(() => writeCredentialSource('local'));
    expect(payerOf(idle.container)).toEqual(['local', '自有 API Key']);
    expect(payerOf(running.container)).toEqual(['wallet', '授权钱包']);
    act(() => writeCredentialSource('wallet'));
    expect(payerOf(idle.container)).toEqual(['wallet', '授权钱包']);
  });
});
