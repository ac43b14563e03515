import { describe, expect, it, vi } from 'vitest';

import type { CanvasModel } from './CanvasModel';
import { addGlimraItemToBoard } from './glimraSpaceEntry';
import type { CanvasNodeRecord } from './types';
import type { GlimraSpaceItem } from '../cloud/glimraSpace';

function board(added = 1) {
  const calls: Array<{ nodes: CanvasNodeRecord[]; label?: string }> = [];
  const model = {
    nodes: [],
    host: null,
    activeCanvasId: 'c1',
    addNodes: vi.fn((nodes: CanvasNodeRecord[], options: { label?: string }) => {
      calls.push({ nodes, label: options.label });
      return added;
    }),
  } as unknown as CanvasModel;
  return { model, calls };
}

const item = (kind: string, extra: Partial<GlimraSpaceItem> = {}): GlimraSpaceItem => ({
  id: 'x1', kind, title: '夜景', description: null, authorName: '', createdAt: '', tags: [], previews: [], downloadCount: 0, ...extra,
});
const share = (prompt: unknown) => ({ type: 'quillory-prompt-share', version: 1, title: '夜景', prompt });
const deps = { route: () => ({ provider: 'new-api', model: 'm' }), currentProvider: () => 'new-api' };

describe('a community item put on the board', () => {
  it('a prompt becomes one image-generation node, opening the board first, as one undoable step', () => {
    const { model, calls } = board();
    const openCanvas = vi.fn();
    expect(addGlimraItemToBoard(model, item('PROMPT'), share('  霓虹夜景 '), { ...deps, openCanvas })).toBe('已将填写好提示词的生图节点添加到画布');
    expect(openCanvas).toHaveBeenCalledTimes(1);
    expect(calls).toHaveLength(1);
    const [node] = calls[0]!.nodes;
    expect(calls[0]!.label).toBe('添加社区提示词「夜景」');
    expect(node!.item).toMatchObject({ name: 'AI 夜景', content: '霓虹夜景' });
    expect(node!.ai).toMatchObject({ type: 'image-generator', prompt: '霓虹夜景', provider: 'new-api', model: 'm' });
    expect(node!.ai!.presetId).toBeUndefined();
  });

  it.each([
    ['no item id', item('PROMPT', { id: '' }), share('a'), 1, 'Glimra资源信息不完整'],
    ['not a prompt share', item('PROMPT'), { type: 'other', prompt: 'a' }, 1, '提示词资源内容无法识别'],
    ['an empty prompt', item('PROMPT'), share('   '), 1, '提示词资源内容为空'],
    ['nothing added', item('PROMPT'), share('a'), 0, '提示词节点未能添加到画布'],
    ['a package the board cannot read', item('WORKFLOW'), { presets: [] }, 1, '没有识别到可添加的节点预设或工作流'],
  ])('%s fails with its text', (_, given, value, added, text) => {
    const { model } = board(added);
    expect(() => addGlimraItemToBoard(model, given, value, deps)).toThrow(text);
  });
});
