import { describe, expect, it } from 'vitest';

import { targetInputEntries } from '../connect/connectRules';
import { openTestBoard } from '../testing/testBoard';
import type { CanvasNodeRecord } from '../types';
import { addWorkflowFiles, cutText, fileContent, textBudget, type FileInputDeps } from './workflowFiles';

function moduleNode(files: boolean): CanvasNodeRecord {
  return {
    id: 'mod',
    x: 1000,
    y: 400,
    width: 590,
    height: 700,
    item: { id: 'mod-item', type: 'text', name: '工作流 测试', content: '' },
    ai: { type: 'workflow', userInputs: { images: true, files } },
  } as CanvasNodeRecord;
}

function deps(files: Record<string, string>, picked: string[], reads: Array<[string, number]> = []): FileInputDeps {
  return {
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => (cmd === 'get_local_media_metadata' ? ({ size: String(files[String(args?.path)] ?? '').length, modifiedAt: 5 } as T) : (null as T)),
    readText: async (path, maxBytes) => {
      reads.push([path, maxBytes]);
      if (!(path in files)) throw new Error('gone');
      return files[path].slice(0, maxBytes);
    },
    openDialog: async () => picked,
  };
}

describe('workflow file inputs', () => {
  it('are offered only by modules that accept files', () => {
    expect(targetInputEntries(moduleNode(true))).toContain('files');
    expect(targetInputEntries(moduleNode(false))).not.toContain('files');
  });

  it('refuses a module without file input', async () => {
    const { model, toasts } = await openTestBoard();
    model.addNodes([moduleNode(false)]);
    expect(await addWorkflowFiles(model, 'mod', deps({}, ['/a.txt']))).toBe(0);
    expect(toasts).toEqual(['这个工作流未启用文件输入']);
  });

  it('adds file nodes beside the module, connected, with their text cut to the budget', async () => {
    const { model } = await openTestBoard();
    model.addNodes([moduleNode(true)]);
    const long = 'x'.repeat(9000);
    const reads: Array<[string, number]> = [];
    const added = await addWorkflowFiles(model, 'mod', deps({ '/docs/brief.md': '# 需求\n做一盏灯', '/docs/long.txt': long }, ['/docs/brief.md', '/docs/long.txt', '/docs/pic.pdf'], reads));
    expect(added).toBe(3);
    const files = model.nodes.filter((n) => n.item.type === 'file');
    expect(files.map((n) => [n.x, n.y, n.width, n.height])).toEqual([[560, 400, 360, 180], [536, 452, 360, 180], [560, 504, 360, 180]]);
    expect(files[0].item.content).toBe('文件：brief.md\n类型：md\n内容：\n# 需求\n做一盏灯');
    expect(files[1].item.content).toBe(fileContent('long.txt', 'txt', 'x'.repeat(5333) + '\n\n[文件内容已截断]'));
    expect(files[2].item.content).toBe('文件：pic.pdf\n类型：pdf\n正文未解析；仅提供文件名称和类型。');
    expect(reads).toEqual([['/docs/brief.md', 5333 * 4], ['/docs/long.txt', 5333 * 4]]);
    expect(model.nodes.find((n) => n.id === 'mod')!.inputs).toEqual(files.map((n) => n.id));
    expect(files[0].item).toMatchObject({ path: '/docs/brief.md', fileSize: 9, modifiedAt: 5 });
  });

  it('takes at most six files and at least 2,000 characters each', async () => {
    expect(textBudget(1)).toBe(16000);
    expect(textBudget(6)).toBe(2666);
    expect(textBudget(10)).toBe(2000);
    expect(cutText('abc', 3)).toBe('abc');
    const { model } = await openTestBoard();
    model.addNodes([moduleNode(true)]);
    const picked = Array.from({ length: 8 }, (_, i) => `/f${i}.pdf`);
    expect(await addWorkflowFiles(model, 'mod', deps({}, picked))).toBe(6);
  });
});
