// Short locks shared by every window through local storage: read, write, read back. Best effort:
// when storage fails the caller proceeds as the owner.

interface LockRecord {
  owner?: unknown;
  time?: unknown;
}

function randomBase36(length: number): string {
  let out = '';
  for (let i = 0; i < length; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function sanitizeLockKey(text: string): string {
  return String(text ?? '')
    .replace(/[^A-Za-z0-9_-]/g, '_')
    .slice(0, 120);
}

const FNV_OFFSET = 0xcbf29ce484222325n;
const FNV_PRIME = 0x100000001b3n;
const MASK_64 = (1n << 64n) - 1n;

/**
 * A short lock key for a text of any length (a file path): the 64-bit FNV-1a digest of its UTF-8
 * bytes in hex, with the byte length. Texts that differ only past the first 120 characters keep
 * distinct keys, which a cut of the text itself would merge.
 */
export function digestLockKey(text: string): string {
  const bytes = new TextEncoder().encode(String(text ?? ''));
  let hash = FNV_OFFSET;
  for (const b of bytes) hash = ((hash ^ BigInt(b)) * FNV_PRIME) & MASK_64;
  return `${hash.toString(16).padStart(16, '0')}_${bytes.length}`;
}

/** The owner text when the lock is taken, or null while another owner holds it. */
export function acquireStorageLock(key: string, lifetimeMs: number, now: number = Date.now()): string | null {
  const owner = `${now}_${randomBase36(8)}`;
  try {
    const text = window.localStorage.getItem(key);
    if (text !== null) {
      const record = JSON.parse(text) as LockRecord | null;
      const time = Number(record?.time);
      if (Number.isFinite(time) && time !== 0 && now - time < lifetimeMs) return null;
    }
    window.localStorage.setItem(key, JSON.stringify({ owner, time: now }));
    const back = JSON.parse(window.localStorage.getItem(key) ?? 'null') as LockRecord | null;
    return back?.owner === owner ? owner : null;
  } catch {
    return owner;
  }
}

export function releaseStorageLock(key: string, owner: string | null | undefined): void {
  if (!owner) return;
  try {
    const record = JSON.parse(window.localStorage.getItem(key) ?? 'null') as LockRecord | null;
    if (record?.owner === owner) window.localStorage.removeItem(key);
  } catch {
    // a lock that cannot be read lapses by itself
  }
}
