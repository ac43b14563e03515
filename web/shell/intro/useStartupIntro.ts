// The start-up sequence of the main window: the intro card slides the mobrel out, pins it and
// holds a native close lock for as long as it shows; a launch right after an install skips it.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

import { invoke, invokeQuietly } from '../../shared/bridge';
import { readText, writeText } from '../../shared/storage';
import type { MobrelFrame } from '../frame/types';
import type { IntroFlags, RetractRules } from '../retract/retractRules';
import { introTexts } from './strings';

export const INTRO_DURATION_MS = 15000;
/** The intro's duration and one second more. */
export const STARTUP_CLOSE_LOCK_MS = 16000;
export const DISCLAIMER_KEY = 'mobrel_cloudflared_disclaimer_accepted';

declare global {
  interface Window {
    /** The intro has ended (or was skipped) in this page; gone after every load. */
    __mobrelLaunchIntroDone?: boolean;
  }
}

export function introDone(): boolean {
  return typeof window !== 'undefined' && window.__mobrelLaunchIntroDone === true;
}

function markIntroDone(): void {
  window.__mobrelLaunchIntroDone = true;
}

/** The intro will show in a window with this label. */
export function introWillShow(label: string): boolean {
  return label !== 'edge' && !introDone();
}

export function disclaimerAccepted(): boolean {
  return readText(DISCLAIMER_KEY) === 'true';
}

export function acceptDisclaimer(): void {
  writeText(DISCLAIMER_KEY, 'true');
}

export interface IntroOptions {
  frame: MobrelFrame;
  intro: IntroFlags;
  rules: RetractRules;
  /** The update log holds the mobrel out the same way. */
  updateLogOpen: boolean;
}

export interface StartupIntro {
  introActive: boolean;
  endIntro(userTriggered: boolean, accepting: boolean): void;
}

export function useStartupIntro({ frame, intro, rules, updateLogOpen }: IntroOptions): StartupIntro {
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const [introActive, setIntroActive] = useState(intro.active);
  const [mirror, setMirror] = useState(false);

  // The frame counts the intro and its mirror among its gates and in its show condition.
  const owner = useRef({});
  const { setHold } = frame;
  const held = introActive || mirror;
  useLayoutEffect(() => {
    setHold('intro', owner.current, held);
  }, [setHold, held]);
  useLayoutEffect(() => () => setHold('intro', owner.current, false), [setHold]);

  const endIntro = useCallback(
    (userTriggered: boolean, accepting: boolean) => {
      if (!intro.active && !intro.mirror) return;
      if (accepting) acceptDisclaimer();
      else if (!disclaimerAccepted()) writeText(DISCLAIMER_KEY, 'false');
      markIntroDone();
      const f = frameRef.current;
      const fl = f.flags.current;
      fl.holdOpen = true;
      intro.active = false;
      intro.mirror = false;
      void invokeQuietly('set_startup_close_lock', { ms: 0 });
      f.setPinned(false);
      void invokeQuietly('toggle_pin', { pinned: false });
      flushSync(() => {
        setIntroActive(false);
        setMirror(false);
        f.setPinned(false);
        f.openMobrel();
        f.setSlideState('open');
      });
      void invokeQuietly('set_topmost', { topmost: true });
      if (userTriggered) fl.pointerInside = true;
    },
    [intro],
  );
  const endIntroRef = useRef(endIntro);
  endIntroRef.current = endIntro;

  // Out and topmost while the intro, its mirror or the update log shows.
  const forced = held || updateLogOpen;
  useLayoutEffect(() => {
    if (!forced) return;
    const f = frameRef.current;
    if (f.snipPhase !== 'idle') return;
    rules.cancelRetractTimer();
    f.openMobrel();
    if (f.slideState !== 'open') f.setSlideState('pre_open');
    void invokeQuietly('open_mobrel', { width: f.width, height: f.height, mode: f.flags.current.triggerMode });
    void invokeQuietly('set_topmost', { topmost: true });
    let second: number | undefined;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        second = undefined;
        frameRef.current.setSlideState('open');
      });
    });
    return () => {
      cancelAnimationFrame(first);
      if (second !== undefined) cancelAnimationFrame(second);
    };
  }, [forced, rules]);

  // The card's own hold: pinned, the native close lock, and the countdown.
  useLayoutEffect(() => {
    if (!introActive) {
      intro.mirror = false;
      setMirror(false);
      return;
    }
    const f = frameRef.current;
    const fl = f.flags.current;
    fl.holdOpen = true;
    fl.pointerInside = false;
    intro.mirror = true;
    setMirror(true);
    void invokeQuietly('set_startup_close_lock', { ms: STARTUP_CLOSE_LOCK_MS });
    f.setPinned(true);
    void invokeQuietly('toggle_pin', { pinned: true });
    const timer = setTimeout(() => endIntroRef.current(false, true), INTRO_DURATION_MS);
    return () => clearTimeout(timer);
  }, [introActive, intro]);

  // Right after an install or update the native side opens the mobrel once, without the card.
  useEffect(() => {
    let alive = true;
    const f = frameRef.current;
    invoke('consume_post_install_launch', {
      width: f.width,
      height: f.height,
      mode: f.flags.current.triggerMode,
    }).then(
      (launched) => {
        if (launched !== true || !alive) return;
        markIntroDone();
        const now = frameRef.current;
        const fl = now.flags.current;
        fl.holdOpen = true;
        fl.pointerInside = false;
        intro.active = false;
        intro.mirror = false;
        fl.pinned = false;
        flushSync(() => {
          setIntroActive(false);
          setMirror(false);
          now.setPinned(false);
          now.openMobrel();
          now.setSlideState('open');
        });
        void invokeQuietly('toggle_pin', { pinned: false });
      },
      (error: unknown) => console.warn(introTexts.postInstallFailedLog, error),
    );
    return () => {
      alive = false;
    };
  }, [intro]);

  return { introActive, endIntro };
}
