// The output slots of one canvas generation run: a record per slot, one pass of the generation
// over the slots still open, and the run's end from the slots. A pass works only through what it
// is handed (the request, the placing of a result), so it runs without the page or the bridge.
import { runTexts, type RunOutput } from './canvasRunRules';

/** Stops the run with a text of the run's own (not the provider's). */
export class RunStop extends Error {
  /** Ends the whole run even when one slot of several meets it. */
  readonly endsRun: boolean;
  constructor(message: string, endsRun = false) {
    super(message);
    this.endsRun = endsRun;
  }
}

export interface RunSlot {
  /** The placeholder the node shows while the slot works. */
  readonly output: RunOutput;
  /** Its place among the run's slots (0 for the first). */
  readonly index: number;
  /** A result was placed in it. */
  done: boolean;
  /** The last failure told for the slot. */
  error: string | null;
  /** The shared request answered fewer results than slots; error says so in its own words. */
  leftOver: boolean;
}

export function makeSlots(outputs: readonly RunOutput[]): RunSlot[] {
  return outputs.map((output, index) => ({ output, index, done: false, error: null, leftOver: false }));
}

export interface AttemptPlan {
  kind: 'image' | 'video';
  /** One request for every open slot, its answers shared out in order, instead of one per slot. */
  single: boolean;
  /** The request id of the single request. */
  runId: string;
  /** The run's slot count, as its texts give it. */
  count: number;
  /** Addresses already used (the references, earlier results): never placed again. */
  seen: Set<string>;
}

export interface SingleTiming {
  requestedCount: number;
  returnedCount: number;
  responseKinds: string[];
  requestMs: number;
  placementMs: number;
  totalMs: number;
}

export interface AttemptSteps {
  generate(requestId: string): Promise<string[]>;
  /** Stores and shows a slot's result and marks the slot done; a RunStop that ends the run passes through. */
  place(slot: RunSlot, address: string): Promise<void>;
  /** A slot's own request failed. */
  slotFailed(slot: RunSlot, text: string): void;
  /** The words of a provider's failure. */
  describe(error: unknown): string;
  timed?(timing: SingleTiming): void;
  now?(): number;
}

const isHttp = (s: string) => /^https?:\/\//i.test(s);

/** One pass over the slots not yet done; gives the first failure text, or null. */
export async function attemptSlots(slots: readonly RunSlot[], plan: AttemptPlan, steps: AttemptSteps): Promise<string | null> {
  const open = slots.filter((s) => !s.done);
  const now = steps.now ?? Date.now;
  if (plan.single) {
    const t0 = now();
    try {
      const answer = await steps.generate(plan.runId);
      const requestMs = now() - t0;
      const fresh = [...new Set(answer)].filter((a) => !plan.seen.has(a));
      for (const a of fresh) plan.seen.add(a);
      for (let i = 0; i < open.length && i < fresh.length; i++) await steps.place(open[i], fresh[i]);
      steps.timed?.({
        requestedCount: open.length,
        returnedCount: fresh.length,
        responseKinds: [...new Set(fresh.map((a) => (a.startsWith('data:') ? 'data' : isHttp(a) ? 'url' : 'path')))],
        requestMs,
        placementMs: now() - t0 - requestMs,
        totalMs: now() - t0,
      });
      if (fresh.length === 0) return runTexts.noNew(plan.kind);
      if (fresh.length < open.length) {
        const text = runTexts.returnedPart(fresh.length, plan.count, plan.kind);
        for (const s of open.slice(fresh.length)) Object.assign(s, { error: text, leftOver: true });
        return text;
      }
      return null;
    } catch (error) {
      if (error instanceof RunStop) throw error;
      return steps.describe(error);
    }
  }
  const failures = await Promise.all(
    open.map(async (slot) => {
      try {
        const answer = await steps.generate(slot.output.clientRequestId);
        const address = answer.find((a) => !plan.seen.has(a));
        if (!address) throw new Error(runTexts.noNew(plan.kind));
        plan.seen.add(address);
        await steps.place(slot, address);
        return null;
      } catch (error) {
        if (error instanceof RunStop && error.endsRun) throw error;
        const text = error instanceof RunStop ? error.message : steps.describe(error);
        Object.assign(slot, { error: text, leftOver: false });
        steps.slotFailed(slot, text);
        return text;
      }
    }),
  );
  return failures.find((f) => f !== null) ?? null;
}

export type RunEnd =
  /** No slot got a result: the run fails with this text. */
  | { kind: 'failed'; error: string }
  /** Some did: each open slot's own error, and the node's. */
  | { kind: 'partial'; done: number; slotErrors: Array<{ slot: RunSlot; error: string }>; nodeError: string }
  | { kind: 'done'; done: number };

/** How the run ends, from its slots and the last pass's failure. */
export function runEnd(slots: readonly RunSlot[], failure: string | null, kind: 'image' | 'video'): RunEnd {
  const count = slots.length;
  const done = slots.filter((s) => s.done).length;
  if (done === 0) return { kind: 'failed', error: slots.map((s) => s.error).find(Boolean) ?? failure ?? runTexts.noneUsable(kind) };
  if (done === count) return { kind: 'done', done };
  const slotErrors = slots
    .filter((s) => !s.done)
    .map((slot) => {
      const last = slot.error ?? failure ?? '';
      return { slot, error: slot.leftOver ? last : runTexts.partialSlot(done, count, kind, last) };
    });
  return { kind: 'partial', done, slotErrors, nodeError: runTexts.partialNode(done, count, kind) };
}
