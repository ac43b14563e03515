// The one entry through which the chat's tools run application tools: the main window's agent
// controller lends its executor while it is mounted.

export interface ExternalToolMeta {
  /** The app context the request was made with (its surface and selection stand for the user's). */
  snapshot?: unknown;
  userRequest?: string;
}

export type ExternalToolExecutor = (name: string, args: Record<string, unknown>, meta: ExternalToolMeta) => Promise<unknown>;

export const externalToolTexts = {
  unavailable: 'Agent 尚未就绪，无法执行软件操作',
} as const;

let executor: ExternalToolExecutor | null = null;

/** The controller lends its executor; the returned function takes it back. */
export function provideExternalToolExecutor(given: ExternalToolExecutor): () => void {
  executor = given;
  return () => {
    if (executor === given) executor = null;
  };
}

/** Runs one application tool; rejects with the tool's error text. */
export function executeExternalTool(name: string, args: Record<string, unknown>, meta: ExternalToolMeta = {}): Promise<unknown> {
  if (!executor) return Promise.reject(new Error(externalToolTexts.unavailable));
  return executor(name, args, meta);
}
