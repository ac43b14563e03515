// The main window's cloud account: the account shown (first from the local copy of the last
// good refresh), the sign-in form, vouchers, the usage list and sign-out. Every cloud action is a
// native command; this module adds the input checks and keeps the busy flags honest.
import { errorCode, invoke } from '../shared/bridge';
import { readJson, removeKey, writeText } from '../shared/storage';
import { showToast } from '../shared/toast';
import { createStore, useStore } from '../shared/store';
import {
  codePoints,
  displayError,
  formatCredits,
  isAccountSummary,
  isValidSignInEmail,
  visibleUsage,
  type CloudAccountSummary,
  type CloudCreditUsageEntry,
} from './credits';
import { cloudTexts as t } from './strings';

export const ACCOUNT_STORAGE_KEY = 'mobrel_cloud_account_last_success_v1';

export interface CloudAccountState {
  account: CloudAccountSummary | null;
  accountLoading: boolean;
  accountSyncError: string | null;
  /** The code of the last failed refresh ("cloud_account_required" means signed out). */
  accountSyncCode: string;
  signInEmail: string;
  signInName: string;
  signInCode: string;
  challengeId: string;
  sending: boolean;
  verifying: boolean;
  signInError: string;
  voucherCode: string;
  redeeming: boolean;
  voucherError: string;
  usageOpen: boolean;
  usageEntries: CloudCreditUsageEntry[];
  usageLoading: boolean;
  usageError: string;
  signingOut: boolean;
  signOutConfirmOpen: boolean;
}

function storedAccount(): CloudAccountSummary | null {
  const value = readJson(ACCOUNT_STORAGE_KEY);
  return isAccountSummary(value) ? value : null;
}

function initialState(): CloudAccountState {
  return {
    account: storedAccount(),
    accountLoading: false,
    accountSyncError: null,
    accountSyncCode: '',
    signInEmail: '',
    signInName: '',
    signInCode: '',
    challengeId: '',
    sending: false,
    verifying: false,
    signInError: '',
    voucherCode: '',
    redeeming: false,
    voucherError: '',
    usageOpen: false,
    usageEntries: [],
    usageLoading: false,
    usageError: '',
    signingOut: false,
    signOutConfirmOpen: false,
  };
}

export const cloudAccountStore = createStore<CloudAccountState>(initialState());

export function useCloudAccountState(): CloudAccountState {
  return useStore(cloudAccountStore);
}

/** The account the rest of the main window sees (the AI settings offer the wallet by it). */
export function currentCloudAccount(): CloudAccountSummary | null {
  return cloudAccountStore.get().account;
}

export function isSignedOut(state: CloudAccountState): boolean {
  return !state.account || state.accountSyncCode === 'cloud_account_required';
}

/** Others that keep data of the signed-in account (the cloud model catalogue, the agent's
 * settings) hear about a sign-out here. */
const signOutListeners = new Set<() => void | Promise<void>>();
export function onCloudSignedOut(listener: () => void | Promise<void>): () => void {
  signOutListeners.add(listener);
  return () => signOutListeners.delete(listener);
}

let refreshing: Promise<CloudAccountSummary> | null = null;

/** One refresh at a time; a call made meanwhile shares its result. */
export function refreshCloudAccount(options: { silent?: boolean } = {}): Promise<CloudAccountSummary> {
  const silent = options.silent ?? false;
  if (refreshing) return refreshing;
  cloudAccountStore.set({ accountLoading: true, accountSyncError: null });
  const run = (async () => {
    try {
      const reply = await invoke('get_cloud_account');
      if (!isAccountSummary(reply)) throw new Error('cloud_invalid_response: 授权服务器返回格式无效');
      cloudAccountStore.set({ account: reply, accountSyncCode: '' });
      writeText(ACCOUNT_STORAGE_KEY, JSON.stringify(reply));
      if (!silent) showToast(t.refreshed);
      return reply;
    } catch (error) {
      const text = displayError(error);
      cloudAccountStore.set({ accountSyncError: text, accountSyncCode: errorCode(error) ?? '' });
      if (!silent) showToast(text);
      throw error;
    } finally {
      cloudAccountStore.set({ accountLoading: false });
      refreshing = null;
    }
  })();
  refreshing = run;
  return run;
}

// ---- the sign-in form ----

export function setSignInEmail(value: string): void {
  const s = cloudAccountStore.get();
  // A code belongs to one address.
  cloudAccountStore.set({
    signInEmail: value,
    signInError: '',
    ...(s.challengeId ? { challengeId: '', signInCode: '' } : {}),
  });
}

export function setSignInName(value: string): void {
  cloudAccountStore.set({ signInName: value, signInError: '' });
}

export function setSignInCode(value: string): void {
  cloudAccountStore.set({ signInCode: value.replace(/\D/g, '').slice(0, 6), signInError: '' });
}

export function changeEmail(): void {
  cloudAccountStore.set({ challengeId: '', signInCode: '', signInError: '' });
}

export async function sendSignInCode(): Promise<void> {
  const s = cloudAccountStore.get();
  if (s.sending) return;
  const email = s.signInEmail.trim().toLowerCase();
  if (!isValidSignInEmail(email)) {
    cloudAccountStore.set({ signInError: t.invalidEmail });
    return;
  }
  cloudAccountStore.set({ sending: true, signInError: '' });
  try {
    const reply = await (invoke('request_email_verification', { email }) as Promise<{ challengeId: string }>);
    cloudAccountStore.set({ signInEmail: email, challengeId: String(reply?.challengeId ?? ''), signInCode: '' });
    showToast(t.codeSent);
  } catch (error) {
    cloudAccountStore.set({ signInError: displayError(error) });
  } finally {
    cloudAccountStore.set({ sending: false });
  }
}

export async function verifySignIn(): Promise<void> {
  const s = cloudAccountStore.get();
  if (s.verifying) return;
  const email = s.signInEmail.trim().toLowerCase();
  const name = s.signInName.trim();
  const code = s.signInCode.trim();
  if (!s.challengeId) return void cloudAccountStore.set({ signInError: t.needChallenge });
  if (!/^[0-9]{6}$/.test(code)) return void cloudAccountStore.set({ signInError: t.invalidCode });
  if (name !== '' && (codePoints(name) < 2 || codePoints(name) > 32))
    return void cloudAccountStore.set({ signInError: t.invalidName });
  cloudAccountStore.set({ verifying: true, signInError: '' });
  try {
    await invoke('verify_email_registration', {
      email,
      challengeId: s.challengeId,
      code,
      displayName: name === '' ? null : name,
    });
    cloudAccountStore.set({ signInCode: '', challengeId: '' });
    try {
      await refreshCloudAccount({ silent: true });
      showToast(t.signedIn);
    } catch (error) {
      cloudAccountStore.set({ signInError: displayError(error) });
    }
  } catch (error) {
    cloudAccountStore.set({ signInError: displayError(error) });
  } finally {
    cloudAccountStore.set({ verifying: false });
  }
}

// ---- vouchers ----

export function setVoucherCode(value: string): void {
  cloudAccountStore.set({ voucherCode: value.toUpperCase(), voucherError: '' });
}

export function voucherReady(state: CloudAccountState): boolean {
  return state.voucherCode.trim().length >= 10;
}

export async function redeemVoucher(): Promise<void> {
  const s = cloudAccountStore.get();
  if (s.redeeming) return;
  const code = s.voucherCode.trim();
  if (code.length < 10) return void cloudAccountStore.set({ voucherError: t.invalidVoucher });
  cloudAccountStore.set({ redeeming: true, voucherError: '' });
  try {
    const reply = await (invoke('redeem_credit_code', { code }) as Promise<{ redeemedCredits: string; account: CloudAccountSummary }>);
    cloudAccountStore.set({ account: reply.account, voucherCode: '' });
    showToast(t.redeemed(formatCredits(reply.redeemedCredits)));
  } catch (error) {
    const text = displayError(error);
    // An answer we could not read may still have added the credits: read the wallet again.
    if (errorCode(error) === 'cloud_invalid_response') {
      cloudAccountStore.set({ voucherError: `${text}；${t.redeemRechecked}` });
      await refreshCloudAccount({ silent: true }).catch(() => undefined);
    } else {
      cloudAccountStore.set({ voucherError: text });
    }
  } finally {
    cloudAccountStore.set({ redeeming: false });
  }
}

// ---- the usage dialog ----

export async function loadUsage(): Promise<void> {
  cloudAccountStore.set({ usageLoading: true, usageError: '' });
  try {
    const reply = await (invoke('get_cloud_credit_usage') as Promise<{ items: CloudCreditUsageEntry[] }>);
    cloudAccountStore.set({ usageEntries: visibleUsage(Array.isArray(reply?.items) ? reply.items : []) });
  } catch (error) {
    cloudAccountStore.set({ usageError: displayError(error) });
  } finally {
    cloudAccountStore.set({ usageLoading: false });
  }
}

export function openUsage(): void {
  cloudAccountStore.set({ usageOpen: true });
  void loadUsage();
}

export function closeUsage(): void {
  cloudAccountStore.set({ usageOpen: false });
}

// ---- sign-out ----

export function askSignOut(): void {
  cloudAccountStore.set({ signOutConfirmOpen: true });
}

export function cancelSignOut(): void {
  cloudAccountStore.set({ signOutConfirmOpen: false });
}

export async function signOut(): Promise<void> {
  if (cloudAccountStore.get().signingOut) return;
  cloudAccountStore.set({ signOutConfirmOpen: false, signingOut: true });
  try {
    await invoke('sign_out_cloud_account');
    removeKey(ACCOUNT_STORAGE_KEY);
    cloudAccountStore.set({
      account: null,
      accountSyncError: null,
      accountSyncCode: '',
      signInEmail: '',
      signInName: '',
      signInCode: '',
      challengeId: '',
      signInError: '',
      voucherCode: '',
      voucherError: '',
      usageOpen: false,
      usageEntries: [],
      usageError: '',
    });
    for (const listener of [...signOutListeners]) {
      try {
        await listener();
      } catch {
        // a listener's failure does not undo the sign-out
      }
    }
    showToast(t.signedOut);
  } catch (error) {
    showToast(t.signOutFailed(displayError(error)));
  } finally {
    cloudAccountStore.set({ signingOut: false });
  }
}

/** Forgets everything and reads the local copy again (tests). */
export function resetCloudAccountForTests(): void {
  refreshing = null;
  signOutListeners.clear();
  cloudAccountStore.set(initialState());
}
