// The road from a generator node's prompt-optimise button to the agent: the main window's agent
// controller lends its optimiser while it is mounted (the canvas never imports the agent host).

export type PromptKind = 'video' | 'image';
export type PromptOptimizer = (text: string, kind: PromptKind) => Promise<string>;

let lent: PromptOptimizer | null = null;

/** The controller lends its optimiser; the returned function takes it back. */
export function providePromptOptimizer(given: PromptOptimizer): () => void {
  lent = given;
  return () => {
    if (lent === given) lent = null;
  };
}

/** The lent optimiser, or null while no agent is mounted. */
export function promptOptimizer(): PromptOptimizer | null {
  return lent;
}
