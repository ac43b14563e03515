// The open workflow draft over the board: its image-text language, the strategy switch, the outputs
// with their fields, the add form with its presets, and "保存为工作流", which asks the agent.
import { useState } from 'react';

import type { AgentWorkflowDraft, DraftLanguage, DraftOutputSpec } from '../../shared/agent/workflowPlanner';
import { useStore } from '../../shared/store';
import { draftAgent, draftStore, draftTexts, setActiveDraft, setDraftCardVisible } from './draftSession';

export const draftCardTexts = {
  title: '工作流草稿',
  close: '关闭',
  language: '图片文字语言',
  strategy: '先分析设计策略',
  strategyTitle: '设计策略',
  outputs: (enabled: number, total: number) => `输出节点 (${enabled}/${total})`,
  add: '新增',
  collapse: '收起',
  addTitle: '新增输出节点',
  nodeName: '节点名称',
  prompt: 'Prompt',
  title_: '标题',
  confirmAdd: '添加',
  cancel: '取消',
  remove: '删除此节点',
  save: '保存为工作流',
} as const;

export const DRAFT_LANGUAGES: ReadonlyArray<[DraftLanguage, string]> = [
  ['follow_user', '跟随用户语言'],
  ['zh-CN', '中文'],
  ['en', '英文'],
  ['bilingual', '中英双语'],
];

export const DRAFT_PRESETS: ReadonlyArray<{ id: string; title: string; prompt: string }> = [
  { id: 'exploded_view', title: '爆炸结构图', prompt: '基于参考产品生成一张爆炸结构图：沿同一轴线有序拆开主要部件，保持部件比例与参考一致，部件标注以中文为主，背景干净，不虚构参考中不存在的零件。' },
  { id: 'dimension_view', title: '尺寸标注图', prompt: '基于参考产品生成一张尺寸标注图：正视或三视角度，用细线和箭头标出主要外形尺寸，标注使用中文，数值留为待确认，不编造具体参数。' },
  { id: 'brand_poster', title: '品牌海报图', prompt: '基于参考产品生成一张品牌风格海报：产品居中，背景干净简洁，光线高级克制，留出标题区域，不添加虚构 logo 或宣传语。' },
  { id: 'color_variant', title: '配色变体图', prompt: '基于参考产品展示 3 到 4 个配色变体：保持产品形态、结构和比例完全不变，只改变颜色与表面处理，排列整齐，便于对比。' },
  { id: 'custom', title: '自定义节点', prompt: '' },
];

const enabledOf = (d: AgentWorkflowDraft) => d.outputs.filter((o) => o.enabled).length;

function edit(change: (d: AgentWorkflowDraft) => AgentWorkflowDraft): void {
  const d = draftStore.get().draft;
  if (d) setActiveDraft(change(d), true);
}

const editOutput = (id: string, patch: Partial<DraftOutputSpec>) => edit((d) => ({ ...d, outputs: d.outputs.map((o) => (o.id === id ? { ...o, ...patch } : o)) }));

/** The output the add form makes; one with the same id is replaced and enabled. */
export function addDraftOutput(d: AgentWorkflowDraft, presetId: string, title: string, prompt: string, now: number = Date.now()): AgentWorkflowDraft {
  const preset = DRAFT_PRESETS.find((p) => p.id === presetId) ?? DRAFT_PRESETS[DRAFT_PRESETS.length - 1];
  const name = title.trim() || preset.title;
  const output: DraftOutputSpec = {
    id: preset.id === 'custom' ? `custom_${now.toString(36)}` : preset.id,
    title: name,
    type: 'image_generator',
    enabled: true,
    order: 99,
    aspectRatio: '16:9',
    model: null,
    prompt: prompt.trim() || name,
    inputRoles: ['product_reference_image'],
    requiresReferenceImages: true,
    editable: true,
  };
  const at = d.outputs.findIndex((o) => o.id === output.id);
  return { ...d, outputs: at >= 0 ? d.outputs.map((o, i) => (i === at ? output : o)) : [...d.outputs, output] };
}

function AddForm({ onDone }: { onDone(): void }) {
  const [preset, setPreset] = useState(DRAFT_PRESETS[0].id);
  const chosen = DRAFT_PRESETS.find((p) => p.id === preset)!;
  const [title, setTitle] = useState(chosen.title);
  const [prompt, setPrompt] = useState(chosen.prompt);
  return (
    <div className="canvas-draft__add" data-canvas-draft-add="">
      <strong>{draftCardTexts.addTitle}</strong>
      <div className="canvas-draft__presets">
        {DRAFT_PRESETS.map((p) => (
          <button
            key={p.id}
            type="button"
            data-canvas-draft-preset={p.id}
            aria-pressed={p.id === preset}
            onClick={() => {
              setPreset(p.id);
              setTitle(p.title);
              setPrompt(p.prompt);
            }}
          >
            {p.title}
          </button>
        ))}
      </div>
      <label>
        {draftCardTexts.nodeName}
        <input data-canvas-draft-add-title="" value={title} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <label>
        {draftCardTexts.prompt}
        <textarea data-canvas-draft-add-prompt="" value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      <div className="canvas-draft__row">
        <button
          type="button"
          data-canvas-draft-action="add"
          onClick={() => {
            edit((d) => addDraftOutput(d, preset, title, prompt));
            onDone();
          }}
        >
          {draftCardTexts.confirmAdd}
        </button>
        <button type="button" data-canvas-draft-action="cancel" onClick={onDone}>
          {draftCardTexts.cancel}
        </button>
      </div>
    </div>
  );
}

function OutputRow({ output }: { output: DraftOutputSpec }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="canvas-draft__output" data-canvas-draft-output={output.id} data-enabled={output.enabled}>
      <div className="canvas-draft__row">
        <input type="checkbox" data-canvas-draft-enable={output.id} checked={output.enabled} onChange={(e) => editOutput(output.id, { enabled: e.target.checked })} />
        <button type="button" className="canvas-draft__output-title" data-canvas-draft-expand={output.id} onClick={() => setOpen(!open)}>
          {output.title}
        </button>
        <small>{output.aspectRatio}</small>
      </div>
      {open && (
        <div className="canvas-draft__fields">
          <label>
            {draftCardTexts.title_}
            <input data-canvas-draft-output-title={output.id} value={output.title} onChange={(e) => editOutput(output.id, { title: e.target.value })} />
          </label>
          <label>
            {draftCardTexts.prompt}
            <textarea data-canvas-draft-output-prompt={output.id} value={output.prompt} onChange={(e) => editOutput(output.id, { prompt: e.target.value })} />
          </label>
          <button type="button" data-canvas-draft-remove={output.id} onClick={() => edit((d) => ({ ...d, outputs: d.outputs.filter((o) => o.id !== output.id) }))}>
            {draftCardTexts.remove}
          </button>
        </div>
      )}
    </li>
  );
}

export function WorkflowDraftCard() {
  const { draft, visible } = useStore(draftStore);
  const [adding, setAdding] = useState(false);
  if (!draft || !visible) return null;
  return (
    <div className="canvas-draft" data-canvas-floating-layer="true" data-canvas-draft-card={draft.id}>
      <div className="canvas-draft__row canvas-draft__header">
        <strong>{draftCardTexts.title}</strong>
        <span data-canvas-draft-name="">{draft.name}</span>
        <button type="button" data-canvas-draft-action="close" onClick={() => setDraftCardVisible(false)}>
          {draftCardTexts.close}
        </button>
      </div>
      <label className="canvas-draft__row">
        {draftCardTexts.language}
        <select
          data-canvas-draft-language=""
          value={draft.languagePolicy?.imageTextLanguage ?? 'follow_user'}
          onChange={(e) => edit((d) => ({ ...d, languagePolicy: { ...d.languagePolicy, imageTextLanguage: e.target.value as DraftLanguage } }))}
        >
          {DRAFT_LANGUAGES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {draft.strategy !== undefined && (
        <label className="canvas-draft__row">
          <input
            type="checkbox"
            data-canvas-draft-strategy=""
            checked={draft.strategy?.enabled === true}
            onChange={(e) => {
              const on = e.target.checked;
              edit((d) => ({
                ...d,
                strategy: d.strategy ? { ...d.strategy, enabled: on, mode: on ? 'enabled' : 'disabled' } : { enabled: true, mode: 'enabled', title: draftCardTexts.strategyTitle, prompt: '' },
              }));
            }}
          />
          {draftCardTexts.strategy}
        </label>
      )}
      <div className="canvas-draft__row">
        <span data-canvas-draft-count="">{draftCardTexts.outputs(enabledOf(draft), draft.outputs.length)}</span>
        <button type="button" data-canvas-draft-action="toggle-add" onClick={() => setAdding(!adding)}>
          {adding ? draftCardTexts.collapse : draftCardTexts.add}
        </button>
      </div>
      {adding && <AddForm onDone={() => setAdding(false)} />}
      <ul className="canvas-draft__outputs">
        {draft.outputs.map((o) => (
          <OutputRow key={o.id} output={o} />
        ))}
      </ul>
      <button
        type="button"
        className="canvas-draft__save"
        data-canvas-draft-action="save"
        onClick={() => {
          setDraftCardVisible(false);
          draftAgent.send?.(draftTexts.saveRequest);
        }}
      >
        {draftCardTexts.save}
      </button>
    </div>
  );
}
