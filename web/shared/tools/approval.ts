// Risk levels of tool calls and the one approval rule that chat and the agent both apply: which
// calls wait for the user's confirmation, given the call's level, the user's words and the mode.

/** From lowest to highest. */
export const RISK_LEVELS = ['read', 'safe_write', 'external_network', 'costly', 'destructive', 'system_process'] as const;
export type RiskLevel = (typeof RISK_LEVELS)[number];

export type ApprovalMode = 'ask' | 'auto';

export interface ApprovalDecision {
  riskLevel: RiskLevel;
  requiresConfirmation: boolean;
  /** "risk:<level>" first, then the rules that ask for confirmation. */
  reasons: string[];
}

/** The highest of the levels ("read" for none): the level of a plan of calls. */
export function highestRisk(levels: Iterable<RiskLevel>): RiskLevel {
  let top = 0;
  for (const level of levels) top = Math.max(top, RISK_LEVELS.indexOf(level));
  return RISK_LEVELS[top];
}

const DIRECT_RUN_WORDS = ['直接生成', '直接出', '直接跑', '直接执行', '马上生成', '立刻生成', 'auto run'];
const DIRECT_RUN_PATTERNS: readonly RegExp[] = [
  /生成|出图|渲染|运行|执行|run|generate/i,
  /(?:我要|我想|帮我|请|给我).{0,12}(?:设计|做)(?:一个|一款|个|款)/i,
  /(?:设计|做)(?:一个|一款|个|款).{0,24}(?:产品|设备|家具|家电|工具|玩具|包装)/i,
];

/** Whether the user's words ask to generate or run now (a costly call then needs no confirmation). */
export function isDirectRunRequest(userText: string): boolean {
  const text = userText.toLowerCase().replace(/\s+/g, ' ');
  return DIRECT_RUN_WORDS.some((w) => text.includes(w)) || DIRECT_RUN_PATTERNS.some((re) => re.test(userText));
}

/**
 * Whether a call of this level waits for the user. `alwaysConfirm` marks the tools that wait
 * whatever their level (replaying the interface, applying a previewed plan).
 */
export function decideApprovalFor(
  riskLevel: RiskLevel,
  alwaysConfirm: boolean,
  options: { userText: string; approvalMode: ApprovalMode },
): ApprovalDecision {
  const reasons = [`risk:${riskLevel}`];
  const always = riskLevel === 'destructive' || riskLevel === 'system_process' || alwaysConfirm;
  const costlyUnasked = riskLevel === 'costly' && !isDirectRunRequest(options.userText);
  if (always) reasons.push('always-confirm');
  if (costlyUnasked) reasons.push('costly-without-direct-run-request');
  const requiresConfirmation =
    riskLevel !== 'read' && (always || costlyUnasked || (riskLevel === 'external_network' && options.approvalMode !== 'auto'));
  return { riskLevel, requiresConfirmation, reasons };
}
