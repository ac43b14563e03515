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
