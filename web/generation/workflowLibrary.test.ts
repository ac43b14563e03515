// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';

import { BUILTIN_WORKFLOWS } from './workflowBuiltins';
import {
  CUSTOM_WORKFLOWS_KEY,
  deleteWorkflows,
  exportInstance,
  HIDDEN_BUILTIN_WORKFLOWS_KEY,
  importInstance,
  importWorkflows,
  INSTANCE_FILE_TYPE,
  libraryTexts,
  makePortable,
  offeredWorkflows,
  readCustomWorkflows,
  readTemplateFile,
  restorePortable,
  templateFile,
  TEMPLATE_FILE_TYPE,
} from './workflowLibrary';
import { readWorkflowTemplate, type WorkflowTemplate } from './workflowRecords';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const JPEG = 'data:image/jpeg;base64,/9j/4AAQ';
const imageAi = { type: 'image-generator', presetPrompt: 'p', aspectRatio: '16:9', outputFormat: 'jpg', count: 1 };

function withPictures(): WorkflowTemplate {
  return readWorkflowTemplate({
    id: 'mine',
    label: '带图',
    nodes: [
      { id: 'fixed', x: 0, item: { type: 'image', name: 'logo.png', path: '/pics/logo.png', url: 'asset://pics/logo.png' } },
      { id: 'slot', x: 500, item: { type: 'image', path: '/pics/hero.jpg' }, internalSlot: { id: 'hero slot', label: '主图', defaultValue: { path: '/pics/hero.jpg' } } },
      { id: 'gen', x: 1000, ai: imageAi, inputs: ['fixed', 'slot'] },
    ],
  })!;
}

/** A disk in memory: reads give the data URL of a path, saves keep what was written. */
function fakeDisk(files: Record<string, string>) {
  const saved: Array<[string, string]> = [];
  return {
    saved,
    read: async (source: string) => {
      const data = files[source];
      if (!data) throw new Error(`no such file ${source}`);
      return data;
    },
    save: async (name: string, data: string) => {
      saved.push([name, data]);
      files[`/uploads/${name}`] = data;
      return `/uploads/${name}`;
    },
    url: (path: string) => `asset://localhost${path}`,
  };
}

beforeEach(() => localStorage.clear());

describe('the offered list', () => {
  it('hides, replaces and drops as stored', () => {
    localStorage.setItem(
      CUSTOM_WORKFLOWS_KEY,
      JSON.stringify([
        { id: 'cmf-review', label: '我的 CMF', nodes: [{ id: 'g', ai: imageAi }], builtin: true },
        { id: 'industrial-design-basic', label: '撤回', nodes: [{ id: 'g', ai: imageAi }] },
        { id: 'video-only', label: '视频', nodes: [{ id: 'v', ai: { type: 'video-generator' } }] },
        { id: 'own', label: '自己的', nodes: [{ id: 'g', ai: imageAi }] },
      ]),
    );
    localStorage.setItem(HIDDEN_BUILTIN_WORKFLOWS_KEY, JSON.stringify(['ecommerce-showcase']));
    const offered = offeredWorkflows();
    expect(offered.map((t) => t.id)).toEqual(['product-details-five-images', 'imported-workflow-mqxvzmig-0-epcv', 'imported-workflow-mqxu783h-0-kjaz', 'cmf-review', 'own']);
    expect(offered[3]).toMatchObject({ label: '我的 CMF', builtin: false });
    expect(readCustomWorkflows().map((t) => t.id)).toEqual(['cmf-review', 'own']);
  });

  it('deletes saved ones and hides built-ins', () => {
    localStorage.setItem(CUSTOM_WORKFLOWS_KEY, JSON.stringify([{ id: 'own', label: '自己的', nodes: [{ id: 'g', ai: imageAi }] }]));
    expect(deleteWorkflows([])).toBe(libraryTexts.chooseToDelete);
    expect(deleteWorkflows(['own', 'cmf-review'])).toBe('已删除 2 个工作流，内置项已从列表隐藏');
    expect(offeredWorkflows().map((t) => t.id)).not.toContain('cmf-review');
    expect(readCustomWorkflows()).toEqual([]);
    expect(libraryTexts.confirmMessage(2, 1)).toBe('将删除已勾选的 2 个工作流，其中 1 个内置工作流会从列表隐藏。画布上已有工作流模块会保留当前快照。');
  });
});

describe('readTemplateFile', () => {
  const wf = { label: '流', nodes: [{ id: 'g', ai: imageAi }] };
  const preset = { label: '预设', prompt: '提示' };
  it.each<[string, unknown, [number, number, number]]>([
    ['a list', [wf, preset, 5], [1, 1, 0]],
    ['a single workflow object', wf, [0, 1, 0]],
    ['a single preset object', preset, [1, 0, 0]],
    ['a template file', { type: TEMPLATE_FILE_TYPE, version: 1, presets: [preset, preset], workflows: [wf] }, [2, 1, 0]],
    ['singular keys', { preset, workflow: wf }, [1, 1, 0]],
    ['an instance', { type: INSTANCE_FILE_TYPE, version: 1, workflow: wf, runtime: {} }, [0, 0, 1]],
    ['nothing usable', { hello: 1 }, [0, 0, 0]],
  ])('reads %s', (_name, value, [p, w, i]) => {
    const r = readTemplateFile(value);
    expect([r.presets.length, r.workflows.length, r.workflowInstances.length]).toEqual([p, w, i]);
  });
});

describe('portable pictures', () => {
  it('export then import gives the same template with its pictures', async () => {
    const disk = fakeDisk({ '/pics/logo.png': PNG, '/pics/hero.jpg': JPEG });
    const text = templateFile([], await makePortable([withPictures()], disk.read));
    expect(text).not.toContain('/pics/');
    const file = JSON.parse(text);
    expect(file).toMatchObject({ type: TEMPLATE_FILE_TYPE, version: 1 });
    const [imported] = await importWorkflows(readTemplateFile(file).workflows, disk.save, disk.url, 1_700_000_000_000);
    expect(imported.id).toMatch(/^imported-workflow-[0-9a-z]+-0-[0-9a-z]{4}$/);
    expect(imported.builtin).toBe(false);
    expect(disk.saved.map(([name]) => name)).toEqual(['logo.png', 'workflow-reference-1.jpg']);
    const fixed = imported.nodes.find((n) => n.id === 'fixed')!;
    expect(fixed.item).toMatchObject({ path: '/uploads/logo.png', url: 'asset://localhost/uploads/logo.png' });
    expect(await disk.read(fixed.item.path!)).toBe(PNG);
    const slot = imported.nodes.find((n) => n.id === 'slot')!;
    expect(await disk.read(slot.internalSlot!.defaultValue!.path!)).toBe(JPEG);
    const strip = (t: WorkflowTemplate) => t.nodes.map((n) => ({ id: n.id, inputs: n.inputs, ai: n.ai, slot: n.internalSlot?.id }));
    expect(strip(imported)).toEqual(strip(withPictures()));
    expect(readCustomWorkflows()[0].id).toBe(imported.id);
  });

  it('refuses a fixed picture that cannot be read, naming it', async () => {
    const disk = fakeDisk({ '/pics/hero.jpg': JPEG });
    await expect(makePortable([withPictures()], disk.read)).rejects.toThrow('固定参考图“logo.png”无法读取：no such file /pics/logo.png');
  });

  it('keeps only the source item of a slot default that cannot be read', async () => {
    const t = readWorkflowTemplate({ label: 's', nodes: [{ id: 'g', ai: imageAi }, { id: 's', internalSlot: { id: 'x', defaultValue: { path: '/gone.png', sourceItemId: 'asset-1' } } }] })!;
    const [p] = await makePortable([t], fakeDisk({}).read);
    expect(p.nodes[1].internalSlot!.defaultValue).toEqual({ sourceItemId: 'asset-1' });
  });

  it('names a failed cache of a slot default', async () => {
    const t = readWorkflowTemplate({ label: 's', nodes: [{ id: 'g', ai: imageAi }, { id: 's', internalSlot: { id: 'x', label: '主图', defaultValue: { url: PNG } } }] })!;
    await expect(restorePortable([t], async () => '', (p) => p)).rejects.toThrow('槽位“主图”默认图片缓存失败');
  });
});

describe('instances', () => {
  it('carry their slot pictures out and back', async () => {
    const disk = fakeDisk({ '/pics/logo.png': PNG, '/pics/hero.jpg': JPEG, '/pics/a.png': PNG });
    const runtime = { nodeSnapshots: {}, internalSlotBindings: { 'hero slot': { slotId: 'hero slot', assets: [{ sourceItemId: 'a1', path: '/pics/a.png', name: 'a' }] } } };
    const file = await exportInstance(withPictures(), runtime, disk.read);
    const read = readTemplateFile(JSON.parse(JSON.stringify(file))).workflowInstances[0];
    const back = await importInstance(read, disk.save, disk.url, 1_700_000_000_000);
    expect(back.workflow.id).toMatch(/^imported-workflow-instance-/);
    const asset = back.runtime.internalSlotBindings['hero slot'].assets[0];
    expect(asset).toMatchObject({ sourceItemId: 'a1', path: '/uploads/hero-slot-1.png' });
    expect(await disk.read(asset.path!)).toBe(PNG);
  });

  it('stops when a slot picture cannot be read', async () => {
    const disk = fakeDisk({ '/pics/logo.png': PNG, '/pics/hero.jpg': JPEG });
    const runtime = { nodeSnapshots: {}, internalSlotBindings: { x: { slotId: 'x', assets: [{ path: '/gone.png' }] } } };
    await expect(exportInstance(withPictures(), runtime, disk.read)).rejects.toThrow('槽位“x”中的图片无法读取，实例导出已停止');
  });
});

describe('built-ins in files', () => {
  it('export as not built in', () => {
    const file = JSON.parse(templateFile([], [BUILTIN_WORKFLOWS[3]]));
    expect(file.workflows[0].builtin).toBe(false);
    expect(file.workflows[0].id).toBe('cmf-review');
  });
});
