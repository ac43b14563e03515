// The note script: note.html renders the desktop note page directly.
import { createRoot } from 'react-dom/client';
import '../shared/shared.css';
import { getStoredMobrelSize, getStoredTriggerMode } from '../shared/geometry';
import { FloatingNoteHost } from './noteHost';

createRoot(document.getElementById('root')!).render(<FloatingNoteHost getStoredMobrelSize={getStoredMobrelSize} getStoredTriggerMode={getStoredTriggerMode} />);
