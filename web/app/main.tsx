// The main script: every window that loads index.html starts here.
import { createRoot } from 'react-dom/client';

import '../shared/index';
import '../shell/mobrel.css';
import { clearLegacyStartupKeys } from '../shell/startup';
import { WindowRouter } from './WindowRouter';

clearLegacyStartupKeys();
createRoot(document.getElementById('root')!).render(<WindowRouter />);
