// The tool bar's node-preset select and the preset manager it opens.
import { useContext, useEffect, useState } from 'react';

import { deletePresets, migrateStoredPresets, offeredPresets, PRESET_LABEL_LIMIT, type PromptPreset } from '../../generation/promptPresets';
import { RoundedSelect, type RoundedSelectOption } from '../../shared/RoundedSelect';
import { AiToolsContext } from './aiTools';

export const presetMenuTexts = {
  select: '节点预设',
  title: '选择节点预设',
  placeholder: '节点…',
  section: '节点预设',
  sectionHint: '选择后新增一个 AI 生图节点',
  defaultHint: '创建带固定提示词的 AI 节点',
  add: '+ 新增节点预设',
  addHint: '保存常用节点提示词',
  manage: '管理节点预设',
  manageHint: '编辑名称和提示词',
  managerTitle: '管理节点预设',
  name: '预设名称',
  prompt: 'Prompt',
  save: '保存',
  fresh: '新增',
  remove: '删除所选',
  close: '关闭',
} as const;

const ADD = 'action:add-preset';
const MANAGE = 'action:manage-presets';

let migrated = false;

function presetOptions(presets: readonly PromptPreset[]): RoundedSelectOption[] {
  return [
    { value: '', label: presetMenuTexts.placeholder, hiddenInMenu: true },
    ...presets.map((p) => ({
      value: `preset:${p.id}`,
      label: p.label,
      hint: p.hint || presetMenuTexts.defaultHint,
      meta: p.aspectRatio ?? '16:9',
      section: presetMenuTexts.section,
      sectionHint: presetMenuTexts.sectionHint,
    })),
    { value: ADD, label: presetMenuTexts.add, hint: presetMenuTexts.addHint, kind: 'action' as const },
    { value: MANAGE, label: presetMenuTexts.manage, hint: presetMenuTexts.manageHint, kind: 'action' as const },
  ];
}

export function PresetSelect({ onManage }: { onManage(startNew: boolean): void }) {
  const tools = useContext(AiToolsContext);
  const [presets, setPresets] = useState<PromptPreset[]>(() => {
    if (!migrated) {
      migrated = true;
      migrateStoredPresets();
    }
    return offeredPresets();
  });
  return (
    <RoundedSelect
      className="canvas-toolbar__select"
      data-canvas-preset-select=""
      title={presetMenuTexts.title}
      value=""
      menuPlacement="left"
      options={presetOptions(presets)}
      onPointerDown={() => setPresets(offeredPresets())}
      onChange={(value) => {
        if (value === ADD) onManage(true);
        else if (value === MANAGE) onManage(false);
        else if (value.startsWith('preset:')) tools?.createFromPreset(value.slice('preset:'.length), null);
      }}
    />
  );
}

export function PresetManager({ top, right, startNew, onClose }: { top: number; right: number; startNew: boolean; onClose(): void }) {
  const tools = useContext(AiToolsContext);
  const [presets, setPresets] = useState<PromptPreset[]>(() => offeredPresets());
  const [editing, setEditing] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [prompt, setPrompt] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  useEffect(() => {
    if (startNew) {
      setEditing(null);
      setName('');
      setPrompt('');
    }
  }, [startNew]);
  const refresh = () => setPresets(offeredPresets());
  const edit = (p: PromptPreset) => {
    setEditing(p.id);
    setName(p.label);
    setPrompt(p.prompt);
  };
  return (
    <div className="canvas-preset-manager" data-canvas-floating-layer="true" data-canvas-preset-manager="" style={{ top, right }}>
      <strong>{presetMenuTexts.managerTitle}</strong>
      <div className="canvas-preset-manager__list">
        {presets.map((p) => (
          <label key={p.id} data-canvas-preset-entry={p.id}>
            <input
              type="checkbox"
              checked={chosen.includes(p.id)}
              onChange={(e) => setChosen((c) => (e.target.checked ? [...c, p.id] : c.filter((id) => id !== p.id)))}
            />
            <button type="button" className="mobrel-text-button" onClick={() => edit(p)}>
              {p.label}
            </button>
          </label>
        ))}
      </div>
      <input
        data-canvas-edit-control="true"
        data-canvas-preset-name=""
        placeholder={presetMenuTexts.name}
        maxLength={PRESET_LABEL_LIMIT}
        value={name}
        onChange={(e) => setName(e.target.value)}
      />
      <textarea data-canvas-edit-control="true" data-canvas-preset-prompt="" placeholder={presetMenuTexts.prompt} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      <div className="canvas-preset-manager__actions">
        <button
          type="button"
          onClick={() => {
            setEditing(null);
            setName('');
            setPrompt('');
          }}
        >
          {presetMenuTexts.fresh}
        </button>
        <button
          type="button"
          data-canvas-preset-delete=""
          onClick={() => {
            tools?.deletePresetsToast(deletePresets(chosen));
            setChosen([]);
            refresh();
          }}
        >
          {presetMenuTexts.remove}
        </button>
        <button
          type="button"
          data-canvas-preset-save=""
          onClick={() => {
            const saved = tools?.savePreset({ id: editing ?? undefined, label: name, prompt });
            if (saved) {
              setEditing(saved.id);
              refresh();
            }
          }}
        >
          {presetMenuTexts.save}
        </button>
        <button type="button" onClick={onClose}>
          {presetMenuTexts.close}
        </button>
      </div>
    </div>
  );
}
