// The main script: every window that loads index.html starts here.
import { createRoot } from 'react-dom/client';

import '../shared/index';
import './mobrel.css';
import { clearLegacyStartupKeys } from './startup';
import { WindowRouter } from './WindowRouter';

clearLegacyStartupKeys();
createRoot(document.getElementById('root')!).render(<WindowRouter />);
