// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';

import {
  BUILTIN_PRESETS,
  CUSTOM_PRESETS_KEY,
  deletePresets,
  HIDDEN_BUILTINS_KEY,
  importPresets,
  migrateStoredPresets,
  offeredPresets,
  readCustomPresets,
  readHiddenBuiltins,
  savePreset,
  SHARED_QUALITY_BLOCK,
} from './promptPresets';

const store = (key: string, value: unknown) => localStorage.setItem(key, JSON.stringify(value));

describe('built-in presets', () => {
  it('carry the shared quality block and the fixed settings', () => {
    expect(BUILTIN_PRESETS.map((p) => p.id)).toEqual(['product-render', 'cmf-exploration', 'lifestyle-scene', 'detail-hero']);
    expect(SHARED_QUALITY_BLOCK.startsWith('统一渲染质量与一致性：')).toBe(true);
    for (const p of BUILTIN_PRESETS) {
      expect(p.prompt).toContain(SHARED_QUALITY_BLOCK);
      expect(p.aspectRatio).toBe('16:9');
      expect(p.outputFormat).toBe('jpg');
    }
  });
});

describe('offeredPresets', () => {
  it('drops a stored custom preset without a prompt', () => {
    store(CUSTOM_PRESETS_KEY, [{ id: 'a', label: '无提示', prompt: '  ' }, { label: '有', prompt: 'p' }]);
    const offered = offeredPresets();
    expect(offered.map((p) => p.label)).toEqual([...BUILTIN_PRESETS.map((p) => p.label), '有']);
    expect(offered.at(-1)!.id).toMatch(/^custom-[0-9a-z]{7}$/);
    expect(offered.at(-1)!.hint).toBe('自定义 Prompt 预设');
  });

  it('shows a custom preset with a hidden built-in id once, in the customs', () => {
    store(HIDDEN_BUILTINS_KEY, ['product-render', 'product-render']);
    store(CUSTOM_PRESETS_KEY, [{ id: 'product-render', label: '我的渲染', prompt: '我的' }]);
    const offered = offeredPresets();
    expect(offered.filter((p) => p.id === 'product-render')).toHaveLength(1);
    expect(offered.map((p) => p.label)).toEqual(['CMF 探索', '场景氛围', '细节特写', '我的渲染']);
    expect(readHiddenBuiltins()).toEqual(['product-render']);
  });

  it('replaces a visible built-in by a custom of the same id in place', () => {
    store(CUSTOM_PRESETS_KEY, [{ id: 'detail-hero', label: '改过的特写', prompt: 'x' }]);
    expect(offeredPresets().map((p) => p.label)).toEqual(['产品渲染', 'CMF 探索', '场景氛围', '改过的特写']);
  });
});

describe('preset management', () => {
  it('creates with a fresh id and defaults, updates keeping id, hint, ratio and format', () => {
    const created = savePreset({ label: '  海报风格名字超过二十四个字符的长长长长长长长长长长  ', prompt: ' 海报 ' }, 1_700_000_000_000);
    expect(created.ok).toBe(true);
    if (!created.ok) return;
    expect(created.preset.id).toMatch(/^custom-[0-9a-z]+-[0-9a-z]{4}$/);
    expect([...created.preset.label]).toHaveLength(24);
    expect(created.preset).toMatchObject({ hint: '自定义 Prompt 预设', aspectRatio: '16:9', outputFormat: 'jpg', prompt: '海报' });
    expect(created.toast).toBe(`已新增预设「${created.preset.label}」`);

    const updated = savePreset({ id: created.preset.id, label: '海报', prompt: '新提示' });
    expect(updated).toMatchObject({ ok: true, toast: '已更新预设「海报」' });
    expect(readCustomPresets()).toEqual([{ ...created.preset, label: '海报', prompt: '新提示' }]);
  });

  it('refuses a missing name or prompt', () => {
    expect(savePreset({ label: ' ', prompt: 'x' })).toEqual({ ok: false, toast: '请填写预设名称和 Prompt' });
    expect(savePreset({ label: 'x', prompt: '' })).toEqual({ ok: false, toast: '请填写预设名称和 Prompt' });
    expect(localStorage.getItem(CUSTOM_PRESETS_KEY)).toBeNull();
  });

  it('updating a built-in stores a custom copy with its settings', () => {
    savePreset({ id: 'cmf-exploration', label: 'CMF', prompt: '我的 CMF' });
    expect(readCustomPresets()).toEqual([{ ...BUILTIN_PRESETS[1], label: 'CMF', prompt: '我的 CMF' }]);
    expect(offeredPresets()[1].label).toBe('CMF');
  });

  it('deletes customs and hides built-ins', () => {
    expect(deletePresets([])).toBe('请先选择要删除的预设');
    const made = savePreset({ label: 'A', prompt: 'a' });
    if (!made.ok) throw new Error('not saved');
    expect(deletePresets([made.preset.id])).toBe('已删除 1 个节点预设');
    expect(deletePresets(['detail-hero', 'cmf-exploration'])).toBe('已删除 2 个节点预设，内置项已从列表隐藏');
    expect(offeredPresets().map((p) => p.id)).toEqual(['product-render', 'lifestyle-scene']);
  });

  it('imports merging by id and keeps 48', () => {
    store(CUSTOM_PRESETS_KEY, [{ id: 'keep', label: '旧', prompt: 'old' }]);
    const many = Array.from({ length: 60 }, (_, i) => ({ id: `imp-${i}`, label: `导入${i}`, prompt: `p${i}` }));
    expect(importPresets([{ id: 'keep', label: '新', prompt: 'new' }, ...many, { label: '', prompt: 'x' }])).toBe(61);
    const list = readCustomPresets();
    expect(list).toHaveLength(48);
    expect(list.at(-1)!.id).toBe('imp-59');
  });

  it('brings an old stored product render up to date on start', () => {
    store(CUSTOM_PRESETS_KEY, [
      { id: 'product-render', label: '产品渲染', hint: '旧', prompt: '简约深色背景，暗光环境' },
      { id: 'other', label: '其他', prompt: '简约深色背景，暗光环境' },
    ]);
    migrateStoredPresets();
    const [first, second] = readCustomPresets();
    expect(first).toMatchObject({ prompt: BUILTIN_PRESETS[0].prompt, hint: '自动选择深浅场景' });
    expect(second.prompt).toBe('简约深色背景，暗光环境');
  });
});
