// The rules behind "Your sync service": the shapes the sync commands exchange, the field patterns, which
// controls a view enables, the conflict texts and the one way every sync action runs.
import type { CallCommand } from "../../api/shell";
import type {
  ConflictView,
  PendingEnrollment,
  Snapshot,
  SyncAction,
  SyncConfiguration,
  SyncView,
} from "../../api/records";
export type {
  ConflictView,
  PendingEnrollment,
  SyncAction,
  SyncConfiguration,
  SyncView,
  VerificationMethod,
} from "../../api/records";

export const INTRO =
  "Your server stores encrypted data. Device passwords and SSH keys stay on their device unless you explicitly share a credential.";
export const OPENING = "Opening sync settings…";
export const AUTOMATIC_HINT =
  "Edits sync after a short delay. Remote changes are checked every 30 seconds. Locked, paused and signed-out vaults do not sync. Phones may suspend the app in the background.";
export const WORKING = "Working…";
export const AUTOMATIC_ON = "Automatic sync is enabled for this device.";
export const MANUAL = "Manual sync is selected.";
export const RECORD_KEPT = "Record kept";
export const SERVICE_PLACEHOLDER = "https://sync.example.com";
export const CA_PLACEHOLDER = "Only needed for a private certificate authority";

// Field rules, in the form the HTML `pattern` attribute takes (the whole value must match).
export const VAULT_ID_PATTERN = "[0-9a-f]{32}";
export const DEVICE_ID_PATTERN = "[0-9a-f]{32}";
export const KEY_PATTERN = "[0-9a-f]{64}";
export const FINGERPRINT_PATTERN = "[0-9a-f]{64}";
export const ACCOUNT_LENGTH = { min: 3, max: 64 };
export const PASSWORD_LENGTH = { min: 12, max: 1024 };
export const CODE_MAX_LENGTH = 32;
export const CA_MAX_LENGTH = 65536;

// Whether `value` passes a `pattern` attribute: anchored at both ends, as the browser applies it.
export function matchesPattern(value: string, pattern: string): boolean {
  return new RegExp(`^(?:${pattern})$`, "u").test(value);
}

// Lengths count characters as the browser's minlength and maxlength do (UTF-16 code units).
export function withinLength(value: string, { min, max }: { min: number; max: number }): boolean {
  return value.length >= min && value.length <= max;
}

export interface ConfigureForm {
  server: string;
  accountName: string;
  join: boolean;
  vaultId: string;
  rootPublicKey: string;
  caPem: string;
}

export const EMPTY_CONFIGURE_FORM: ConfigureForm = {
  server: "",
  accountName: "",
  join: false,
  vaultId: "",
  rootPublicKey: "",
  caPem: "",
};

function isUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

// The same checks the form's own fields make; the submit refuses whatever they would refuse.
export function configureFormValid(form: ConfigureForm): boolean {
  if (!isUrl(form.server)) return false;
  if (!withinLength(form.accountName, ACCOUNT_LENGTH)) return false;
  if (form.caPem.length > CA_MAX_LENGTH) return false;
  if (!form.join) return true;
  return matchesPattern(form.vaultId, VAULT_ID_PATTERN) && matchesPattern(form.rootPublicKey, KEY_PATTERN);
}

export function configurationFrom(form: ConfigureForm): SyncConfiguration {
  return {
    server: form.server,
    caPem: form.caPem,
    accountName: form.accountName,
    vaultId: form.join ? form.vaultId : null,
    rootPublicKey: form.join ? form.rootPublicKey : null,
  };
}

// "Saved revision 3 · Encryption key 1 · alice"
export function revisionLine(view: SyncView): string {
  return `Saved revision ${view.revision} · Encryption key ${view.keyEpoch} · ${view.accountName}`;
}

export interface Controls {
  enroll: boolean;
  syncNow: boolean;
  pause: boolean;
  logout: boolean;
  automatic: boolean;
  rotate: boolean;
  loadRequests: boolean;
  revoke: boolean;
  form: boolean;
}

// Which controls may be used. Pausing needs no sign-in: it only changes this device's state.
export function controlsFor(view: SyncView, busy: boolean): Controls {
  const free = !busy;
  const signedIn = free && view.signedIn;
  return {
    enroll: signedIn,
    syncNow: signedIn && !view.paused,
    pause: free,
    logout: signedIn,
    automatic: free,
    rotate: signedIn && !view.paused,
    loadRequests: signedIn,
    revoke: signedIn,
    form: free,
  };
}

export function pauseLabel(view: SyncView): string {
  return view.paused ? "Resume sync" : "Pause sync";
}

export function footerStatus(view: SyncView | null, busy: boolean): string {
  if (busy) return WORKING;
  return view?.automatic ? AUTOMATIC_ON : MANUAL;
}

export interface ConflictTexts {
  title: string;
  detail: string;
  local: string;
  remote: string;
  keepLocal: string;
  keepRemote: string;
}

export function conflictTexts(conflict: ConflictView): ConflictTexts {
  const workspace = conflict.collection === "workspace";
  return {
    title: workspace ? "Related records changed on both devices" : `${conflict.collection}: ${conflict.label}`,
    detail: conflict.deletion ? "Deletion conflicts with an edit" : conflict.fields.join(", "),
    local: conflict.localSummary || RECORD_KEPT,
    remote: conflict.remoteSummary || RECORD_KEPT,
    keepLocal: workspace ? "Keep this device’s workspace" : "Keep this device’s changes",
    keepRemote: workspace ? "Keep remote workspace" : "Keep remote changes",
  };
}

// The choice for conflict `index`, checked by the core against the vault revision it finds: a snapshot
// newer than the one the user looked at makes the core refuse rather than settle the wrong version.
export function resolveAction(index: number, remote: boolean, seenRevision: number): SyncAction {
  return { kind: "resolve", index, remote, expected_revision: seenRevision };
}

export function approveAction(request: PendingEnrollment, typedFingerprint: string): SyncAction {
  return { kind: "approve", enrollment_json: requestJson(request), compared_digest: typedFingerprint };
}

// The JSON text of a pending request exactly as "sync_pending" returned it (key order kept).
export function requestJson(request: PendingEnrollment): string {
  return JSON.stringify(request);
}

// The request list after an approval: only the request whose JSON text was sent goes.
export function withoutRequest(requests: PendingEnrollment[], sentJson: string): PendingEnrollment[] {
  return requests.filter((request) => requestJson(request) !== sentJson);
}

export function expiryText(expiresAt: number): string {
  return new Date(expiresAt * 1000).toLocaleString();
}

export interface ActionSteps {
  call: CallCommand;
  setBusy: (busy: boolean) => void;
  setError: (text: string) => void;
  setView: (view: SyncView) => void;
  adoptSnapshot: (snapshot: Snapshot) => void;
  // Drops the typed service password and verification code.
  clearSecrets: () => void;
  // Told the JSON text of an approval that went through.
  onApproved?: (enrollmentJson: string) => void;
}

function errorMessage(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

// After a failure the core may have saved part of the work (a sign-in step, a grant): show what it holds.
export async function refreshAfterFailure(steps: Pick<ActionSteps, "call" | "setView" | "adoptSnapshot">): Promise<void> {
  const [view, snapshot] = await Promise.allSettled([
    steps.call("sync_status"),
    steps.call("vault_snapshot"),
  ]);
  if (view.status === "fulfilled") steps.setView(view.value);
  if (snapshot.status === "fulfilled") steps.adoptSnapshot(snapshot.value);
}

// Every sync action goes through here. Whatever the outcome, the typed password and code are dropped so
// that a secret never outlives the one attempt it was typed for.
export async function runSyncAction(action: SyncAction, steps: ActionSteps): Promise<boolean> {
  steps.setBusy(true);
  steps.setError("");
  try {
    const [view, snapshot] = await steps.call("sync_action", { action });
    steps.setView(view);
    steps.adoptSnapshot(snapshot);
    if (action.kind === "approve") steps.onApproved?.(action.enrollment_json);
    return true;
  } catch (failure) {
    steps.setError(errorMessage(failure));
    await refreshAfterFailure(steps);
    return false;
  } finally {
    steps.setBusy(false);
    steps.clearSecrets();
  }
}
