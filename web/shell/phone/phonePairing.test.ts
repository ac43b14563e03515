import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { invoke } from '../../shared/bridge';
import { listen } from '../../shared/shell';
import { installFakeShell, type FakeShell } from '../../shared/shell/testing';
import { mobileItemKey, PageRepeatFilter, pairingLine, PhonePairing, PHONE_DISCONNECT_MS } from './phonePairing';

let shell: FakeShell;
let clock: number;
let toasts: string[];

function make(): PhonePairing {
  return new PhonePairing({
    invoke: invoke as never,
    listen: listen as never,
    toast: (m) => toasts.push(m),
    now: () => clock,
  });
}

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  clock = 1_000_000;
  toasts = [];
  shell = installFakeShell({ label: 'main' });
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
});

describe('start-up and the ready event', () => {
  it('asks for both addresses once, however many users attach', async () => {
    shell.handle('get_local_ip', '192.0.2.10').handle('get_mobile_pair_url', 'http://192.0.2.10:1420/pair?token=t');
    const pairing = make();
    const a = pairing.attach();
    const b = pairing.attach();
    await settle();
    expect(shell.callsTo('get_local_ip')).toHaveLength(1);
    expect(shell.callsTo('get_mobile_pair_url')).toHaveLength(1);
    expect(pairing.store.get()).toMatchObject({ localAddress: '192.0.2.10', pairUrl: 'http://192.0.2.10:1420/pair?token=t' });
    // A later ready event with another port replaces it; an empty one or another type changes nothing.
    shell.fire('mobile-server-ready', 'http://192.0.2.10:17890/pair?token=t');
    expect(pairing.store.get().pairUrl).toBe('http://192.0.2.10:17890/pair?token=t');
    shell.fire('mobile-server-ready', '');
    shell.fire('mobile-server-ready', null);
    shell.fire('mobile-server-ready', 42);
    expect(pairing.store.get().pairUrl).toBe('http://192.0.2.10:17890/pair?token=t');
    a();
    a();  // twice: still one user left
    shell.fire('mobile-server-ready', 'http://x/pair?token=1');
    expect(pairing.store.get().pairUrl).toBe('http://x/pair?token=1');
    b();
    await settle();
    shell.fire('mobile-server-ready', 'http://y/pair?token=2');
    expect(pairing.store.get().pairUrl).toBe('http://x/pair?token=1');  // nobody listens any more
  });

  it('failed look-ups leave the texts empty', async () => {
    shell.reject('get_local_ip', "The Local IP Address wasn't available in the network interfaces list/table");
    shell.reject('get_mobile_pair_url', 'no');
    const pairing = make();
    pairing.attach();
    await settle();
    expect(pairing.store.get()).toMatchObject({ localAddress: '', pairUrl: '' });
    expect(pairingLine(pairing.store.get())).toBe('正在获取本机 IP...');
  });

  it.each([
    [{ localAddress: '', pairUrl: '' }, '正在获取本机 IP...'],
    [{ localAddress: '192.0.2.1', pairUrl: '' }, '正在启动手机连接服务：192.0.2.1'],
    [{ localAddress: '192.0.2.1', pairUrl: 'http://u' }, '手机与电脑同一网络下扫码访问：http://u'],
    [{ localAddress: '', pairUrl: 'http://u' }, '手机与电脑同一网络下扫码访问：http://u'],
  ])('the line under the code for %o', (state, line) => {
    expect(pairingLine(state)).toBe(line);
  });
});

describe('the connected state', () => {
  it('a connection shows its toast once, lasts 30 s after the last sign, then shows it again', async () => {
    shell.handle('get_local_ip', '').handle('get_mobile_pair_url', '');
    const pairing = make();
    pairing.attach();
    await settle();
    shell.fire('mobile-connected', null);
    expect(toasts).toEqual(['📱 手机连接成功！']);
    expect(pairing.store.get().connected).toBe(true);
    await settle(20_000);
    shell.fire('mobile-connected', null);  // restarts the timer, no toast while connected
    expect(toasts).toHaveLength(1);
    await settle(PHONE_DISCONNECT_MS - 1);
    expect(pairing.store.get().connected).toBe(true);
    await settle(1);
    expect(pairing.store.get().connected).toBe(false);
    // The next item tells of the phone again, with its own words.
    expect(pairing.acceptItem({ mobileSignature: 's1' })).toBe(true);
    expect(toasts).toEqual(['📱 手机连接成功！', '📱 手机已连接']);
    expect(pairing.store.get().connected).toBe(true);
    await settle(PHONE_DISCONNECT_MS);
    expect(pairing.store.get().connected).toBe(false);
    shell.fire('mobile-connected', null);
    expect(toasts).toEqual(['📱 手机连接成功！', '📱 手机已连接', '📱 手机连接成功！']);
  });

  it('a dropped repeat is no sign of the phone', () => {
    const pairing = make();
    expect(pairing.acceptItem({ mobileSignature: 'x' })).toBe(true);
    clock += 1000;
    expect(pairing.acceptItem({ mobileSignature: 'x' })).toBe(false);
    expect(toasts).toEqual(['📱 手机已连接']);
  });
});

describe('the page repeat filter', () => {
  it('the same signature 1 s apart gives one item, 3 s apart two', () => {
    const filter = new PageRepeatFilter();
    let now = 0;
    expect(filter.passes('sig', now)).toBe(true);
    now += 1000;
    expect(filter.passes('sig', now)).toBe(false);
    now += 3000;
    expect(filter.passes('sig', now)).toBe(true);
    // A burst, each within 2.5 s of the one before: only the first.
    const results = [];
    for (let i = 0; i < 6; i += 1, now += 2000) results.push(filter.passes('burst', now));
    expect(results).toEqual([true, false, false, false, false, false]);
    expect(filter.passes('   ', now)).toBe(true);
    expect(filter.passes('   ', now)).toBe(true);  // a blank key always passes
  });

  it('keys: the signature when it is a text, else the fields joined', () => {
    expect(mobileItemKey({ mobileSignature: 'mobile-text:1:a', type: 'text' })).toBe('mobile-text:1:a');
    expect(mobileItemKey({ mobileSignature: 5, type: 'image', name: 'n', path: '/p', content: 'c' })).toBe('image\nn\n/p\n\nc');
    expect(mobileItemKey({})).toBe('\n\n\n\n');
    const pairing = make();
    expect(pairing.acceptItem({ type: 'text', content: 'a' })).toBe(true);
    expect(pairing.acceptItem({ type: 'text', content: 'a' })).toBe(false);
    expect(pairing.acceptItem({})).toBe(true);
    expect(pairing.acceptItem({})).toBe(true);
  });
});
