// The settings section "账号额度": the e-mail sign-in form while signed out; the account card,
// the credits with voucher redemption, the usage dialog and sign-out while signed in.
import { useEffect, type KeyboardEvent } from 'react';

import { HelpDialog } from '../shell/settings/HelpDialog';
import { SettingsSection } from '../shell/settings/SettingsSection';
import {
  askSignOut,
  cancelSignOut,
  changeEmail,
  closeUsage,
  isSignedOut,
  loadUsage,
  openUsage,
  redeemVoucher,
  refreshCloudAccount,
  sendSignInCode,
  setSignInCode,
  setSignInEmail,
  setSignInName,
  setVoucherCode,
  signOut,
  useCloudAccountState,
  verifySignIn,
  voucherReady,
  type CloudAccountState,
} from './accountState';
import { formatConsumed, formatCredits, formatUsageTime, usageDescription } from './credits';
import { cloudTexts as t } from './strings';
import './cloud.css';

const onEnter = (run: () => void, allowed: boolean) => (event: KeyboardEvent<HTMLInputElement>) => {
  if (event.key !== 'Enter' || event.nativeEvent.isComposing) return;
  event.preventDefault();
  if (allowed) run();
};

function SignInForm({ s }: { s: CloudAccountState }) {
  const requested = s.challengeId !== '';
  return (
    <form className="q-cloud__signin" data-cloud="sign-in" onSubmit={(event) => event.preventDefault()}>
      <h3 className="q-cloud__title">{t.signInTitle}</h3>
      <label className="q-cloud__field">
        <span>{t.emailLabel}</span>
        <input
          type="email"
          name="cloud-email"
          maxLength={254}
          placeholder={t.emailPlaceholder}
          value={s.signInEmail}
          autoComplete="email"
          onChange={(event) => setSignInEmail(event.target.value)}
          onKeyDown={onEnter(() => void sendSignInCode(), !s.sending && !requested)}
        />
      </label>
      <label className="q-cloud__field">
        <span>{t.nameLabel}</span>
        <input
          type="text"
          name="cloud-name"
          maxLength={32}
          placeholder={t.namePlaceholder}
          value={s.signInName}
          onChange={(event) => setSignInName(event.target.value)}
        />
        <small className="q-cloud__hint">{t.nameHint}</small>
      </label>
      <label className="q-cloud__field">
        <span>{t.codeLabel}</span>
        <input
          type="text"
          name="cloud-code"
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={6}
          placeholder={requested ? t.codePlaceholderAfter : t.codePlaceholderBefore}
          disabled={!requested || s.verifying}
          value={s.signInCode}
          onChange={(event) => setSignInCode(event.target.value)}
          onPaste={(event) => {
            event.preventDefault();
            setSignInCode(event.clipboardData.getData('text'));
          }}
          onKeyDown={onEnter(() => void verifySignIn(), requested && !s.verifying)}
        />
      </label>
      <div className="q-cloud__buttons">
        <button type="button" data-cloud="send-code" disabled={s.sending} onClick={() => void sendSignInCode()}>
          {s.sending ? t.sendingCode : requested ? t.resendCode : t.sendCode}
        </button>
        <button
          type="button"
          data-cloud="verify"
          className="q-cloud__primary"
          disabled={s.verifying}
          onClick={() => void verifySignIn()}
        >
          {s.verifying ? t.verifying : t.verify}
        </button>
        {requested && (
          <button type="button" className="q-cloud__small" data-cloud="change-email" onClick={changeEmail}>
            {t.changeEmail}
          </button>
        )}
      </div>
      {s.signInError && (
        <p className="q-cloud__error" role="alert" data-cloud="sign-in-error">
          {s.signInError}
        </p>
      )}
    </form>
  );
}

function AccountCards({ s }: { s: CloudAccountState }) {
  const account = s.account;
  const amount = s.accountLoading ? t.loading : account ? formatCredits(account.wallet.availableCredits) : t.none;
  return (
    <div className="q-cloud__cards">
      <div className="q-cloud__card" data-cloud="account-card">
        <span className="q-cloud__label">{t.currentAccount}</span>
        <strong data-cloud="display-name">{account?.displayName || '-'}</strong>
        {account?.email && <span className="q-cloud__email">{account.email}</span>}
      </div>
      <div className="q-cloud__card" data-cloud="credits-card">
        <div className="q-cloud__row">
          <span className="q-cloud__label">{t.availableCredits}</span>
          <button
            type="button"
            className="q-cloud__refresh"
            data-cloud="refresh"
            title={t.refreshTitle}
            aria-label={t.refreshTitle}
            data-spinning={s.accountLoading ? 'true' : 'false'}
            onClick={() => void refreshCloudAccount().catch(() => undefined)}
          >
            ⟳
          </button>
        </div>
        <div className="q-cloud__amount">
          <strong data-cloud="credits">{amount}</strong> <span>{t.unit}</span>
        </div>
        {s.accountSyncError && (
          <p className="q-cloud__stale" data-cloud="sync-failed" title={s.accountSyncError}>
            {t.syncFailed}
          </p>
        )}
        <button
          type="button"
          className="q-cloud__usage-button"
          data-cloud="open-usage"
          disabled={!account || s.accountLoading}
          onClick={openUsage}
        >
          {t.usageButton} <small>{t.usageHint}</small>
        </button>
        <label className="q-cloud__field">
          <span>{t.redeemLabel}</span>
          <span className="q-cloud__row">
            <input
              type="text"
              name="cloud-voucher"
              placeholder={t.redeemPlaceholder}
              value={s.voucherCode}
              onChange={(event) => setVoucherCode(event.target.value)}
              onKeyDown={onEnter(() => void redeemVoucher(), !s.redeeming)}
            />
            <button
              type="button"
              data-cloud="redeem"
              disabled={s.redeeming || !voucherReady(s)}
              onClick={() => void redeemVoucher()}
            >
              {s.redeeming ? t.redeeming : t.redeem}
            </button>
          </span>
        </label>
        {s.voucherError && (
          <p className="q-cloud__error" role="alert" data-cloud="voucher-error">
            {s.voucherError}
          </p>
        )}
      </div>
      <button
        type="button"
        className="q-cloud__signout"
        data-cloud="sign-out"
        disabled={s.signingOut}
        onClick={askSignOut}
      >
        {s.signingOut ? t.signingOut : t.signOut}
      </button>
    </div>
  );
}

function UsageDialog({ s }: { s: CloudAccountState }) {
  const rows = s.usageEntries;
  return (
    <HelpDialog title={t.usageTitle} onClose={closeUsage} className="q-cloud-usage">
      <p className="q-cloud__subtitle">{t.usageSubtitle}</p>
      <div className="q-cloud__row q-cloud__summary">
        <span>
          {t.usageAvailable} <strong>{s.account ? formatCredits(s.account.wallet.availableCredits) : t.none}</strong>
        </span>
        <span>
          {t.usageShown} <strong data-cloud="usage-count">{rows.length}</strong> {t.usageRows}
        </span>
        <button type="button" data-cloud="usage-refresh" disabled={s.usageLoading} onClick={() => void loadUsage()}>
          {t.usageRefresh}
        </button>
      </div>
      {s.usageError ? (
        <div className="q-cloud__usage-state">
          <p className="q-cloud__error">{s.usageError}</p>
          <button type="button" onClick={() => void loadUsage()}>
            {t.usageReload}
          </button>
        </div>
      ) : s.usageLoading && rows.length === 0 ? (
        <p className="q-cloud__usage-state">{t.usageLoading}</p>
      ) : rows.length === 0 ? (
        <div className="q-cloud__usage-state">
          <p>{t.usageEmpty}</p>
          <small>{t.usageEmptyHint}</small>
        </div>
      ) : (
        <ul className="q-cloud__usage" data-cloud="usage-list">
          {rows.map((entry) => {
            const { title, chips } = usageDescription(entry.description);
            return (
              <li key={entry.id} className="q-cloud__usage-row" data-cloud="usage-row">
                <div>
                  <strong>{title}</strong>
                  {chips.map((chip, i) => (
                    <span key={i} className="q-cloud__chip">
                      {chip}
                    </span>
                  ))}
                  <div className="q-cloud__meta">
                    <span>{formatUsageTime(entry.createdAt)}</span>
                    <span>
                      {t.usageBalance} {formatCredits(entry.balanceAfter)}
                    </span>
                  </div>
                </div>
                <span className="q-cloud__consumed" data-cloud="usage-amount">
                  {formatConsumed(entry.amount)} {t.unit}
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </HelpDialog>
  );
}

function SignOutConfirm() {
  return (
    <HelpDialog title={t.signOutTitle} onClose={cancelSignOut} className="q-cloud-confirm">
      <p>{t.signOutText}</p>
      <div className="q-cloud__buttons">
        <button type="button" className="q-cloud__danger" data-cloud="confirm-sign-out" onClick={() => void signOut()}>
          {t.signOut}
        </button>
      </div>
    </HelpDialog>
  );
}

export interface AccountSectionProps {
  expanded: boolean;
  onToggle(): void;
}

export function CloudAccountSection({ expanded, onToggle }: AccountSectionProps) {
  const s = useCloudAccountState();
  const signedOut = isSignedOut(s);
  return (
    <SettingsSection id="account" title={t.section} expanded={expanded} onToggle={onToggle}>
      <div className="q-cloud" data-cloud-state={signedOut ? 'signed-out' : 'signed-in'}>
        {signedOut ? <SignInForm s={s} /> : <AccountCards s={s} />}
      </div>
      {s.usageOpen && !signedOut && <UsageDialog s={s} />}
      {s.signOutConfirmOpen && <SignOutConfirm />}
    </SettingsSection>
  );
}

/** The silent refresh when the main window starts. */
export function CloudAccountStartup() {
  useEffect(() => {
    void refreshCloudAccount({ silent: true }).catch(() => undefined);
  }, []);
  return null;
}
