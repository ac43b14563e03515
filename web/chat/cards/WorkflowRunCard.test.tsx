import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import type { WorkflowResult } from '../../shared/agent/workflowResult';
import { askWorkflowConversation, provideWorkflowConversations, workflowConversationTitle, workflowRunState } from '../workflowConversation';
import { resultMarkdown, WorkflowRunCard } from './WorkflowRunCard';

const base: WorkflowResult = {
  workflowId: 'w1',
  workflowName: '工业设计评审',
  title: '工业设计评审',
  status: 'partial',
  summary: '',
  completedAt: 1,
  completedSteps: 2,
  totalSteps: 4,
  analysisResults: [],
  glimraReferences: [{ id: 'r1', name: '水杯', role: 'FORM_REF', reason: '形体' }],
  generationResults: [{ id: 'g1', name: '方案一', mediaType: 'image', thumbnail: 'https://x.test/a.png', status: 'success' }],
  nextSteps: ['细化把手'],
  stages: [
    { stage: 'requirement', title: '需求拆解', summary: '要一只**保温**杯' },
    { stage: 'research', title: '调研洞察', summary: JSON.stringify({ global: '共同要求', targets: { a: '给 A 的部分' } }) },
  ],
  tasks: [
    { id: 't1', label: '需求拆解', status: 'success' },
    { id: 't2', label: '出图', status: 'failed' },
    { id: 't3', label: '评审', status: 'waiting' },
  ],
  references: [],
  media: [],
  error: '出图失败',
};

afterEach(() => workflowRunState.set({ conversationId: null, result: null }));

describe('the workflow run card', () => {
  it('shows status, counts, tasks, the stage texts and the rest of the result', () => {
    render(<WorkflowRunCard result={base} />);
    expect(screen.getByText('部分完成')).toBeTruthy();
    expect(screen.getByText('2/4 步骤 · 0 份文本 · 1 个参考 · 1 个结果')).toBeTruthy();
    expect([...document.querySelectorAll('[data-chat-workflow-task]')].map((e) => e.textContent)).toEqual(['需求拆解 · 已完成', '出图 · 失败', '评审 · 等待中']);
    expect(screen.getByText('文字节点结果')).toBeTruthy();
    expect(screen.getByText('需求分析')).toBeTruthy();
    expect(screen.getByText('Glimra / 参考分析')).toBeTruthy();
    expect(screen.getByText('水杯 · FORM_REF · 形体')).toBeTruthy();
    expect(screen.getByText('方案一')).toBeTruthy();
    expect(screen.getByText('细化把手')).toBeTruthy();
    expect(screen.getByText('出图失败')).toBeTruthy();
    expect(document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('50');
  });

  it('a text result opens and closes, and a routed answer reads as its values', () => {
    render(<WorkflowRunCard result={base} />);
    const block = document.querySelector('[data-chat-workflow-text="需求分析"]')!;
    expect(block.querySelector('strong')).toBeNull();
    fireEvent.click(block.querySelector('button')!);
    expect(block.querySelector('strong')?.textContent).toBe('保温');
    expect(block.querySelector('button')!.textContent).toBe('收起');
    fireEvent.click(block.querySelector('button')!);
    expect(block.querySelector('strong')).toBeNull();
    expect(resultMarkdown(JSON.stringify({ global: 'G', targets: { a: 'A', b: '' } }))).toBe('G\n\nA');
    expect(resultMarkdown('{not json')).toBe('{not json');
  });

  it('without stages it shows the strategy and the analyses', () => {
    render(<WorkflowRunCard result={{ ...base, stages: [], designStrategy: { nodeId: 'n1', title: '策略', content: 'x' }, analysisResults: [{ nodeId: 'n2', title: '分析一', content: 'y' }] }} />);
    expect(screen.getByText('设计策略')).toBeTruthy();
    expect(screen.getByText('分析结果')).toBeTruthy();
    expect(screen.getByText('1 个参考', { exact: false }).textContent).toContain('2 份文本');
  });
});

describe('the workflow conversation', () => {
  it.each([
    ['  工业设计评审  ', '工业设计评审'],
    ['', '工作流运行'],
    [null, '工作流运行'],
    ['长'.repeat(80), '长'.repeat(72)],
  ])('title of %j is %j', (label, title) => expect(workflowConversationTitle(label)).toBe(title));

  it('a failure to create it is told with its reason and leaves no conversation remembered', async () => {
    const told: string[] = [];
    const off = provideWorkflowConversations(async () => {
      throw new Error('disk full');
    }, (m) => told.push(m));
    try {
      await askWorkflowConversation('W');
      expect(told).toEqual(['创建工作流会话失败：disk full']);
      expect(workflowRunState.get().conversationId).toBeNull();
    } finally {
      off();
    }
  });
});
