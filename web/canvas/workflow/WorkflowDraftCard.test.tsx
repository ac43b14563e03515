import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { buildDraftFromProposal } from '../../shared/agent/workflowPlanner';
import { draftAgent, draftStore, getActiveDraft, setActiveDraft } from './draftSession';
import { WorkflowDraftCard } from './WorkflowDraftCard';

afterEach(() => {
  cleanup();
  act(() => setActiveDraft(null));
  draftAgent.send = null;
});

const q = (root: HTMLElement, css: string) => root.querySelector(css) as HTMLElement;

describe('the draft card', () => {
  it('edits the open draft: language, strategy, an output, the add form; saving asks the agent', () => {
    const sent: string[] = [];
    draftAgent.send = (t) => sent.push(t);
    act(() => setActiveDraft({ ...buildDraftFromProposal({ name: '灯具草案', outputs: [{ id: 'hero', title: '主图' }, { id: 'cmf', title: 'CMF' }] }, '做一个灯具工作流'), strategy: undefined as never }));
    const { container } = render(<WorkflowDraftCard />);
    expect(q(container, '[data-canvas-draft-name]').textContent).toBe('灯具草案');
    expect(q(container, '[data-canvas-draft-count]').textContent).toBe('输出节点 (2/2)');
    expect(container.querySelector('[data-canvas-draft-strategy]')).toBeNull();

    fireEvent.change(q(container, '[data-canvas-draft-language]'), { target: { value: 'bilingual' } });
    expect(getActiveDraft()!.languagePolicy.imageTextLanguage).toBe('bilingual');

    fireEvent.click(q(container, '[data-canvas-draft-enable="cmf"]'));
    expect(q(container, '[data-canvas-draft-count]').textContent).toBe('输出节点 (1/2)');
    fireEvent.click(q(container, '[data-canvas-draft-expand="hero"]'));
    fireEvent.change(q(container, '[data-canvas-draft-output-prompt="hero"]'), { target: { value: 'new prompt' } });
    expect(getActiveDraft()!.outputs.find((o) => o.id === 'hero')!.prompt).toBe('new prompt');

    fireEvent.click(q(container, '[data-canvas-draft-action="toggle-add"]'));
    expect(q(container, '[data-canvas-draft-action="toggle-add"]').textContent).toBe('收起');
    fireEvent.click(q(container, '[data-canvas-draft-preset="brand_poster"]'));
    expect((q(container, '[data-canvas-draft-add-title]') as HTMLInputElement).value).toBe('品牌海报图');
    fireEvent.click(q(container, '[data-canvas-draft-action="add"]'));
    expect(getActiveDraft()!.outputs.map((o) => o.id)).toEqual(['hero', 'cmf', 'brand_poster']);
    expect(q(container, '[data-canvas-draft-count]').textContent).toBe('输出节点 (2/3)');

    fireEvent.click(q(container, '[data-canvas-draft-action="save"]'));
    expect(sent).toEqual(['保存这个工作流']);
    expect(draftStore.get().visible).toBe(false);
    expect(container.querySelector('[data-canvas-draft-card]')).toBeNull();
    expect(getActiveDraft()).not.toBeNull();
  });

  it('switching on a missing strategy creates it', () => {
    act(() => setActiveDraft({ ...buildDraftFromProposal({ outputs: [{ id: 'a' }] }, 'x'), strategy: null as never }));
    const { container } = render(<WorkflowDraftCard />);
    fireEvent.click(q(container, '[data-canvas-draft-strategy]'));
    expect(getActiveDraft()!.strategy).toEqual({ enabled: true, mode: 'enabled', title: '设计策略', prompt: '' });
    fireEvent.click(q(container, '[data-canvas-draft-action="close"]'));
    expect(container.querySelector('[data-canvas-draft-card]')).toBeNull();
  });
});
