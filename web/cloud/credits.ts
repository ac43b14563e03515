// Credit amounts and the other display rules of the account panel. Amounts are decimal texts and
// are formatted with exact integer arithmetic, never through floating point.
import { errorMessage } from '../shared/bridge';
import { cloudTexts as t } from './strings';

export interface CloudWalletSummary {
  availableCredits: string;
  reservedCredits: string;
  lifetimeGranted: string;
  lifetimeConsumed: string;
}

export interface CloudAccountSummary {
  email: string | null;
  displayName: string | null;
  wallet: CloudWalletSummary;
}

export interface CloudCreditUsageEntry {
  id: string;
  requestId: string | null;
  type: string;
  amount: string;
  balanceAfter: string;
  description: string | null;
  createdAt: string;
}

const DECIMAL = /^([+-]?)(\d+)(?:\.(\d+))?$/;

function groupThousands(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/** "1234.565" -> "1,234.57": two decimals, half up on the magnitude, thousands grouped. */
export function formatCredits(value: string | null | undefined): string {
  const text = (value ?? '').trim() || '0';
  const match = DECIMAL.exec(text);
  if (!match) return text;
  const [, sign, whole, fraction = ''] = match;
  const three = (fraction + '000').slice(0, 3);
  let hundredths = BigInt(whole) * 100n + BigInt(three.slice(0, 2));
  if (three[2] >= '5') hundredths += 1n;
  const integer = (hundredths / 100n).toString();
  const cents = (hundredths % 100n).toString().padStart(2, '0');
  const negative = sign === '-' && hundredths !== 0n;
  return `${negative ? '-' : ''}${groupThousands(integer)}.${cents}`;
}

/** Every usage entry reads as a consumption: "-" and the amount without its sign. */
export function formatConsumed(amount: string | null | undefined): string {
  const unsigned = (amount ?? '').trim().replace(/^[+-]/, '') || '0';
  return `-${formatCredits(unsigned)}`;
}

/** An error as the panel shows it: without its leading code. */
export function displayError(error: unknown): string {
  const text = error === undefined || error === null ? '' : errorMessage(error, { withoutCode: true }).trim();
  return text || t.fallbackError;
}

// One formatter for every row: `toLocaleString` makes an ICU formatter per call, memory outside
// the script heap that the web process keeps.
const usageTime = new Intl.DateTimeFormat('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });

export function formatUsageTime(createdAt: string): string {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return createdAt;
  return usageTime.format(date);
}

export function usageDescription(description: string | null | undefined): { title: string; chips: string[] } {
  const text = (description ?? '').trim() || t.usageDefaultTitle;
  const parts = text.split(/\s*·\s*/).filter((part) => part !== '');
  if (parts[0] === 'Chat Token 结算' && parts.length >= 2) return { title: parts[0], chips: parts.slice(2) };
  return { title: text, chips: [] };
}

const ZERO = /^[+-]?0+(?:\.0+)?$/;

export function visibleUsage(entries: readonly CloudCreditUsageEntry[]): CloudCreditUsageEntry[] {
  return entries.filter((entry) => !ZERO.test((entry.amount ?? '').trim())).slice(0, 50);
}

export function isValidSignInEmail(email: string): boolean {
  return /^\S+@\S+\.\S+$/.test(email);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The test that guards the local copy, both ways. */
export function isAccountSummary(value: unknown): value is CloudAccountSummary {
  if (!isRecord(value) || !isRecord(value.wallet)) return false;
  const w = value.wallet;
  return (['availableCredits', 'reservedCredits', 'lifetimeGranted', 'lifetimeConsumed'] as const).every(
    (key) => typeof w[key] === 'string',
  );
}

export function codePoints(text: string): number {
  return Array.from(text).length;
}
