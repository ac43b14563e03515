// The pairing dialog: the pair address as a QR code to scan, and one line saying where the
// receiver stands. The pair address carries the pairing token: the code is how a phone learns it.
import { PhoneIcon } from '../../shared/icons';
import { HelpDialog } from '../settings/HelpDialog';
import { pairingLine, usePhoneState } from './phonePairing';
import { QrCode } from './QrCode';
import { phoneTexts } from './strings';
import './phone.css';

export const QR_SIZE_PX = 160;

export function MobilePairingDialog({ onClose }: { onClose(): void }) {
  const state = usePhoneState();
  return (
    <HelpDialog
      title={phoneTexts.dialogTitle}
      onClose={onClose}
      closeLabel={phoneTexts.close}
      className="q-help--pairing"
      icon={<PhoneIcon className="q-phone-title-icon" size={18} />}
    >
      <div className="q-phone-pairing">
        <div className="q-phone-qr-box" data-phone-qr="">
          <QrCode text={state.pairUrl || phoneTexts.placeholder} size={QR_SIZE_PX} label={phoneTexts.dialogTitle} />
        </div>
        <p className="q-phone-line" data-phone-line="">
          {pairingLine(state)}
        </p>
      </div>
    </HelpDialog>
  );
}
