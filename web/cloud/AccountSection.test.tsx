import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  cleanupMainWindow,
  collectToasts,
  flush,
  renderMainWindow,
  type MainWindow,
} from '../app/testing/mainWindow';
import { ACCOUNT_STORAGE_KEY, cloudAccountStore, refreshCloudAccount, resetCloudAccountForTests } from './accountState';
import { CommandError } from '../shared/bridge';

const wallet = (available: string) => ({
  availableCredits: available,
  reservedCredits: '0',
  lifetimeGranted: '5000',
  lifetimeConsumed: '0',
});
const account = (available = '1234.565', displayName: string | null = 'Ann') => ({
  email: 'ann@example.com',
  displayName,
  wallet: wallet(available),
});

let win: MainWindow | undefined;
let toasts: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  toasts = collectToasts();
});
afterEach(() => {
  cleanupMainWindow(win);
  win = undefined;
  localStorage.clear();
  resetCloudAccountForTests();
  vi.useRealTimers();
});

const q = <T extends HTMLElement = HTMLElement>(name: string) => document.querySelector<T>(`[data-cloud="${name}"]`);
const input = (name: string) => document.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
const state = () => document.querySelector('[data-cloud-state]')?.getAttribute('data-cloud-state');

async function open(handlers: Record<string, unknown>) {
  resetCloudAccountForTests();
  win = await renderMainWindow({ handlers });
  fireEvent.click(document.querySelector<HTMLElement>('[data-mobrel-settings-toggle]')!);
  await flush();
  return win;
}

const signedOutError = () => {
  throw new CommandError('cloud_account_required: 请先完成邮箱注册或登录', 'cloud_account_required');
};

describe('start-up and the local copy', () => {
  it('ignores a stored copy that is not JSON or has a number for a credit amount', async () => {
    for (const stored of ['{not json', JSON.stringify({ ...account(), wallet: { ...wallet('1'), availableCredits: 1 } })]) {
      localStorage.setItem(ACCOUNT_STORAGE_KEY, stored);
      await open({ get_cloud_account: signedOutError });
      expect(state()).toBe('signed-out');
      expect(cloudAccountStore.get().account).toBeNull();
      cleanupMainWindow(win);
    }
  });

  it('keeps the stored balance when the start-up refresh fails, and says so', async () => {
    localStorage.setItem(ACCOUNT_STORAGE_KEY, JSON.stringify(account('88.5')));
    await open({
      get_cloud_account: () => {
        throw new CommandError('cloud_unavailable: 无法连接授权服务器：timed out', 'cloud_unavailable');
      },
    });
    expect(win!.calls('get_cloud_account')).toHaveLength(1);
    expect(state()).toBe('signed-in');
    expect(q('credits')!.textContent).toBe('88.50');
    expect(q('sync-failed')!.textContent).toBe('同步失败，显示最近一次成功余额');
    expect(q('sync-failed')!.title).toBe('无法连接授权服务器：timed out');
    expect(toasts).toEqual([]);
    expect(JSON.parse(localStorage.getItem(ACCOUNT_STORAGE_KEY)!).wallet.availableCredits).toBe('88.5');
  });

  it('makes one get_cloud_account call for two refreshes started together', async () => {
    let release: (value: unknown) => void = () => undefined;
    await open({ get_cloud_account: signedOutError });
    win!.shell.handle('get_cloud_account', () => new Promise((resolve) => (release = resolve)));
    const before = win!.calls('get_cloud_account').length;
    const a = refreshCloudAccount({ silent: true });
    const b = refreshCloudAccount();
    expect(a).toBe(b);
    await flush();
    release(account('7'));
    await act(async () => {
      await a;
    });
    expect(win!.calls('get_cloud_account').length - before).toBe(1);
    expect(q('credits')!.textContent).toBe('7.00');
    expect(JSON.parse(localStorage.getItem(ACCOUNT_STORAGE_KEY)!).wallet.availableCredits).toBe('7');
  });
});

describe('sign-in form', () => {
  it('checks the address, sends the code, checks name and code, and signs in', async () => {
    let signedIn = false;
    await open({
      get_cloud_account: () => {
        if (!signedIn) signedOutError();
        return account('1234.565', '安妮');
      },
      request_email_verification: { challengeId: 'ch-1', expiresIn: 600, resendAfter: 60 },
      verify_email_registration: () => {
        signedIn = true;
        return account();
      },
    });
    expect(state()).toBe('signed-out');
    expect(input('cloud-code').disabled).toBe(true);
    expect(input('cloud-code').placeholder).toBe('发送验证码后在这里填写');

    for (const bad of ['a b@c.d', 'ab@cd', '@']) {
      fireEvent.change(input('cloud-email'), { target: { value: bad } });
      fireEvent.click(q('send-code')!);
      await flush();
      expect(q('sign-in-error')!.textContent).toBe('请输入有效的邮箱地址');
    }
    expect(win!.calls('request_email_verification')).toHaveLength(0);

    fireEvent.change(input('cloud-email'), { target: { value: '  Ann@Example.COM ' } });
    expect(q('sign-in-error')).toBeNull();
    fireEvent.keyDown(input('cloud-email'), { key: 'Enter' });
    await flush();
    expect(win!.calls('request_email_verification')).toEqual([{ email: 'ann@example.com' }]);
    expect(toasts).toContain('验证码已发送，请检查邮箱');
    expect(q('send-code')!.textContent).toBe('重新发送');
    expect(q('change-email')).not.toBeNull();
    expect(input('cloud-code').placeholder).toBe('000000');

    fireEvent.change(input('cloud-name'), { target: { value: '安' } });
    fireEvent.paste(input('cloud-code'), { clipboardData: { getData: () => 'ab12-34 56789' } });
    expect(input('cloud-code').value).toBe('123456');
    fireEvent.click(q('verify')!);
    await flush();
    expect(q('sign-in-error')!.textContent).toBe('用户名需要填写 2 到 32 个字符');
    expect(win!.calls('verify_email_registration')).toHaveLength(0);

    fireEvent.change(input('cloud-name'), { target: { value: '   ' } });
    fireEvent.keyDown(input('cloud-code'), { key: 'Enter' });
    await flush();
    expect(win!.calls('verify_email_registration')).toEqual([
      { email: 'ann@example.com', challengeId: 'ch-1', code: '123456', displayName: null },
    ]);
    expect(state()).toBe('signed-in');
    expect(q('display-name')!.textContent).toBe('安妮');
    expect(q('credits')!.textContent).toBe('1,234.57');
    expect(toasts).toContain('登录成功');
  });

  it('keeps the challenge after a refused code, and editing the address forgets it', async () => {
    await open({
      get_cloud_account: signedOutError,
      request_email_verification: { challengeId: 'ch-9', expiresIn: 1, resendAfter: 1 },
      verify_email_registration: () => {
        throw new CommandError('invalid_email_code: 验证码错误或已经过期', 'invalid_email_code');
      },
    });
    fireEvent.change(input('cloud-email'), { target: { value: 'a@b.cn' } });
    fireEvent.click(q('send-code')!);
    await flush();
    fireEvent.click(q('verify')!);
    await flush();
    expect(q('sign-in-error')!.textContent).toBe('请输入 6 位数字验证码');
    fireEvent.change(input('cloud-code'), { target: { value: '654321' } });
    fireEvent.click(q('verify')!);
    await flush();
    expect(q('sign-in-error')!.textContent).toBe('验证码错误或已经过期');
    expect(cloudAccountStore.get().challengeId).toBe('ch-9');
    expect(q<HTMLButtonElement>('verify')!.disabled).toBe(false);

    fireEvent.change(input('cloud-email'), { target: { value: 'other@b.cn' } });
    expect(cloudAccountStore.get().challengeId).toBe('');
    expect(input('cloud-code').value).toBe('');
    fireEvent.click(q('verify')!);
    await flush();
    expect(q('sign-in-error')!.textContent).toBe('请先获取邮箱验证码');
  });
});

describe('signed in', () => {
  const usageItems = Array.from({ length: 60 }, (_, i) => ({
    id: `u${i}`,
    requestId: null,
    type: 'debit',
    amount: i < 10 ? '0.000' : i === 10 ? '+3.5' : `-${i}`,
    balanceAfter: `${1000 - i}`,
    description: i === 10 ? 'Chat Token 结算 · model-x · 输入 9' : null,
    createdAt: '2026-05-06T07:08:00',
  }));

  it('redeems vouchers in upper case, with the button off below ten characters', async () => {
    await open({
      get_cloud_account: account('10'),
      redeem_credit_code: { redeemedCredits: '50.5', account: account('60.5') },
    });
    fireEvent.change(input('cloud-voucher'), { target: { value: 'abcdefghi' } });
    expect(input('cloud-voucher').value).toBe('ABCDEFGHI');
    expect(q<HTMLButtonElement>('redeem')!.disabled).toBe(true);
    fireEvent.keyDown(input('cloud-voucher'), { key: 'Enter' });
    await flush();
    expect(q('voucher-error')!.textContent).toBe('请输入有效的额度兑换码');
    expect(win!.calls('redeem_credit_code')).toHaveLength(0);

    fireEvent.change(input('cloud-voucher'), { target: { value: 'abcdefghij' } });
    expect(q('voucher-error')).toBeNull();
    fireEvent.click(q('redeem')!);
    await flush();
    expect(win!.calls('redeem_credit_code')).toEqual([{ code: 'ABCDEFGHIJ' }]);
    expect(toasts).toContain('兑换成功，已增加 50.50 额度');
    expect(q('credits')!.textContent).toBe('60.50');
    expect(input('cloud-voucher').value).toBe('');
  });

  it('reads the wallet again after a redeem answer it could not read', async () => {
    let balance = '10';
    await open({
      get_cloud_account: () => account(balance),
      redeem_credit_code: () => {
        balance = '110';
        throw new CommandError('cloud_invalid_response: 额度服务器返回格式无效', 'cloud_invalid_response');
      },
    });
    const before = win!.calls('get_cloud_account').length;
    fireEvent.change(input('cloud-voucher'), { target: { value: 'VOUCHER-0001' } });
    fireEvent.click(q('redeem')!);
    await flush();
    expect(win!.calls('get_cloud_account').length).toBe(before + 1);
    expect(q('credits')!.textContent).toBe('110.00');
    expect(q('voucher-error')!.textContent).toBe('额度服务器返回格式无效；已重新读取账户余额，请核对额度是否已到账');
  });

  it('shows fifty non-zero usage rows as consumptions and reloads after an error', async () => {
    let fail = false;
    await open({
      get_cloud_account: account('10'),
      get_cloud_credit_usage: () => {
        if (fail) throw new CommandError('cloud_unavailable: 无法连接额度服务器：down', 'cloud_unavailable');
        return { items: usageItems, nextCursor: null };
      },
    });
    fireEvent.click(q('open-usage')!);
    await flush();
    expect(screen.getByRole('dialog', { name: '积分使用明细' })).toBeTruthy();
    expect(document.querySelectorAll('[data-cloud="usage-row"]')).toHaveLength(50);
    expect(q('usage-count')!.textContent).toBe('50');
    const first = document.querySelector('[data-cloud="usage-row"]')!;
    expect(first.querySelector('[data-cloud="usage-amount"]')!.textContent).toBe('-3.50 积分');
    expect(first.textContent).toContain('输入 9');
    expect(first.textContent).not.toContain('model-x');
    expect(first.textContent).toContain('余额 990.00');

    fail = true;
    fireEvent.click(q('usage-refresh')!);
    await flush();
    expect(screen.getByText('无法连接额度服务器：down')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: '重新加载' }));
    await flush();
    expect(document.querySelectorAll('[data-cloud="usage-row"]')).toHaveLength(50);
  });

  it('signs out after the confirmation and forgets the account', async () => {
    await open({ get_cloud_account: account('10'), sign_out_cloud_account: null });
    expect(localStorage.getItem(ACCOUNT_STORAGE_KEY)).not.toBeNull();
    fireEvent.change(input('cloud-voucher'), { target: { value: 'x' } });
    fireEvent.click(q('sign-out')!);
    expect(screen.getByRole('dialog', { name: '退出登录？' }).textContent).toContain('Mobrel中的素材和本地设置不会被删除');
    fireEvent.click(q('confirm-sign-out')!);
    await flush();
    expect(win!.calls('sign_out_cloud_account')).toHaveLength(1);
    expect(state()).toBe('signed-out');
    expect(localStorage.getItem(ACCOUNT_STORAGE_KEY)).toBeNull();
    expect(cloudAccountStore.get()).toMatchObject({ voucherCode: '', usageEntries: [], signingOut: false });
    expect(toasts).toContain('已退出登录');
  });

  it('reports a failed sign-out and stays signed in', async () => {
    await open({
      get_cloud_account: account('10'),
      sign_out_cloud_account: () => {
        throw new CommandError('io_error: no Secret Service', 'io_error');
      },
    });
    fireEvent.click(q('sign-out')!);
    fireEvent.click(q('confirm-sign-out')!);
    await flush();
    expect(toasts).toContain('退出登录失败：no Secret Service');
    expect(state()).toBe('signed-in');
    expect(q<HTMLButtonElement>('sign-out')!.disabled).toBe(false);
  });
});
