// The daily update prompt in the main window's header: a small round button shown once a day
// while updates are supported; it starts the same check as the about panel.
import type { SVGProps } from 'react';

import { updateTexts, useAppUpdateChecker } from './updateChecker';

type IconProps = SVGProps<SVGSVGElement>;

const ArrowUpIcon = (p: IconProps) => (
  <svg viewBox="0 0 24 24" width={14} height={14} fill="none" stroke="currentColor" strokeWidth={2} {...p}>
    <path d="M12 19V5M5 12l7-7 7 7" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);

const SpinnerIcon = (p: IconProps) => (
  <svg viewBox="0 0 24 24" width={14} height={14} fill="none" stroke="currentColor" strokeWidth={2} {...p}>
    <path d="M12 3a9 9 0 1 0 9 9" strokeLinecap="round" />
  </svg>
);

export function AppUpdatePromptButton() {
  const updater = useAppUpdateChecker();
  if (!updater.showAppUpdatePromptArrow) return null;
  const busy = updater.isCheckingAppUpdate;
  const title = busy ? updateTexts.promptChecking : updateTexts.promptTitle;
  return (
    <button
      type="button"
      className="mobrel-icon-button q-update-prompt"
      data-app-update-prompt=""
      title={title}
      aria-label={title}
      disabled={busy}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => updater.handleAppUpdatePromptClick(e)}
    >
      {busy ? <SpinnerIcon className="q-spin" /> : <ArrowUpIcon />}
    </button>
  );
}
