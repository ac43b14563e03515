// Local storage that never throws: a refused or full storage only loses the remembered value.

function local(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export function readText(key: string): string | null {
  try {
    return local()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    local()?.setItem(key, value);
  } catch {
    // see above
  }
}

export function removeKey(key: string): void {
  try {
    local()?.removeItem(key);
  } catch {
    // see above
  }
}

/** The parsed JSON value under `key`, or undefined when missing or unreadable. */
export function readJson(key: string): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown): void {
  writeText(key, JSON.stringify(value));
}

export function removeSessionKey(key: string): void {
  try {
    window.sessionStorage.removeItem(key);
  } catch {
    // see above
  }
}
