// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';

import { CUSTOM_WORKFLOWS_KEY } from '../../generation/workflowLibrary';
import { readWorkflowTemplate } from '../../generation/workflowRecords';
import { detailPageDraft } from '../../generation/workflowDrafts';
import { buildLocalPlan, type OpenDraft } from '../../shared/agent/localPlan';
import { buildDraftFromProposal } from '../../shared/agent/workflowPlanner';
import { openTestBoard } from '../testing/testBoard';
import type { CanvasNodeRecord } from '../types';
import { createWorkflowDraft, getActiveDraft, setActiveDraft, updateWorkflowDraft, type DraftCanvas } from './draftSession';
import { addDraftOutput } from './WorkflowDraftCard';

const image = (id: string, x: number): CanvasNodeRecord =>
  ({ id, x, y: 200, width: 300, height: 200, item: { id: `${id}-i`, type: 'image', name: `${id}.png`, path: `/${id}.png` } }) as CanvasNodeRecord;
const text = (id: string): CanvasNodeRecord => ({ id, x: 0, y: 900, width: 200, height: 100, item: { id: `${id}-i`, type: 'text', content: 'note' } }) as CanvasNodeRecord;

async function setup() {
  const { model } = await openTestBoard();
  model.addNodes([image('img1', 100), image('img2', 500), text('note')]);
  model.setSelection([]);
  const notices: string[] = [];
  let opened = 0;
  const canvas: DraftCanvas = { model: () => model, openCanvas: () => void opened++, notice: (t) => notices.push(t), now: () => 1_700_000_000_000 };
  return { model, canvas, notices, opened: () => opened };
}

const proposal = () => buildDraftFromProposal({ name: '台灯评审', outputs: [{ id: 'hero', prompt: 'Hero' }, { id: 'cmf', prompt: 'CMF' }] }, '做一个台灯评审工作流');

beforeEach(() => {
  localStorage.clear();
  setActiveDraft(null);
});

describe('the open draft', () => {
  it('opens with its reference image nodes from both arguments, only those that exist and are images', async () => {
    const { canvas } = await setup();
    expect(() => createWorkflowDraft({}, canvas)).toThrow('canvas_create_workflow_draft requires workflowDraft argument');
    const result = createWorkflowDraft(
      { workflowDraft: proposal(), selectedReferenceImageNodeIds: ['img1', 'note', 'ghost'], inputBindings: { product_reference_image: { nodeId: 'img2', nodeIds: ['img1'] } }, languagePolicy: { imageTextLanguage: 'en' } },
      canvas,
    );
    expect(result.draftId).toMatch(/^draft-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(result.outputCount).toBe(2);
    const open = getActiveDraft()!;
    expect(open.id).toBe(result.draftId);
    expect(open.metadata.selectedReferenceImageNodeIds).toEqual(['img1', 'img2']);
    expect(open.languagePolicy.imageTextLanguage).toBe('en');
  });

  it('refuses edits without a draft, and tells of each edit', async () => {
    const { canvas, notices } = await setup();
    expect(() => updateWorkflowDraft({ action: 'remove_output', outputId: 'hero' }, canvas)).toThrow('没有激活的工作流草稿，请先创建草稿 (canvas_create_workflow_draft)');
    createWorkflowDraft({ workflowDraft: proposal() }, canvas);
    const result = updateWorkflowDraft({ action: 'remove_output', outputId: 'hero' }, canvas);
    expect(result).toMatchObject({ action: 'remove_output', outputCount: 1 });
    expect(notices).toEqual(['工作流草稿已更新']);
  });

  it('saves as a module right of its references in one undo step, and closes the draft', async () => {
    const { model, canvas, notices, opened } = await setup();
    createWorkflowDraft({ workflowDraft: proposal(), selectedReferenceImageNodeIds: ['img1'] }, canvas);
    model.setSelection(['img2', 'note']);
    const before = model.nodes.map((n) => ({ ...n }));
    const result = updateWorkflowDraft({ action: 'save_draft_as_workflow' }, canvas);
    expect(opened()).toBe(1);
    expect(result).toMatchObject({ templateId: 'industrial-design-review', inputs: ['img2', 'img1'], stepCount: 3 });
    const module = model.nodes.find((n) => n.id === result.nodeId)!;
    expect(module).toMatchObject({ x: 500 + 300 + 96, y: 200, inputs: ['img2', 'img1'], ai: { type: 'workflow', presetId: result.workflowId } });
    expect(readWorkflowTemplate(module.ai?.workflowTemplate)!.label).toBe('台灯评审');
    expect(JSON.parse(localStorage.getItem(CUSTOM_WORKFLOWS_KEY)!)[0].id).toBe(result.workflowId);
    expect(model.selectedIds).toEqual([module.id]);
    expect(getActiveDraft()).toBeNull();
    expect(notices.at(-1)).toBe('工作流已保存：台灯评审');
    model.undoCanvas();
    expect(model.nodes).toEqual(before);
  });

  it('fails to save a draft without image outputs', async () => {
    const { canvas } = await setup();
    createWorkflowDraft({ workflowDraft: buildDraftFromProposal({ outputs: [{ id: 'notes', type: 'text_agent' }] }, '写一份工作流') }, canvas);
    expect(() => updateWorkflowDraft({ action: 'save_draft_as_workflow' }, canvas)).toThrow('工作流草稿转换失败');
  });
});

describe('a quick-planned detail-page draft', () => {
  // The local planner's action for a request, over the detail-page template the window gives it.
  const quickAction = (userText: string, selectedIds: string[]) => {
    const plan = buildLocalPlan({
      userText,
      context: { surface: 'canvas', selectedIds, selectedItems: selectedIds.map((id) => ({ id, type: 'image', name: id })), nodes: selectedIds.map((id) => ({ id, type: 'image' })) },
      activeDraft: getActiveDraft() as OpenDraft | null,
      drafts: { detailPage: (request, options) => ({ ...detailPageDraft(request, { ...options, now: 1 }) }), industrialReview: () => ({}) },
      now: () => 1_700_000_000_000,
      random: () => 0.1,
    });
    expect(plan.deterministicLegacyActions).toHaveLength(1);
    return plan.deterministicLegacyActions[0];
  };

  it.each([
    ['只要 5 页', 5],
    ['改成 3 页', 3],
    ['只要 8 页', 8],
  ])('"%s" keeps that many pages, and the saved module places them', async (edit, pages) => {
    const { model, canvas } = await setup();
    const open = quickAction('帮我做一套台灯的电商详情页工作流', ['img1']);
    expect(open.tool).toBe('canvas_create_workflow_draft');
    expect(createWorkflowDraft(open.arguments, canvas).outputCount).toBe(8);
    const change = quickAction(edit, ['img1']);
    expect(change).toMatchObject({ tool: 'canvas_update_workflow_draft', arguments: { action: 'set_page_count', pageCount: pages } });
    const updated = updateWorkflowDraft(change.arguments, canvas);
    expect(updated.outputCount).toBe(pages);
    expect(getActiveDraft()!.outputs.filter((o) => o.enabled).map((o) => o.page)).toEqual(Array.from({ length: pages }, (_, i) => i + 1));
    const saved = updateWorkflowDraft({ action: 'save_draft_as_workflow' }, canvas);
    const module = model.nodes.find((n) => n.id === saved.nodeId)!;
    const placed = readWorkflowTemplate(module.ai?.workflowTemplate)!.nodes.filter((n) => n.ai?.type === 'image-generator');
    expect(placed).toHaveLength(pages);
  });
});

describe('the card add form', () => {
  it('adds a preset output, or replaces and enables one with its id', () => {
    const d = proposal();
    const added = addDraftOutput(d, 'exploded_view', '', '');
    expect(added.outputs.at(-1)).toMatchObject({ id: 'exploded_view', title: '爆炸结构图', order: 99, aspectRatio: '16:9', inputRoles: ['product_reference_image'], enabled: true });
    const custom = addDraftOutput(d, 'custom', '我的节点', '', 1_700_000_000_000);
    expect(custom.outputs.at(-1)).toMatchObject({ id: `custom_${(1_700_000_000_000).toString(36)}`, prompt: '我的节点' });
    const off = { ...added, outputs: added.outputs.map((o) => (o.id === 'exploded_view' ? { ...o, enabled: false } : o)) };
    const again = addDraftOutput(off, 'exploded_view', '新爆炸图', 'p');
    expect(again.outputs.filter((o) => o.id === 'exploded_view')).toEqual([expect.objectContaining({ title: '新爆炸图', enabled: true, prompt: 'p' })]);
  });
});
