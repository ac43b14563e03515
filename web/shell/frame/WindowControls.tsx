// Minimise, maximise and close for the workbench window outside macOS.
import { invokeQuietly } from '../../shared/bridge';
import { CloseIcon, MaximizeIcon, MinimizeIcon, PinIcon } from '../../shared/icons';
import { getCurrentWindow } from '../../shared/shell';
import { showToast } from '../../shared/toast';
import { frameTexts } from '../strings';
import type { MobrelFrame } from './types';

export function WindowControls({ frame }: { frame: MobrelFrame }) {
  const { canvasMode } = frame;
  const closeLabel = canvasMode ? frameTexts.closeCanvas : frameTexts.closeMobrel;
  const close = () => {
    if (frame.platform === 'macos') {
      void getCurrentWindow().close().catch(() => undefined);
    } else if (canvasMode) {
      frame.setCanvasMode(false);
    } else {
      frame.closeMobrel();
      void invokeQuietly('toggle_pin', { pinned: false });
    }
  };
  return (
    <div
      className="mobrel-window-controls"
      role="group"
      data-no-drag=""
      title={canvasMode ? frameTexts.canvasControlsTitle : frameTexts.mobrelControlsTitle}
    >
      <button
        type="button"
        className="mobrel-icon-button"
        title={frameTexts.minimize}
        aria-label={frameTexts.minimize}
        onClick={() => getCurrentWindow().minimize().catch(() => showToast(frameTexts.minimizeFailed))}
      >
        <MinimizeIcon />
      </button>
      <button
        type="button"
        className="mobrel-icon-button"
        title={frameTexts.maximize}
        aria-label={frameTexts.maximize}
        onClick={() =>
          getCurrentWindow().toggleMaximize().catch(() => showToast(frameTexts.maximizeFailed))
        }
      >
        <MaximizeIcon />
      </button>
      <button
        type="button"
        className="mobrel-icon-button mobrel-icon-button--close"
        title={closeLabel}
        aria-label={closeLabel}
        onClick={close}
      >
        <CloseIcon />
      </button>
    </div>
  );
}

export function PinButton({ frame }: { frame: MobrelFrame }) {
  const title = frame.pinned ? frameTexts.unpinTitle : frameTexts.pinTitle;
  return (
    <button
      type="button"
      className="mobrel-icon-button mobrel-pin"
      data-pinned={frame.pinned ? 'true' : 'false'}
      aria-pressed={frame.pinned}
      title={title}
      aria-label={title}
      onClick={frame.togglePin}
    >
      <PinIcon />
    </button>
  );
}
