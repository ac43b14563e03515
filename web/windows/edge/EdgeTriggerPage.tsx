// The edge trigger window's page: the strip at the screen edge or the floating square. It opens
// the mobrel on a short rest of the pointer, a drag or a click, lets the user move the trigger,
// hands drops to the main window and shows the state of a browser-extension image drag. The
// state is edgeState's reducer, the host and the timers are useEdgeTrigger's.
import { formatShortcutLabel, usePlatformCapabilities } from '../../shared/capabilities';
import type { WebDragStatus } from './edgeState';
import { useEdgeTrigger } from './useEdgeTrigger';
import './edge.css';

export { BURST_INTERVAL_MS, BURST_OPENS, DRAG_THRESHOLD, EDGE_DWELL_MS, FLOAT_DRAG_DWELL_MS, FLOAT_DWELL_MS, REFRESH_AFTER_PLACE_MS, REFRESH_DURING_DRAG_MS, REPLACE_DELAY_MS, SETTLE_MS, STATUS_RESET_MS } from './useEdgeTrigger';
export type { WebDragStatus } from './edgeState';

export const edgeTexts = {
  stripTip: '悬停打开Mobrel；Ctrl + 左键按住可上下移动小条',
  floatTips: {
    idle: '左键单击打开Mobrel，按住左键拖动悬浮方块，拖入文件也可打开',
    ready: '松开即可收取当前网页图片',
    saving: '正在保存网页图片',
    success: '网页图片已保存',
    error: '网页图片保存失败',
  } satisfies Record<WebDragStatus, string>,
} as const;

export function EdgeTriggerPage() {
  const capabilities = usePlatformCapabilities();
  const { state, o, onStripHover, onSquareEnter } = useEdgeTrigger();
  const { mode, antiTouch, dark, status, pressed } = state;
  const platform = capabilities?.platform;
  const theme = dark ? ' q-edge--dark' : '';
  if (mode === 'float') {
    return (
      <div className={`q-edge q-edge--float${theme}`} data-edge-page="float">
        <div
          className="q-edge-square"
          data-status={status}
          data-pressed={pressed ? 'true' : 'false'}
          title={edgeTexts.floatTips[status]}
          onPointerEnter={onSquareEnter}
          onMouseEnter={onSquareEnter}
          onPointerLeave={o.cancelFloatDwell}
          onMouseLeave={o.cancelFloatDwell}
          onDragLeave={o.cancelFloatDwell}
          onPointerDown={(e) => o.startSquareDrag(e.nativeEvent, e.currentTarget)}
          onMouseDown={(e) => o.startSquareDrag(e.nativeEvent, e.currentTarget)}
        >
          <span className="q-edge-square__icon" aria-hidden="true">
            {status === 'idle' ? '💡' : status === 'success' ? '✓' : status === 'error' ? '✕' : '🖼'}
          </span>
          <span className="q-edge-square__dot" />
        </div>
      </div>
    );
  }
  return (
    <div className={`q-edge q-edge--strip${theme}`} data-edge-page="edge">
      <div
        className="q-edge-strip"
        data-status={status}
        data-anti-touch={antiTouch ? 'true' : 'false'}
        title={formatShortcutLabel(edgeTexts.stripTip, platform)}
        onPointerEnter={onStripHover}
        onPointerOver={onStripHover}
        onMouseEnter={onStripHover}
        onMouseOver={onStripHover}
        onPointerLeave={o.cancelEdgeDwell}
        onMouseLeave={o.cancelEdgeDwell}
        onPointerDown={(e) => o.startStripDrag(e.nativeEvent, e.currentTarget)}
        onMouseDown={(e) => o.startStripDrag(e.nativeEvent, e.currentTarget)}
      >
        <span className="q-edge-strip__grip" />
      </div>
    </div>
  );
}
