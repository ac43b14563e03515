// The progress lines of an agent message: each addressed by a key, updated in place, the last 24
// kept, and the open ones ended together when the request ends.

export type StepStatus = 'running' | 'waiting' | 'completed' | 'cancelled' | 'error';

export interface ThinkingStep {
  id: string;
  title: string;
  detail?: string;
  status: StepStatus;
  timestamp: number;
  completedAt?: number;
}

export const MAX_THINKING_STEPS = 24;
const TERMINAL: readonly StepStatus[] = ['completed', 'cancelled', 'error'];

export const isTerminalStep = (status: StepStatus | undefined) => status !== undefined && TERMINAL.includes(status);

export interface StepUpdate {
  title: string;
  detail?: string;
  status?: StepStatus;
}

export function upsertStep(steps: readonly ThinkingStep[], id: string, update: StepUpdate, now: number): ThinkingStep[] {
  const at = steps.findIndex((s) => s.id === id);
  let next: ThinkingStep[];
  if (at >= 0) {
    const held = steps[at];
    const status = update.status ?? held.status;
    const step: ThinkingStep = { ...held, title: update.title, status };
    if (update.detail !== undefined) step.detail = update.detail;
    if (isTerminalStep(status) && step.completedAt === undefined) step.completedAt = now;
    next = [...steps];
    next[at] = step;
  } else {
    const status = update.status ?? 'running';
    const step: ThinkingStep = { id, title: update.title, status, timestamp: now };
    if (update.detail !== undefined) step.detail = update.detail;
    if (isTerminalStep(status)) step.completedAt = now;
    next = [...steps, step];
  }
  return next.slice(-MAX_THINKING_STEPS);
}

/** Every step not yet ended takes `status` (and `detail`, when given). */
export function endOpenSteps(steps: readonly ThinkingStep[], now: number, status: StepStatus = 'completed', detail?: string): ThinkingStep[] {
  return steps.map((s) => {
    if (isTerminalStep(s.status)) return s;
    const ended: ThinkingStep = { ...s, status, completedAt: s.completedAt ?? now };
    if (detail !== undefined) ended.detail = detail;
    return ended;
  });
}
