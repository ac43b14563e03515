import { act, fireEvent, screen } from '@testing-library/react';
import { create } from 'qrcode';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { cleanupMainWindow, flush, renderMainWindow, type MainWindow } from '../../app/testing/mainWindow';
import { getPanels, setPanels } from '../panels';
import { QR_SIZE_PX } from './MobilePairingDialog';
import { phonePairing } from './phonePairing';
import { qrModules } from './QrCode';

let win: MainWindow | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanupMainWindow(win);
  win = undefined;
  vi.useRealTimers();
});

const qr = () => document.querySelector<SVGSVGElement>('[data-phone-qr] svg')!;
const line = () => document.querySelector('[data-phone-line]')!.textContent;

describe('the pairing dialog', () => {
  it('shows the placeholder code until the address is known, then the pair address', async () => {
    let answer: (v: string) => void = () => undefined;
    win = await renderMainWindow({
      handlers: {
        get_local_ip: '192.0.2.10',
        get_mobile_pair_url: () => new Promise<string>((resolve) => (answer = resolve)),
      },
    });
    act(() => setPanels({ pairingOpen: true }));
    expect(screen.getByRole('dialog', { name: '手机配对' })).toBeTruthy();
    expect(qr().dataset.qrText).toBe('quillory');
    expect(qr().getAttribute('width')).toBe(String(QR_SIZE_PX));
    await flush();
    expect(line()).toBe('正在启动手机连接服务：192.0.2.10');
    const url = 'http://192.0.2.10:1420/pair?token=0123456789abcdef0123456789abcdef';
    await act(async () => answer(url));
    expect(line()).toBe(`手机与电脑同一网络下扫码访问：${url}`);
    expect(qr().dataset.qrText).toBe(url);
    // The drawing is the code's own matrix: one square per dark module, on white.
    const code = create(url, { errorCorrectionLevel: 'M' });
    expect(Number(qr().dataset.qrModules)).toBe(code.modules.size);
    const squares = qr().querySelector('path')!.getAttribute('d')!.match(/M/g)!.length;
    expect(squares).toBe(qrModules(url)!.dark.length);
    expect(squares).toBe([...code.modules.data].filter(Boolean).length);
    expect(qr().querySelector('rect')!.getAttribute('fill')).toBe('#ffffff');
    // A ready event with another port moves the code along.
    act(() => win!.shell.fire('mobile-server-ready', url.replace('1420', '17890')));
    expect(qr().dataset.qrText).toContain(':17890/');
  });

  it('a press on the backdrop closes it, one inside the box does not; so does the close button', async () => {
    win = await renderMainWindow();
    const open = () => act(() => setPanels({ pairingOpen: true }));
    const shown = () => screen.queryByRole('dialog', { name: '手机配对' }) !== null;
    open();
    fireEvent.pointerDown(qr());
    fireEvent.pointerDown(screen.getByRole('dialog', { name: '手机配对' }));
    expect(shown()).toBe(true);
    fireEvent.pointerDown(document.querySelector('.q-help--pairing')!);
    expect(shown()).toBe(false);
    open();
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(shown()).toBe(false);
    // It closes with the mobrel, and on the rescue event.
    open();
    act(() => win!.frame().openMobrel());
    await flush(16);
    act(() => win!.frame().closeMobrel());
    expect(shown()).toBe(false);
    open();
    act(() => win!.shell.fire('force-rescue', null));
    await flush();
    expect(shown()).toBe(false);
  });
});

describe('the connection dot', () => {
  it('amber with the pairing hint, green while connected; a click opens the dialog and closes the settings', async () => {
    win = await renderMainWindow({ handlers: { get_local_ip: '', get_mobile_pair_url: '' } });
    const dot = () => document.querySelector<HTMLElement>('[data-phone-dot]')!;
    expect(dot().dataset.phoneDot).toBe('disconnected');
    expect(dot().title).toBe('手机未连接 (点此扫码配对)');
    act(() => win!.shell.fire('mobile-connected', null));
    expect(dot().dataset.phoneDot).toBe('connected');
    expect(dot().title).toBe('手机已连接');
    await flush(30_000);
    expect(dot().dataset.phoneDot).toBe('disconnected');
    act(() => setPanels({ settingsOpen: true }));
    fireEvent.click(dot());
    expect(getPanels()).toMatchObject({ settingsOpen: false, pairingOpen: true });
    expect(phonePairing().store.get().connected).toBe(false);
  });
});
