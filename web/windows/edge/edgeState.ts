// The edge trigger's state as one pure reducer: the trigger's mode, anti-touch, the theme, the
// state of a browser-extension image drag and the pressed square. The page's hook
// (useEdgeTrigger) reads the latest state between renders and feeds the reducer what the host
// and the pointer say.
import type { MobrelMode } from '../../shared/geometry';
import { localFileUrlPath } from '../../shared/paths';
import type { DropData } from '../../shared/webDrop';

export type WebDragStatus = 'idle' | 'ready' | 'saving' | 'success' | 'error';

export interface EdgeState {
  mode: MobrelMode;
  antiTouch: boolean;
  dark: boolean;
  status: WebDragStatus;
  /** The extension drag the status is about ('' for none). */
  dragId: string;
  pressed: boolean;
}

export type EdgeAction =
  | { type: 'mode'; mode: MobrelMode }
  | { type: 'antiTouch'; on: boolean }
  | { type: 'theme'; dark: boolean }
  | { type: 'pressed'; on: boolean }
  | { type: 'dragStarted' | 'dragCancelled' | 'dragCommitted' | 'dragSaved' | 'dragFailed'; id: string }
  | { type: 'statusReset' };

/** An event about another drag than the one shown is ignored. */
export function otherDrag(state: EdgeState, id: string): boolean {
  return id !== '' && state.dragId !== '' && id !== state.dragId;
}

export function edgeReducer(state: EdgeState, action: EdgeAction): EdgeState {
  switch (action.type) {
    case 'mode':
      return state.mode === action.mode ? state : { ...state, mode: action.mode };
    case 'antiTouch':
      return state.antiTouch === action.on ? state : { ...state, antiTouch: action.on };
    case 'theme':
      return state.dark === action.dark ? state : { ...state, dark: action.dark };
    case 'pressed':
      return state.pressed === action.on ? state : { ...state, pressed: action.on };
    case 'dragStarted':
      return action.id ? { ...state, dragId: action.id, status: 'ready' } : state;
    case 'dragCancelled':
      return otherDrag(state, action.id) ? state : { ...state, dragId: '', status: 'idle' };
    case 'dragCommitted':
      return { ...state, dragId: action.id || state.dragId, status: 'saving' };
    case 'dragSaved':
      return otherDrag(state, action.id) ? state : { ...state, status: 'success' };
    case 'dragFailed':
      return otherDrag(state, action.id) ? state : { ...state, status: 'error' };
    case 'statusReset':
      return { ...state, dragId: '', status: 'idle' };
  }
}

export function dragIdOf(payload: unknown): string {
  const id = (payload as { dragId?: unknown } | null)?.dragId;
  return id === undefined || id === null ? '' : String(id);
}

/** Paths of dropped files where the web view exposes them: on the file, or as file addresses. */
export function droppedPaths(data: DropData): string[] {
  const paths: string[] = [];
  for (const file of Array.from(data.files ?? [])) {
    const path = (file as File & { path?: unknown }).path;
    if (typeof path === 'string' && path !== '') paths.push(path);
  }
  let list = '';
  try {
    list = data.getData('text/uri-list') ?? '';
  } catch {
    list = '';
  }
  for (const line of list.split(/\r?\n/)) {
    const trimmed = line.trim();
    if (!/^file:/i.test(trimmed)) continue;
    const path = localFileUrlPath(trimmed);
    if (path && !paths.includes(path)) paths.push(path);
  }
  return paths;
}
