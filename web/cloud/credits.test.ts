import { describe, expect, it } from 'vitest';
import { CommandError } from '../shared/bridge';

import {
  displayError,
  formatConsumed,
  formatCredits,
  formatUsageTime,
  isAccountSummary,
  isValidSignInEmail,
  usageDescription,
  visibleUsage,
  type CloudCreditUsageEntry,
} from './credits';

describe('formatCredits', () => {
  it.each([
    ['1234.565', '1,234.57'],
    ['12', '12.00'],
    ['-1.005', '-1.01'],
    ['-0.004', '0.00'],
    ['0.0049', '0.00'],
    ['  +7.1 ', '7.10'],
    ['', '0.00'],
    ['1234567890123456789012.995', '1,234,567,890,123,456,789,013.00'],
    ['0.999', '1.00'],
    ['100', '100.00'],
    ['1000', '1,000.00'],
    ['abc', 'abc'],
    ['1.', '1.'],
    ['1e3', '1e3'],
    [' .5 ', '.5'],
  ])('%s shows as %s', (input, shown) => {
    expect(formatCredits(input)).toBe(shown);
  });

  it('an absent amount reads as zero', () => {
    expect(formatCredits(undefined)).toBe('0.00');
    expect(formatCredits(null)).toBe('0.00');
  });
});

describe('display rules', () => {
  it('every usage amount reads as a consumption', () => {
    expect(formatConsumed('+3.5')).toBe('-3.50');
    expect(formatConsumed('-3.5')).toBe('-3.50');
    expect(formatConsumed(' ')).toBe('-0.00');
  });

  it.each([
    [new CommandError('invalid_code: 兑换码格式不正确', 'invalid_code'), '兑换码格式不正确'],
    [new CommandError('cloud_unavailable:   无法连接', 'cloud_unavailable'), '无法连接'],
    [new CommandError('rate_limit_exceeded: ', 'rate_limit_exceeded'), '授权操作失败'],
    // Only the failure's own code goes: a text that merely reads like one is shown whole.
    ['invalid_code: 兑换码格式不正确', 'invalid_code: 兑换码格式不正确'],
    ['no code here', 'no code here'],
    ['', '授权操作失败'],
  ])('error %o shows as %j', (error, shown) => {
    expect(displayError(error)).toBe(shown);
  });

  it('splits Chat Token descriptions into a title and chips, leaving out the model', () => {
    expect(usageDescription('Chat Token 结算 · gpt-x · 输入 12 · 输出 30')).toEqual({
      title: 'Chat Token 结算',
      chips: ['输入 12', '输出 30'],
    });
    expect(usageDescription('  图片生成 · 2K  ')).toEqual({ title: '图片生成 · 2K', chips: [] });
    expect(usageDescription(null)).toEqual({ title: 'AI 积分结算', chips: [] });
    expect(usageDescription('   ')).toEqual({ title: 'AI 积分结算', chips: [] });
  });

  it('hides zero amounts and keeps fifty rows in the order received', () => {
    const entries: CloudCreditUsageEntry[] = Array.from({ length: 60 }, (_, i) => ({
      id: `u${i}`,
      requestId: null,
      type: 'debit',
      amount: i % 6 === 0 ? ['0.000', '-0', '+00.0', ' 0 ', '0', '-0.00'][(i / 6) % 6] : `-${i}`,
      balanceAfter: '1',
      description: null,
      createdAt: 'x',
    }));
    const shown = visibleUsage(entries);
    expect(shown).toHaveLength(50);
    expect(shown[0].id).toBe('u1');
    expect(shown.some((e) => e.id === 'u6')).toBe(false);
  });

  it('shows times as month, day, hour and minute, and unparsable texts unchanged', () => {
    const shown = formatUsageTime('2026-03-04T05:06:00');
    expect(shown).toMatch(/03.04.*05:06/);
    expect(formatUsageTime('yesterday')).toBe('yesterday');
  });

  it('checks sign-in addresses and stored account copies', () => {
    expect(isValidSignInEmail('a@b.c')).toBe(true);
    expect(isValidSignInEmail('a b@c.d')).toBe(false);
    expect(isValidSignInEmail('a@bc')).toBe(false);
    const wallet = { availableCredits: '1', reservedCredits: '0', lifetimeGranted: '1', lifetimeConsumed: '0' };
    expect(isAccountSummary({ email: null, displayName: null, wallet })).toBe(true);
    expect(isAccountSummary({ wallet: { ...wallet, availableCredits: 1 } })).toBe(false);
    expect(isAccountSummary({ wallet: null })).toBe(false);
    expect(isAccountSummary('x')).toBe(false);
  });
});
