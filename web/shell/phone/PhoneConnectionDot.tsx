// The header's phone dot: green and pulsing while a phone is connected, amber otherwise; a click
// opens the pairing dialog (and closes the settings panel). Mounting it starts the page's pairing.
import { useEffect } from 'react';

import { setPanels } from '../panels';
import { phonePairing, usePhoneState } from './phonePairing';
import { phoneTexts } from './strings';
import './phone.css';

export function PhoneConnectionDot() {
  useEffect(() => phonePairing().attach(), []);
  const { connected } = usePhoneState();
  const tip = connected ? phoneTexts.dotConnected : phoneTexts.dotDisconnected;
  return (
    <button
      type="button"
      className="q-phone-dot"
      data-phone-dot={connected ? 'connected' : 'disconnected'}
      data-no-drag=""
      title={tip}
      aria-label={tip}
      onPointerDown={(event) => event.stopPropagation()}
      onClick={() => setPanels({ settingsOpen: false, pairingOpen: true })}
    >
      <span className="q-phone-dot__light" />
    </button>
  );
}
