// Recovery of late wallet images: a wallet image job can finish on the server after its node gave
// up waiting. While the canvas is shown, this scan looks such slots up by their request id and
// fills them in when the job's images arrived.
import { errorCode, invoke } from '../shared/bridge';
import { readCredentialSource } from './aiSettings';
import { errorText } from './errors';

export const RECOVERY_TOAST = '已自动找回一张此前超时的生成图片';
export const RECOVERY_MAX_LOOKUPS = 2;
export const RECOVERY_RETRY_MS = 8000;
export const RECOVERY_NEXT_MS = 180;
/** A working slot counts as timed out after this long. */
export const RECOVERY_STALE_WORKING_MS = 15 * 60 * 1000;
/** Slots older than this are not looked up any more. */
export const RECOVERY_WINDOW_MS = 30 * 60 * 1000;

const WAITING_STATUSES = ['pending', 'reserved', 'processing'];
/** The cloud's codes that settle a lookup for good. */
const GIVE_UP_CODES = ['image_request_not_found', 'invalid_request'];

export interface RecoverySlot {
  id?: string;
  status?: string;
  clientRequestId?: string;
  taskId?: string;
  url?: string;
  path?: string;
  sourceUrl?: string;
  generatedAt?: number;
  [key: string]: unknown;
}

export interface RecoveryNode {
  id: string;
  ai?: {
    type?: string;
    credentialSource?: string;
    status?: string;
    generatedAt?: number;
    outputs?: readonly RecoverySlot[];
    [key: string]: unknown;
  };
}

/** What the canvas gives the scan: its nodes, and the ways to change them. */
export interface WalletRecoveryHooks<N extends RecoveryNode = RecoveryNode> {
  /** The canvas nodes as they are now. */
  nodes(): readonly N[];
  /** Writes the recovered image into the slot; `nodeSucceeded` when every slot now succeeded. */
  patchSlot(nodeId: string, slotId: string, patch: Partial<RecoverySlot>, nodeSucceeded: boolean): void;
  /** Files the recovered output in the library (the canvas's generated-images folder). */
  fileOutput(node: N, slot: RecoverySlot): Promise<void> | void;
  /** Refreshes the account summary silently. */
  refreshAccount(): Promise<void> | void;
  showToast(text: string): void;
  /** Wall-clock time in ms (tests). */
  now?(): number;
}

export interface WalletRecoveryScan {
  start(): void;
  stop(): void;
  /** Asks for a scan soon (the canvas changed); the pacing rules still hold. */
  poke(): void;
  readonly running: boolean;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const requestIdOf = (slot: RecoverySlot) => text(slot.clientRequestId) || text(slot.taskId);
const slotKey = (nodeId: string, slot: RecoverySlot) => `${nodeId}\u0000${text(slot.id)}\u0000${requestIdOf(slot)}`;

function isWalletImageNode(node: RecoveryNode): boolean {
  if (node.ai?.type !== 'image-generator') return false;
  const source = text(node.ai.credentialSource) || readCredentialSource();
  return source === 'wallet';
}

/** Whether a slot is one the scan should ask about at `now`. */
export function qualifiesForRecovery(node: RecoveryNode, slot: RecoverySlot, now: number): boolean {
  if (!isWalletImageNode(node) || !text(slot.id) || !requestIdOf(slot)) return false;
  if (text(slot.url) || text(slot.path)) return false;
  const at = typeof slot.generatedAt === 'number' ? slot.generatedAt : node.ai?.generatedAt;
  if (typeof at !== 'number' || !Number.isFinite(at)) return false;
  const age = now - at;
  if (age > RECOVERY_WINDOW_MS) return false;
  if (slot.status === 'error') return true;
  return slot.status === 'working' && age >= RECOVERY_STALE_WORKING_MS;
}

type Outcome = 'done' | 'retry';

/**
 * The scan the canvas owns while it is shown: at most two lookups at once, the next scan 8 s
 * after a lookup that must be repeated, else 180 ms; slots it gave up on are never asked again.
 */
export function createWalletRecoveryScan<N extends RecoveryNode>(hooks: WalletRecoveryHooks<N>): WalletRecoveryScan {
  const now = () => (hooks.now ? hooks.now() : Date.now());
  const givenUp = new Set<string>();
  const inFlight = new Set<string>();
  const notBefore = new Map<string, number>();
  let running = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let timerAt = Infinity;

  const schedule = (ms: number) => {
    if (!running) return;
    const at = now() + ms;
    if (timer !== undefined && timerAt <= at) return;
    if (timer !== undefined) clearTimeout(timer);
    timerAt = at;
    timer = setTimeout(() => {
      timer = undefined;
      timerAt = Infinity;
      scan();
    }, ms);
  };

  const findSlot = (nodeId: string, slotId: string) => {
    const node = hooks.nodes().find((n) => n.id === nodeId);
    const slot = node?.ai?.outputs?.find((o) => text(o.id) === slotId);
    return node && slot ? { node, slot } : null;
  };

  async function lookUp(node: N, slot: RecoverySlot, key: string): Promise<Outcome> {
    const requestId = requestIdOf(slot);
    const slotId = text(slot.id);
    let answer: Record<string, unknown>;
    try {
      const reply = await invoke('get_cloud_image_generation_by_request', { clientRequestId: requestId });
      answer = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
    } catch (error) {
      if (GIVE_UP_CODES.includes(errorCode(error) ?? '')) {
        givenUp.add(key);
        return 'done';
      }
      console.warn('[wallet-recovery] lookup failed, trying again later:', errorText(error));
      return 'retry';
    }
    const status = text(answer.status).toLowerCase();
    if (WAITING_STATUSES.includes(status)) return 'retry';
    const images = (Array.isArray(answer.images) ? answer.images : []).map(text).filter(Boolean);
    // The canvas closed meanwhile: the slot is left for the next scan to find again.
    if (!running) return 'done';
    givenUp.add(key); // a terminal answer is the last word on this request, whatever it holds
    const current = findSlot(node.id, slotId);
    if (images.length === 0 || !current || slotKey(node.id, current.slot) !== key) return 'done';
    // A slot that was run again, filled or removed meanwhile is no longer this job's.
    if (current.slot.status !== 'error' && current.slot.status !== 'working') return 'done';
    if (text(current.slot.url) || text(current.slot.path)) return 'done';
    const image = images[0]!;
    const patch: Partial<RecoverySlot> = {
      status: 'success',
      url: image,
      sourceUrl: image,
      cacheStatus: 'pending',
      error: undefined,
      generatedAt: now(),
    };
    const outputs = current.node.ai?.outputs ?? [];
    const nodeSucceeded = outputs.every((o) => text(o.id) === slotId || o.status === 'success');
    hooks.patchSlot(node.id, slotId, patch, nodeSucceeded);
    const filed = { ...current.slot, ...patch };
    try {
      await hooks.fileOutput(current.node, filed);
    } catch (error) {
      console.warn('[wallet-recovery] filing the recovered image failed:', errorText(error));
    }
    try {
      await hooks.refreshAccount();
    } catch {
      // a silent refresh
    }
    hooks.showToast(RECOVERY_TOAST);
    return 'done';
  }

  function scan(): void {
    if (!running) return;
    const t = now();
    const due: Array<{ node: N; slot: RecoverySlot; key: string }> = [];
    for (const node of hooks.nodes()) {
      for (const slot of node.ai?.outputs ?? []) {
        if (!qualifiesForRecovery(node, slot, t)) continue;
        const key = slotKey(node.id, slot);
        if (givenUp.has(key) || inFlight.has(key)) continue;
        if ((notBefore.get(key) ?? 0) > t) continue;
        due.push({ node, slot, key });
      }
    }
    const room = RECOVERY_MAX_LOOKUPS - inFlight.size;
    for (const { node, slot, key } of due.slice(0, Math.max(0, room))) {
      inFlight.add(key);
      notBefore.delete(key);
      void lookUp(node, slot, key)
        .catch((error: unknown) => {
          console.warn('[wallet-recovery] lookup failed:', errorText(error));
          return 'retry' as Outcome;
        })
        .then((outcome) => {
          inFlight.delete(key);
          if (outcome === 'retry') notBefore.set(key, now() + RECOVERY_RETRY_MS);
          schedule(outcome === 'retry' ? RECOVERY_RETRY_MS : RECOVERY_NEXT_MS);
        });
    }
    // Nothing to ask now: look again later, when slots may have timed out or a retry is due.
    if (inFlight.size === 0) schedule(RECOVERY_RETRY_MS);
  }

  return {
    start() {
      if (running) return;
      running = true;
      schedule(0);
    },
    stop() {
      running = false;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      timerAt = Infinity;
    },
    poke() {
      schedule(RECOVERY_NEXT_MS);
    },
    get running() {
      return running;
    },
  };
}
