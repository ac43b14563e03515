// The desktop note page, shared by note.html and by note labels routed through index.html.
export { FloatingNoteHost, type FloatingNoteHostProps } from '../windows/note/FloatingNoteHost';
