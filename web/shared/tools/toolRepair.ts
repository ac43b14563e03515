// Generator and workflow calls from a model often drop what the user said (the exact request, the
// size, the chosen references); the call is mended from the user's words before it is validated.
import type { ActionCall } from './actionChecks';
import { buildCreativeBrief, detectProductTask, type CreativeBrief } from './creativeBrief';
import { CREATIVE_WORDS } from './skills';

export interface ReferencePlanEntry {
  itemId: string;
  role: string;
  reason: string;
  matchedFeatures: string[];
  confidence: number | null;
}

export interface ReferencePlan {
  references: ReferencePlanEntry[];
}

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | undefined => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : undefined);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function hasCreativeWording(userText: string): boolean {
  const t = userText.toLowerCase().replace(/\s+/g, ' ');
  return CREATIVE_WORDS.some((k) => t.includes(k));
}

/** The chosen Glimra references (selected or undecided ones with an item, a role and a reason), at most eight. */
export function referencePlanOf(glimraReferences: unknown): ReferencePlan | null {
  if (!Array.isArray(glimraReferences)) return null;
  const references: ReferencePlanEntry[] = [];
  for (const raw of glimraReferences) {
    const r = rec(raw);
    if (!r) continue;
    const state = text(r.state);
    const role = text(r.role) || text(r.recommendedRole);
    if ((state && state !== 'selected') || !text(r.itemId) || !role || !text(r.reason)) continue;
    references.push({
      itemId: text(r.itemId),
      role,
      reason: text(r.reason),
      matchedFeatures: Array.isArray(r.matchedFeatures) ? r.matchedFeatures.filter((f): f is string => typeof f === 'string') : [],
      confidence: typeof r.confidence === 'number' ? r.confidence : null,
    });
    if (references.length === 8) break;
  }
  return references.length ? { references } : null;
}

export const REFERENCE_BLOCK_MARK = 'Selected Glimra References:';

export function referenceBlock(userText: string, brief: CreativeBrief, plan: ReferencePlan | null): string {
  const refs = plan?.references ?? [];
  return [
    'Original Request:',
    userText,
    '',
    'Design Brief:',
    JSON.stringify(brief.projectBrief),
    '',
    REFERENCE_BLOCK_MARK,
    ...(refs.length ? refs.flatMap((r, i) => [`${i + 1}. itemId: ${r.itemId}`, `Role: ${r.role}`, `Reason: ${r.reason}`]) : ['None selected.']),
    '',
    'Reference Roles:',
    refs.length ? refs.map((r) => `${r.itemId}=${r.role}`).join(', ') : 'None',
  ].join('\n');
}

const ORIGINAL_LINE = 'Original request: "';

export function originalRequestLine(userText: string): string {
  return `Original request: "${userText.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

const isGenerativeStep = (step: Rec) => /generator|image|video/i.test(`${text(step.type)} ${text(step.kind)}`);

/** The call with the user's request, sizes and chosen references filled in; other tools pass unchanged. */
export function repairToolCall(call: ActionCall, userText: string): ActionCall {
  if (call.tool === 'canvas_create_generator') return repairGenerator(call, userText);
  if (call.tool === 'canvas_create_workflow') return repairWorkflow(call, userText);
  return call;
}

function repairGenerator(call: ActionCall, userText: string): ActionCall {
  if (!hasCreativeWording(userText) && !detectProductTask(userText).isProductTask) return call;
  const a = { ...call.arguments };
  const inputs = Array.isArray(a.inputIds) ? a.inputIds.length : 0;
  const brief = buildCreativeBrief(userText, { selectedImageCount: inputs });
  let prompt = text(a.prompt).trim() ? text(a.prompt) : brief.generatorPrompt;
  if (!prompt.includes(ORIGINAL_LINE)) prompt = `${prompt}\n${originalRequestLine(userText)}`;
  const plan = referencePlanOf(a.glimraReferences);
  if (plan && !prompt.includes(REFERENCE_BLOCK_MARK)) prompt = `${prompt}\n\n${referenceBlock(userText, brief, plan)}`;
  a.prompt = prompt;
  const fill = (key: string, value: string | undefined) => {
    if (value !== undefined && (a[key] === undefined || a[key] === null || a[key] === '')) a[key] = value;
  };
  fill('aspectRatio', brief.dimensions.aspectRatio);
  fill('targetSize', brief.dimensions.targetSize);
  fill('resolution', brief.dimensions.resolution);
  fill('toolHint', brief.toolHint);
  a.skillMeta = {
    ...(rec(a.skillMeta) ?? {}),
    skillId: 'creative-product-design-skill',
    originalRequest: userText,
    fidelity: brief.fidelity,
    productCategory: brief.product.category,
    focus: brief.product.focus,
    projectBrief: brief.projectBrief,
    designReferencePlan: plan,
  };
  return { ...call, arguments: a };
}

function repairWorkflow(call: ActionCall, userText: string): ActionCall {
  const a = { ...call.arguments };
  const plan = referencePlanOf(a.glimraReferences);
  if (!plan) return call;
  const brief = buildCreativeBrief(userText);
  const block = referenceBlock(userText, brief, plan);
  const mendSteps = (steps: unknown) =>
    Array.isArray(steps)
      ? steps.map((raw) => {
          const step = rec(raw);
          if (!step || !isGenerativeStep(step)) return raw;
          const prompt = text(step.prompt).trim() ? text(step.prompt) : brief.generatorPrompt;
          return prompt.includes(REFERENCE_BLOCK_MARK) ? { ...step, prompt } : { ...step, prompt: `${prompt}\n\n${block}` };
        })
      : steps;
  if (Array.isArray(a.steps)) a.steps = mendSteps(a.steps);
  const definition = rec(a.workflowDefinition);
  if (definition) {
    a.workflowDefinition = {
      ...definition,
      steps: mendSteps(definition.steps),
      metadata: { ...(rec(definition.metadata) ?? {}), projectBrief: brief.projectBrief, designReferencePlan: plan },
    };
  }
  a.metadata = { ...(rec(a.metadata) ?? {}), projectBrief: brief.projectBrief, designReferencePlan: plan };
  return { ...call, arguments: a };
}
