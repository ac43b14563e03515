// Workflow modules as the board shows them: the module card, the tool bar's workflow select and
// run button, the workflow manager, and the module entries of the node menu.
import { useContext, useLayoutEffect, useState } from 'react';

import { deleteWorkflows, readRuntime } from '../../generation/workflowLibrary';
import { readWorkflowTemplate, type WorkflowTemplate } from '../../generation/workflowRecords';
import { RoundedSelect, type RoundedSelectOption } from '../../shared/RoundedSelect';
import { useCanvasModel } from '../pageModel';
import { noteSpan } from '../timings';
import type { CanvasAiOutput, CanvasNodeRecord } from '../types';
import { collapseModule, expandModule, expansionOf, groupOf, modifyModuleWorkflow, moduleEditTexts } from './moduleEditing';
import { slotPickTexts, WorkflowToolsContext } from './workflowTools';
import './workflow.css';

export const workflowUiTexts = {
  select: '工作流',
  title: '选择或保存工作流',
  placeholder: '工作…',
  section: '工作流',
  sectionHint: '插入可展开的工作流模块',
  defaultHint: '多节点自动生成流程',
  builtin: '内置',
  custom: '自定义',
  save: '+ 保存选中',
  saveHint: '把当前选择封装成工作流',
  manage: '管理工作流',
  manageHint: '编辑或另存工作流',
  runLabel: '运行',
  runWord: '工作流',
  runTitle: '运行选中的工作流模块',
  run: '运行工作流',
  rerun: '再次运行工作流',
  exportInstance: '导出实例（含槽位图片）',
  saveAs: '保存为工作流',
  moduleRun: '运行',
  moduleRerun: '再次运行',
  exportSelected: '导出所选',
  exportAll: '导出全部',
  deleteSelected: '删除所选',
  importFiles: '导入',
  close: '关闭',
  namePrompt: '工作流名称',
  hintPrompt: '说明',
  rename: '修改',
  updateFromSelection: '用选中节点更新',
  saveName: '保存',
} as const;

const SAVE = 'action:save-workflow';
const MANAGE = 'action:manage-workflows';

function options(templates: readonly WorkflowTemplate[]): RoundedSelectOption[] {
  return [
    { value: '', label: workflowUiTexts.placeholder, hiddenInMenu: true },
    ...templates.map((t) => ({
      value: `workflow:${t.id}`,
      label: t.label,
      hint: t.hint || workflowUiTexts.defaultHint,
      meta: t.builtin ? workflowUiTexts.builtin : workflowUiTexts.custom,
      section: workflowUiTexts.section,
      sectionHint: workflowUiTexts.sectionHint,
    })),
    { value: SAVE, label: workflowUiTexts.save, hint: workflowUiTexts.saveHint, kind: 'action' as const },
    { value: MANAGE, label: workflowUiTexts.manage, hint: workflowUiTexts.manageHint, kind: 'action' as const },
  ];
}

export function WorkflowSelect({ onManage, onSave }: { onManage(): void; onSave(): void }) {
  const tools = useContext(WorkflowToolsContext);
  const [templates, setTemplates] = useState<WorkflowTemplate[]>(() => tools?.templates() ?? []);
  return (
    <RoundedSelect
      className="canvas-toolbar__select"
      data-canvas-workflow-select=""
      title={workflowUiTexts.title}
      value=""
      menuPlacement="left"
      options={options(templates)}
      onPointerDown={() => setTemplates(tools?.templates() ?? [])}
      onChange={(value) => {
        if (value === SAVE) onSave();
        else if (value === MANAGE) onManage();
        else if (value.startsWith('workflow:')) tools?.insert(value.slice('workflow:'.length), null);
      }}
    />
  );
}

export function WorkflowRunButton({ nodes }: { nodes: readonly CanvasNodeRecord[] }) {
  const tools = useContext(WorkflowToolsContext);
  const any = nodes.some((n) => n.ai?.type === 'workflow');
  return (
    <button type="button" className="canvas-toolbar__button" data-canvas-tool-button="run-workflows" title={workflowUiTexts.runTitle} disabled={!tools || !any} onClick={() => void tools?.runSelected()}>
      {workflowUiTexts.runLabel}
      <br />
      {workflowUiTexts.runWord}
    </button>
  );
}

/** The manager: the offered templates with export, delete and import, and saving the selection. */
export function WorkflowManager({ top, right, saving, onClose }: { top: number; right: number; saving: boolean; onClose(): void }) {
  const tools = useContext(WorkflowToolsContext);
  const [templates, setTemplates] = useState<WorkflowTemplate[]>(() => tools?.templates() ?? []);
  const [checked, setChecked] = useState<string[]>([]);
  const [name, setName] = useState('');
  const [hint, setHint] = useState('');
  const refresh = () => setTemplates(tools?.templates() ?? []);
  if (!tools) return null;
  return (
    <div className="canvas-workflow-manager" data-canvas-floating-layer="true" data-canvas-workflow-manager="" style={{ top, right }}>
      {saving ? (
        <div className="canvas-workflow-manager__save">
          <input data-canvas-workflow-name="" placeholder={workflowUiTexts.namePrompt} value={name} maxLength={32} onChange={(e) => setName(e.target.value)} />
          <button
            type="button"
            data-canvas-workflow-action="save"
            onClick={() => {
              if (tools.saveSelection(name)) onClose();
            }}
          >
            {workflowUiTexts.saveName}
          </button>
        </div>
      ) : (
        <>
          <ul className="canvas-workflow-manager__list">
            {templates.map((t) => (
              <li key={t.id} data-canvas-workflow-entry={t.id}>
                <label>
                  <input
                    type="checkbox"
                    checked={checked.includes(t.id)}
                    onChange={(e) => setChecked((c) => (e.target.checked ? [...c, t.id] : c.filter((x) => x !== t.id)))}
                  />
                  <span>{t.label}</span>
                  <small>{t.builtin ? workflowUiTexts.builtin : workflowUiTexts.custom}</small>
                </label>
              </li>
            ))}
          </ul>
          <div className="canvas-workflow-manager__save">
            <input data-canvas-workflow-rename="" placeholder={workflowUiTexts.namePrompt} value={name} maxLength={32} onChange={(e) => setName(e.target.value)} />
            <input data-canvas-workflow-hint="" placeholder={workflowUiTexts.hintPrompt} value={hint} maxLength={80} onChange={(e) => setHint(e.target.value)} />
            <button
              type="button"
              data-canvas-workflow-action="rename"
              onClick={() => {
                if (tools.rename(checked.length === 1 ? checked[0] : null, name, hint)) refresh();
              }}
            >
              {workflowUiTexts.rename}
            </button>
            <button
              type="button"
              data-canvas-workflow-action="update-from-selection"
              onClick={() => {
                if (tools.updateFromSelection(checked.length === 1 ? checked[0] : null, hint)) refresh();
              }}
            >
              {workflowUiTexts.updateFromSelection}
            </button>
          </div>
          <div className="canvas-workflow-manager__actions">
            <button type="button" data-canvas-workflow-action="export" onClick={() => void tools.exportTemplates(checked)}>
              {workflowUiTexts.exportSelected}
            </button>
            <button type="button" data-canvas-workflow-action="export-all" onClick={() => void tools.exportTemplates('all')}>
              {workflowUiTexts.exportAll}
            </button>
            <button
              type="button"
              data-canvas-workflow-action="delete"
              onClick={() =>
                void tools.confirmDelete(checked, deleteWorkflows).then((done) => {
                  if (done) {
                    setChecked([]);
                    refresh();
                  }
                })
              }
            >
              {workflowUiTexts.deleteSelected}
            </button>
            <button type="button" data-canvas-workflow-action="import" onClick={() => void tools.importFiles().then(refresh)}>
              {workflowUiTexts.importFiles}
            </button>
          </div>
        </>
      )}
      <button type="button" className="canvas-workflow-manager__close" data-canvas-workflow-action="close" onClick={onClose}>
        {workflowUiTexts.close}
      </button>
    </div>
  );
}

/** "运行工作流" / "再次运行工作流" and "导出实例（含槽位图片）" on a module; "保存为工作流" on other nodes. */
export function WorkflowMenuEntries({ nodeId, targets, onDone, onSaveAs }: { nodeId: string | undefined; targets: readonly string[]; onDone(): void; onSaveAs(): void }) {
  const tools = useContext(WorkflowToolsContext);
  const model = useCanvasModel();
  const node = nodeId ? model.nodes.find((n) => n.id === nodeId) : undefined;
  if (!tools || !node) return null;
  const entry = (label: string, action: () => void) => (
    <button
      key={label}
      type="button"
      className="canvas-menu__entry"
      data-canvas-menu-entry={label}
      onClick={() => {
        onDone();
        action();
      }}
    >
      {label}
    </button>
  );
  if (node.ai?.type === 'workflow') {
    const ran = (node.ai.outputs?.length ?? 0) > 0;
    const expanded = expansionOf(node) !== null;
    return (
      <>
        {entry(ran ? workflowUiTexts.rerun : workflowUiTexts.run, () => void (ran ? tools.rerun(node.id) : tools.run(node.id)))}
        {expanded ? entry(moduleEditTexts.modify, () => modifyModuleWorkflow(model, node.id)) : entry(moduleEditTexts.expand, () => expandModule(model, node.id))}
        {entry(workflowUiTexts.exportInstance, () => void tools.exportModuleInstance(node.id))}
      </>
    );
  }
  const group = groupOf(node);
  const collapse = group && expansionOf(model.nodes.find((n) => n.id === group.moduleId)) ? entry(moduleEditTexts.collapse, () => collapseModule(model, node.id)) : null;
  if (node.threeScene) return collapse;
  return (
    <>
      {collapse}
      {entry(workflowUiTexts.saveAs, () => {
        model.setSelection([...targets]);
        onSaveAs();
      })}
    </>
  );
}

function OutputTile({ output }: { output: CanvasAiOutput }) {
  const src = String(output.thumbnail || output.url || '');
  return (
    <div className="canvas-workflow__tile" data-canvas-workflow-output={String(output.status ?? '')} data-canvas-workflow-output-id={String(output.id ?? '')} title={String(output.error || output.name || '')}>
      {output.status === 'success' && src ? <img src={src} alt={String(output.name ?? '')} draggable={false} /> : <span>{output.status === 'error' ? String(output.error ?? '') : String(output.name ?? '')}</span>}
    </div>
  );
}

export function WorkflowModuleBody({ node }: { node: CanvasNodeRecord }) {
  const renderStart = performance.now();
  useLayoutEffect(() => noteSpan('workflow module render', renderStart));
  const tools = useContext(WorkflowToolsContext);
  const ai = node.ai ?? {};
  const template = readWorkflowTemplate(ai.workflowTemplate);
  const status = String(ai.status ?? 'idle');
  const outputs = Array.isArray(ai.outputs) ? ai.outputs : [];
  const report = ai.workflowReport as { tasks?: Array<{ id: string; label: string; status: string }> } | undefined;
  const ran = outputs.length > 0;
  const input = template?.userInput;
  return (
    <div className="canvas-ai canvas-workflow" data-canvas-workflow-node="" data-canvas-workflow-status={status}>
      <div className="canvas-ai__header">
        <span className="canvas-ai__name" data-canvas-workflow-name="">{node.item.name}</span>
        <span className="canvas-ai__chip">{template?.hint ?? ''}</span>
        <button
          type="button"
          className="canvas-ai__run"
          data-canvas-workflow-run=""
          disabled={!tools || status === 'working'}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={() => void (ran ? tools?.rerun(node.id) : tools?.run(node.id))}
        >
          {ran ? workflowUiTexts.moduleRerun : workflowUiTexts.moduleRun}
        </button>
      </div>
      <div className="canvas-workflow__outputs" data-canvas-workflow-outputs={outputs.length}>
        {outputs.map((o, i) => (
          <OutputTile key={String(o.id ?? i)} output={o} />
        ))}
      </div>
      {report?.tasks && (
        <ol className="canvas-workflow__tasks" data-canvas-workflow-tasks="">
          {report.tasks.map((t) => (
            <li key={t.id} data-canvas-workflow-task={t.id} data-task-status={t.status}>
              {t.label}
            </li>
          ))}
        </ol>
      )}
      {template?.nodes.some((n) => n.internalSlot) && (
        <div className="canvas-workflow__slots" data-canvas-workflow-slots="">
          {template.nodes
            .filter((n) => n.internalSlot)
            .map((n) => {
              const slot = n.internalSlot!;
              const assets = readRuntime(ai.workflowRuntime, template).internalSlotBindings[slot.id]?.assets ?? [];
              const first = assets[0];
              return (
                <div key={slot.id} className="canvas-workflow__slot" data-canvas-workflow-slot={slot.id} data-slot-count={assets.length}>
                  {first ? <img src={String(first.thumbnail || first.url || '')} alt="" draggable={false} /> : <span className="canvas-workflow__slot-empty">{slot.emptyHint ?? ''}</span>}
                  <span>{slot.label}</span>
                  <button type="button" data-canvas-workflow-slot-pick={slot.id} onPointerDown={(e) => e.stopPropagation()} onClick={() => tools?.startSlotPick(node.id, slot.id)}>
                    {slotPickTexts.choose}
                  </button>
                  {slot.clearable && assets.length > 0 && (
                    <button type="button" data-canvas-workflow-slot-clear={slot.id} onPointerDown={(e) => e.stopPropagation()} onClick={() => tools?.clearSlot(node.id, slot.id)}>
                      {slotPickTexts.clear}
                    </button>
                  )}
                </div>
              );
            })}
        </div>
      )}
      {input?.enabled && (
        <textarea
          className="canvas-ai__prompt"
          data-canvas-workflow-request=""
          placeholder={input.placeholder}
          aria-label={input.label}
          value={String(node.item.content ?? '')}
          onPointerDown={(e) => e.stopPropagation()}
          onChange={(e) => tools?.setRequest(node.id, e.target.value)}
        />
      )}
      {status === 'error' && ai.error && (
        <div className="canvas-ai__error" data-canvas-workflow-error="">
          {String(ai.error)}
        </div>
      )}
    </div>
  );
}
