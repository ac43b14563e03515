// The main window's page with everything it composes; only the main window loads this module.
import { MobrelWindow } from '../shell/MobrelWindow';
import { mainWindowSlots } from './slots';

export function MainWindowPage() {
  return <MobrelWindow slots={mainWindowSlots} />;
}
