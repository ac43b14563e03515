import { describe, expect, it } from 'vitest';

import { buildWorkflowResult, MAX_INLINE_DATA_URL, normalizeWorkflowResult } from './workflowResult';

const base = { workflowId: 'w', status: 'success', completedSteps: 3, totalSteps: 3 };

describe('building a workflow result', () => {
  it.each<[string, Record<string, unknown>, string]>([
    ['a full run', { textAssets: [{ nodeId: 'a', title: 'x', content: 'y' }], glimraReferences: [{ itemId: 'i' }], generationResults: [{ id: 'g' }, { id: 'h', status: 'error' }] }, '已完成 3/3 个步骤 · 1 份文本成果 · 1 个参考资料 · 1 个生成结果'],
    ['nothing made', {}, '已完成 3/3 个步骤'],
    ['running', { status: 'running', completedSteps: 9 }, '分析中 3/3 个步骤'],
    ['partial', { status: 'partial', completedSteps: -2 }, '部分完成 0/3 个步骤'],
    ['an unknown status', { status: 'odd' }, '执行失败 3/3 个步骤'],
  ])('summarises %s', (_, patch, summary) => {
    expect(buildWorkflowResult({ ...base, ...patch }).summary).toBe(summary);
  });

  it('caps references at 8 and media at 12, one per id, and drops huge data URLs', () => {
    const refs = Array.from({ length: 12 }, (_, i) => ({ itemId: `i${i % 10}` }));
    const media = Array.from({ length: 20 }, (_, i) => ({ id: `g${i}`, thumbnail: i === 0 ? `data:image/png;base64,${'A'.repeat(MAX_INLINE_DATA_URL)}` : 'data:x' }));
    const r = buildWorkflowResult({ ...base, glimraReferences: refs, generationResults: [{ id: 'g0' }, ...media] });
    expect(r.glimraReferences.map((x) => x.itemId)).toEqual(['i0', 'i1', 'i2', 'i3', 'i4', 'i5', 'i6', 'i7']);
    expect(r.generationResults).toHaveLength(12);
    expect(r.generationResults[0]).toMatchObject({ id: 'g0', name: '生成结果 1', mediaType: 'image' });
    expect(r.generationResults[1].thumbnail).toBe('data:x');
    const tasks = buildWorkflowResult({ ...base, tasks: Array.from({ length: 90 }, () => ({ status: 'bogus' })) }).tasks;
    expect(tasks).toHaveLength(80);
    expect(tasks[1]).toEqual({ id: 'workflow-task-1', label: '任务 2', status: 'waiting' });
  });

  it('takes the strategy out, infers the stages in order and cuts texts', () => {
    const r = buildWorkflowResult({
      ...base,
      workflowName: 'n'.repeat(200),
      textAssets: [
        { nodeId: 's', title: '策略', content: 'c', designAgentConfig: { agentRole: 'design_strategist' } },
        { nodeId: 'r', title: 'Brief', content: 'z'.repeat(7000) },
        { nodeId: 'r', title: 'Brief', content: 'dup' },
      ],
      generationResults: [{ id: 'g', name: '最终方案' }],
    });
    expect(r.designStrategy?.nodeId).toBe('s');
    expect(r.analysisResults.map((a) => [a.nodeId, a.content.length])).toEqual([['r', 6000]]);
    expect(r.stages.map((s) => [s.stage, s.title])).toEqual([['requirement', '需求拆解'], ['concept', '概念生成'], ['refinement', '方案深化']]);
    expect(r.stages[2].summary).toBe('视觉结果：最终方案');
    expect(r.workflowName).toHaveLength(160);
    expect(r.title).toBe(r.workflowName);
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    ['review lines', { textAssets: [{ nodeId: 'v', title: '评审', content: '# 结论\n1. **建议**加厚杯壁\n- 下一步：验证密封\n短建议\n- 下一步：验证密封', agentRole: 'design_reviewer' }] }, ['建议加厚杯壁', '下一步：验证密封']],
    ['a partial run with media', { status: 'partial', generationResults: [{ id: 'g' }] }, ['检查失败或缺失的节点后重新运行工作流', '在画布中比较并筛选生成方案']],
    ['a plain success', {}, ['增加方案评审节点，验证需求匹配与设计风险']],
    ['a reviewer without advice', { textAssets: [{ nodeId: 'v', title: 'x', content: '没问题', agentRole: 'design_reviewer' }] }, ['按方案评审中的优先级继续迭代']],
  ])('derives next steps from %s', (_, patch, steps) => {
    expect(buildWorkflowResult({ ...base, ...patch }).nextSteps).toEqual(steps);
  });
});

describe('reading a stored result', () => {
  it.each<[string, unknown, boolean]>([
    ['no workflowId', { analysisResults: [{ content: 'a' }] }, false],
    ['no lists', { workflowId: 'w' }, false],
    ['an analysis', { workflowId: 'w', analysisResults: [{ content: 'a' }] }, true],
    ['only stages', { workflowId: 'w', stages: [{ stage: 'concept', summary: 's' }] }, true],
    ['not an object', 'w', false],
  ])('%s: valid %s', (_, raw, valid) => {
    expect(normalizeWorkflowResult(raw) !== null).toBe(valid);
  });

  it('rebuilds lost assets from the stages with their roles and defaults the status to success', () => {
    const r = normalizeWorkflowResult({ workflowId: 'w', stages: [{ stage: 'concept', title: 'c', summary: '方向 A' }, { stage: 'bogus', summary: 'x' }] })!;
    expect(r.status).toBe('success');
    expect(r.designStrategy).toMatchObject({ agentRole: 'design_strategist', artifactType: 'DesignStrategy', content: '方向 A' });
    expect(r.stages.map((s) => s.stage)).toEqual(['concept']);
    expect(r.generationResults).toEqual([]);
  });
});
