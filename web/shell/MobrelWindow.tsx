// The main window's page: the mobrel panel (or workbench window) and the regions inside it.
import type { CSSProperties, ReactNode } from 'react';

import { getCurrentWindow } from '../shared/shell';
import { ToastHost } from '../shared/toast';
import { FrameContext } from './frame/FrameContext';
import { headerTitle } from './frame/headerTitle';
import { ResizeHandles } from './frame/ResizeHandles';
import { useMobrelFrame } from './frame/useMobrelFrame';
import { PinButton, WindowControls } from './frame/WindowControls';

export interface MobrelSlots {
  /** The folder rail, rendered as the shell's first column (`data-mobrel-sidebar`). */
  sidebar: ReactNode;
  /** Buttons in the header between the title and the pin (search, settings toggle ...). */
  headerTools: ReactNode;
  /** The settings panel that drops over the content. */
  settingsPanel: ReactNode;
  /** The library view, or the canvas workbench in canvas mode. */
  content: ReactNode;
  /** Dialogs and overlays above the shell. */
  overlays: ReactNode;
}

const PLATFORM_ATTRIBUTES = new Set(['macos', 'windows', 'linux']);

export interface MobrelWindowProps {
  /** What fills the regions; the page's composition gives them, a region left out stays empty. */
  slots?: Partial<MobrelSlots>;
  /** Defaults to the calling window's label. */
  label?: string;
}

export function MobrelWindow({ slots, label = getCurrentWindow().label }: MobrelWindowProps) {
  const frame = useMobrelFrame({ label });
  const regions: Partial<MobrelSlots> = slots ?? {};
  const { slideState, showCondition, holds } = frame;

  const takesPointer =
    showCondition && (holds.intro || (slideState !== 'closed' && slideState !== 'closing'));
  const shellStyle: CSSProperties = {
    pointerEvents: takesPointer ? 'auto' : 'none',
    opacity: holds.inWindowSelection ? 0 : undefined,
  };
  const title = headerTitle(frame.canvasMode, frame.folderView.folders, frame.folderView.folderId);
  const showWindowControls = frame.workbenchActive && !frame.isMacMainWindow;

  return (
    <FrameContext.Provider value={frame}>
      <div
        className={`mobrel-theme mobrel-root${frame.theme === 'dark' ? ' dark' : ''}`}
        data-mobrel-theme="true"
        data-platform={PLATFORM_ATTRIBUTES.has(frame.platform) ? frame.platform : undefined}
        data-workbench={frame.workbenchActive ? 'true' : 'false'}
      >
        <div
          className="mobrel-shell"
          data-mobrel-shell=""
          data-slide-state={slideState}
          data-in-place={frame.isMacMainWindow ? 'true' : undefined}
          data-fast-open={frame.fastOpen ? 'true' : 'false'}
          data-resizing={frame.resizeActive ? 'true' : 'false'}
          style={shellStyle}
          onPointerEnter={frame.onShellPointerEnter}
          onPointerLeave={() => {
            frame.flags.current.pointerInside = false;
          }}
        >
          {frame.resizeHandlesShown && <ResizeHandles onBegin={frame.beginResize} />}
          {regions.sidebar}
          <main className="mobrel-main">
            <header
              className="mobrel-header"
              data-mobrel-header=""
              data-window-moving={frame.windowMoving ? 'true' : 'false'}
              onPointerDown={frame.onHeaderPointerDown}
            >
              <h1 className="mobrel-title" title={title}>
                {title}
              </h1>
              <div className="mobrel-header-tools">{regions.headerTools}</div>
              {!frame.workbenchActive && <PinButton frame={frame} />}
              {showWindowControls && <WindowControls frame={frame} />}
            </header>
            <div className="mobrel-settings-slot" data-mobrel-settings-panel="">
              {regions.settingsPanel}
            </div>
            <div className="mobrel-content" data-mobrel-content="">
              {regions.content}
            </div>
          </main>
        </div>
        {regions.overlays}
        <ToastHost />
      </div>
    </FrameContext.Provider>
  );
}

/** The name under which the window pages know the main window's page. */
export const MainWindowShell = MobrelWindow;
