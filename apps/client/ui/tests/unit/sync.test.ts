import { describe, expect, it } from "vitest";
import type { Snapshot } from "../../src/api/records";
import {
  approveAction,
  AUTOMATIC_ON,
  configurationFrom,
  configureFormValid,
  conflictTexts,
  controlsFor,
  DEVICE_ID_PATTERN,
  EMPTY_CONFIGURE_FORM,
  FINGERPRINT_PATTERN,
  footerStatus,
  KEY_PATTERN,
  MANUAL,
  matchesPattern,
  pauseLabel,
  requestJson,
  resolveAction,
  revisionLine,
  runSyncAction,
  VAULT_ID_PATTERN,
  withoutRequest,
  WORKING,
  type ConflictView,
  type PendingEnrollment,
  type SyncAction,
  type SyncView,
} from "../../src/screens/sync/sync";

const HEX32 = "0123456789abcdef0123456789abcdef";
const HEX64 = HEX32 + HEX32;

const view = (changes: Partial<SyncView> = {}): SyncView => ({
  configured: true,
  server: "https://sync.example.com",
  accountName: "alice",
  deviceId: HEX32,
  vaultId: HEX32,
  rootPublicKey: HEX64,
  signedIn: true,
  stage: "Ready to sync",
  paused: false,
  automatic: false,
  keyEpoch: 1,
  revision: 0,
  enrollmentFingerprint: null,
  conflicts: [],
  ...changes,
});

const snapshot = (revision: number): Snapshot => ({ hosts: [], groups: [], identities: [], snippets: [], layouts: [], revision });

const request = (requestId: string, deviceId: string): PendingEnrollment => ({
  requestId,
  accountId: "acct",
  vaultId: HEX32,
  deviceId,
  signingPublicKey: HEX64,
  exchangePublicKey: HEX64,
  expiresAt: 1_900_000_000,
});

describe("field patterns", () => {
  it.each([
    [VAULT_ID_PATTERN, HEX32, true],
    [VAULT_ID_PATTERN, HEX32.toUpperCase(), false],
    [VAULT_ID_PATTERN, HEX32.slice(1), false],
    [VAULT_ID_PATTERN, HEX32 + "0", false],
    [VAULT_ID_PATTERN, ` ${HEX32.slice(1)}`, false],
    [VAULT_ID_PATTERN, HEX32.slice(1) + "g", false],
    [DEVICE_ID_PATTERN, HEX32, true],
    [KEY_PATTERN, HEX64, true],
    [KEY_PATTERN, HEX32, false],
    [KEY_PATTERN, HEX64 + "\n", false],
    [FINGERPRINT_PATTERN, HEX64, true],
    [FINGERPRINT_PATTERN, HEX64.toUpperCase(), false],
    [FINGERPRINT_PATTERN, "", false],
  ])("%s against %j is %s", (pattern, value, expected) => {
    expect(matchesPattern(value, pattern)).toBe(expected);
  });
});

describe("the service form", () => {
  const filled = { ...EMPTY_CONFIGURE_FORM, server: "https://sync.example.com", accountName: "alice" };

  it.each([
    ["a new sync vault", filled, true],
    ["no address", { ...filled, server: "" }, false],
    ["an address that is no URL", { ...filled, server: "sync.example.com" }, false],
    ["a two-character account", { ...filled, accountName: "al" }, false],
    ["a 64-character account", { ...filled, accountName: "a".repeat(64) }, true],
    ["a 65-character account", { ...filled, accountName: "a".repeat(65) }, false],
    ["joining with both values", { ...filled, join: true, vaultId: HEX32, rootPublicKey: HEX64 }, true],
    ["joining without the key", { ...filled, join: true, vaultId: HEX32 }, false],
    ["joining with an upper-case vault id", { ...filled, join: true, vaultId: HEX32.toUpperCase(), rootPublicKey: HEX64 }, false],
    ["a CA text of 65536 characters", { ...filled, caPem: "x".repeat(65536) }, true],
    ["a CA text of 65537 characters", { ...filled, caPem: "x".repeat(65537) }, false],
  ])("%s: valid %s", (_, form, expected) => {
    expect(configureFormValid(form)).toBe(expected);
  });

  it("sends the joining values only when joining, even if they were typed before the box was cleared", () => {
    const typed = { ...filled, vaultId: HEX32, rootPublicKey: HEX64, caPem: "PEM" };
    expect(configurationFrom({ ...typed, join: false })).toEqual({
      server: "https://sync.example.com",
      caPem: "PEM",
      accountName: "alice",
      vaultId: null,
      rootPublicKey: null,
    });
    expect(configurationFrom({ ...typed, join: true })).toMatchObject({ vaultId: HEX32, rootPublicKey: HEX64 });
  });
});

describe("controls", () => {
  it("disables Sync now and the rotation while paused, and keeps pausing available while signed out", () => {
    const paused = controlsFor(view({ paused: true }), false);
    expect(paused.syncNow).toBe(false);
    expect(paused.rotate).toBe(false);
    expect(paused.enroll).toBe(true);

    const signedOut = controlsFor(view({ signedIn: false, paused: false }), false);
    expect(signedOut).toMatchObject({ pause: true, automatic: true, form: true });
    expect(signedOut).toMatchObject({ enroll: false, syncNow: false, logout: false, rotate: false, loadRequests: false, revoke: false });
  });

  it("disables every control while an action runs", () => {
    expect(Object.values(controlsFor(view(), true)).every((enabled) => enabled === false)).toBe(true);
    expect(Object.values(controlsFor(view(), false)).every((enabled) => enabled === true)).toBe(true);
  });

  it("names the pause button after what it does and the footer after the mode", () => {
    expect(pauseLabel(view({ paused: false }))).toBe("Pause sync");
    expect(pauseLabel(view({ paused: true }))).toBe("Resume sync");
    expect(footerStatus(view({ automatic: true }), true)).toBe(WORKING);
    expect(footerStatus(view({ automatic: true }), false)).toBe(AUTOMATIC_ON);
    expect(footerStatus(view({ automatic: false }), false)).toBe(MANUAL);
    expect(footerStatus(null, false)).toBe(MANUAL);
  });

  it("shows the revision, the key epoch and the account", () => {
    expect(revisionLine(view({ revision: 12, keyEpoch: 3, accountName: "bob" }))).toBe("Saved revision 12 · Encryption key 3 · bob");
  });
});

describe("conflict texts", () => {
  const conflict = (changes: Partial<ConflictView>): ConflictView => ({
    collection: "hosts",
    id: "h1",
    fields: ["label", "address"],
    deletion: false,
    label: "web",
    localSummary: "label: web-a",
    remoteSummary: "label: web-b",
    ...changes,
  });

  it.each([
    [
      "an edited record",
      conflict({}),
      { title: "hosts: web", detail: "label, address", local: "label: web-a", remote: "label: web-b", keepLocal: "Keep this device’s changes", keepRemote: "Keep remote changes" },
    ],
    [
      "a deletion",
      conflict({ deletion: true, remoteSummary: "" }),
      { title: "hosts: web", detail: "Deletion conflicts with an edit", local: "label: web-a", remote: "Record kept" },
    ],
    [
      "the workspace",
      conflict({ collection: "workspace", fields: ["Cross-record relationships"], localSummary: "", label: "Related records" }),
      { title: "Related records changed on both devices", local: "Record kept", keepLocal: "Keep this device’s workspace", keepRemote: "Keep remote workspace" },
    ],
  ])("%s", (_, row, expected) => {
    expect(conflictTexts(row)).toMatchObject(expected);
  });
});

describe("approval requests", () => {
  it("removes exactly the approved request and keeps the others", () => {
    const first = request("r1", HEX32);
    const second = request("r2", "f".repeat(32));
    const third = request("r3", "e".repeat(32));
    const action = approveAction(second, HEX64) as Extract<SyncAction, { kind: "approve" }>;
    expect(action).toEqual({ kind: "approve", enrollment_json: requestJson(second), compared_digest: HEX64 });
    expect(withoutRequest([first, second, third], action.enrollment_json)).toEqual([first, third]);
  });

  it("sends the request's JSON text with every key it was listed with, in the listed order", () => {
    const listed = JSON.parse('{"requestId":"r1","deviceId":"d","extra":{"b":1,"a":2},"expiresAt":5}') as PendingEnrollment;
    expect(requestJson(listed)).toBe('{"requestId":"r1","deviceId":"d","extra":{"b":1,"a":2},"expiresAt":5}');
  });
});

// A scripted core for runSyncAction: each command answers from the table or fails with its sentence.
function harness(replies: Record<string, unknown | Error>) {
  const log: string[] = [];
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const adopted: number[] = [];
  const views: SyncView[] = [];
  let busy = false;
  let error = "";
  const steps = {
    call: async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push({ command, args });
      await Promise.resolve();
      if (!(command in replies)) throw new Error(`Command ${command} not found`);
      const reply = replies[command];
      if (reply instanceof Error) throw reply;
      return reply as T;
    },
    setBusy: (next: boolean) => {
      busy = next;
      log.push(`busy ${next}`);
    },
    setError: (text: string) => {
      error = text;
      if (text) log.push(`error ${text}`);
    },
    setView: (next: SyncView) => views.push(next),
    adoptSnapshot: (next: Snapshot) => adopted.push(next.revision),
    clearSecrets: () => log.push(`cleared while busy ${busy}`),
    onApproved: (json: string) => log.push(`approved ${json}`),
  };
  return { steps, log, calls, adopted, views, state: () => ({ busy, error }) };
}

describe("runSyncAction", () => {
  it("shows the view, adopts the snapshot and clears the typed secrets after a success", async () => {
    const h = harness({ sync_action: [view({ stage: "Signed in" }), snapshot(4)] });
    const ok = await runSyncAction({ kind: "mfa", method: "TOTP", proof: "123456" }, h.steps);
    expect(ok).toBe(true);
    expect(h.calls).toEqual([{ command: "sync_action", args: { action: { kind: "mfa", method: "TOTP", proof: "123456" } } }]);
    expect(h.views.map((v) => v.stage)).toEqual(["Signed in"]);
    expect(h.adopted).toEqual([4]);
    expect(h.log).toEqual(["busy true", "busy false", "cleared while busy false"]);
  });

  it("after a failure shows the sentence, refreshes the view and snapshot and still clears the secrets", async () => {
    const h = harness({
      sync_action: new Error("Invalid verification code"),
      sync_status: view({ stage: "Enter authenticator code" }),
      vault_snapshot: snapshot(9),
    });
    const ok = await runSyncAction({ kind: "password", password: "correct horse battery" }, h.steps);
    expect(ok).toBe(false);
    expect(h.state()).toEqual({ busy: false, error: "Invalid verification code" });
    expect(h.calls.map((c) => c.command)).toEqual(["sync_action", "sync_status", "vault_snapshot"]);
    expect(h.views.map((v) => v.stage)).toEqual(["Enter authenticator code"]);
    expect(h.adopted).toEqual([9]);
    expect(h.log.at(-1)).toBe("cleared while busy false");
  });

  it("ignores a failed refresh but takes the half that answered", async () => {
    const h = harness({
      sync_action: new Error("Sync service unavailable"),
      sync_status: new Error("Vault is locked"),
      vault_snapshot: snapshot(2),
    });
    await runSyncAction({ kind: "sync" }, h.steps);
    expect(h.state().error).toBe("Sync service unavailable");
    expect(h.views).toEqual([]);
    expect(h.adopted).toEqual([2]);
    expect(h.log).toContain("cleared while busy false");
  });

  it("reports an approval that went through by the JSON text it sent, and a failed one not at all", async () => {
    const pending = request("r1", HEX32);
    const approve = approveAction(pending, HEX64);
    const done = harness({ sync_action: [view(), snapshot(1)] });
    await runSyncAction(approve, done.steps);
    expect(done.log).toContain(`approved ${requestJson(pending)}`);

    const refused = harness({ sync_action: new Error("Compare the exact enrollment fingerprint on the new device") });
    await runSyncAction(approve, refused.steps);
    expect(refused.log.some((line) => line.startsWith("approved"))).toBe(false);
  });

  it("sends a conflict choice with the snapshot revision the screen last saw", async () => {
    const h = harness({ sync_action: [view({ stage: "Resolved; sync to publish" }), snapshot(8)] });
    await runSyncAction(resolveAction(0, true, 7), h.steps);
    expect(h.calls[0].args).toEqual({ action: { kind: "resolve", index: 0, remote: true, expected_revision: 7 } });
  });
});
