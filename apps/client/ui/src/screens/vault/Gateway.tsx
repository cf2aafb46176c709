import { useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { callCommand, errorText, hasShell } from "../../api/shell";
import type { Snapshot } from "../../api/records";
import { Button } from "../../ui/Button";
import { ErrorLine } from "../../ui/ErrorLine";
import { Check, Field } from "../../ui/Field";
import { Icon } from "../../ui/Icon";
import mark from "../../assets/mark-graphite.svg";
import { replayFirst, takeHeldActions, type HeldAction } from "../../shared/held";
import { handFocus, markFocus, type FocusMark } from "../../shared/focus";
import { focusInView } from "./focus";

export type GatewayMode = "password" | "recovery" | "restore" | "forgot" | "startFresh";

export const MAX_VAULT_FILE_BYTES = 8 * 1024 * 1024;

export interface GatewayProps {
  vaultExists: boolean;
  // Whether the shell's script interface is there (by default: asked now).
  native?: boolean;
  appError: string;
  onUnlocked: (snapshot: Snapshot) => void;
  onRecoveryKey: (key: string) => void;
  onArchived: () => void;
}

const HEADINGS: Record<Exclude<GatewayMode, "password">, [string, string]> = {
  forgot: [
    "Forgot your passphrase?",
    "Use the recovery key you saved when you created this vault, or keep an encrypted backup and start fresh.",
  ],
  startFresh: [
    "Start with a new vault",
    "Without your passphrase or recovery key, this vault cannot be unlocked. Your new vault will be empty; saved connections and credentials will not carry over.",
  ],
  recovery: [
    "Unlock with your recovery key",
    "Enter your saved recovery key to open your existing hosts and credentials. It unlocks the vault without changing your passphrase.",
  ],
  restore: ["Bring your vault home.", "Choose an encrypted export and its passphrase or recovery key."],
};

function heading(mode: GatewayMode, vaultExists: boolean): [string, string] {
  if (mode !== "password") return HEADINGS[mode];
  return vaultExists
    ? ["Welcome back", "Your hosts and credentials are waiting, encrypted on this device."]
    : ["Create your private workspace", "Choose a strong passphrase. You’ll receive a recovery key to keep somewhere safe."];
}

export function Gateway({ vaultExists, native = hasShell(), appError, onUnlocked, onRecoveryKey, onArchived }: GatewayProps) {
  const [mode, setModeState] = useState<GatewayMode>("password");
  const [secret, setSecret] = useState("");
  const [repeat, setRepeat] = useState("");
  const [backupText, setBackupText] = useState<string | null>(null);
  const [useRecoveryKey, setUseRecoveryKey] = useState(false);
  const [confirmEmpty, setConfirmEmpty] = useState(false);
  const [archivedPath, setArchivedPath] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const headingRef = useRef<HTMLHeadingElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const secretRef = useRef<HTMLInputElement>(null);
  const repeatRef = useRef<HTMLInputElement>(null);
  const cardRef = useRef<HTMLElement>(null);
  const [held, setHeld] = useState<HeldAction[]>([]);
  const shownBefore = useRef(false);

  // A gateway hydrated from the document may already hold what the user typed, and what they did before
  // it was live: the fields' text becomes the state, and the first held action is replayed once it has.
  useLayoutEffect(() => {
    const typed = secretRef.current?.value ?? "";
    if (typed) setSecret(typed);
    const repeated = repeatRef.current?.value ?? "";
    if (repeated) setRepeat(repeated);
    const actions = takeHeldActions();
    if (actions.length > 0) setHeld(actions);
  }, []);
  useEffect(() => replayFirst(held), [held]);

  const setMode = (next: GatewayMode) => {
    setModeState(next);
    setSecret("");
    setRepeat("");
    setError("");
    setConfirmEmpty(false);
  };

  const creating = mode === "password" && !vaultExists;
  const recoveryKeyInput = mode === "recovery" || (mode === "restore" && useRecoveryKey);
  // The secret field is made anew for each mode and kind of secret, and focused on display.
  const secretFieldKey = `${mode}-${recoveryKeyInput}`;

  useEffect(() => {
    // On display, focus already in the card was put there by the document's gateway, or moved by the user
    // before this one was live: it stays.
    const first = !shownBefore.current;
    shownBefore.current = true;
    if (first && cardRef.current?.contains(document.activeElement)) return;
    if (mode === "forgot" || mode === "startFresh") headingRef.current?.focus();
    else if (secretRef.current && cardRef.current) focusInView(secretRef.current, cardRef.current);
  }, [secretFieldKey]);

  const fileChosen = backupText !== null;
  const disabled = busy || !native;
  const [title, paragraph] = heading(mode, vaultExists);

  const run = async (action: () => Promise<void>, afterFailure?: () => void) => {
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
      afterFailure?.();
    } finally {
      setBusy(false);
    }
  };

  const clearSecrets = () => {
    setSecret("");
    setRepeat("");
    setBackupText(null);
    if (fileRef.current) fileRef.current.value = "";
  };

  // The submit button that had focus is disabled while the call runs, which leaves focus nowhere; after a
  // failure the user types the secret again, unless they have gone on to another control meanwhile.
  const refocusSecret = (mark: FocusMark) => () => handFocus(mark, secretRef.current);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (disabled) return;
    if (creating && secret !== repeat) {
      setError("The passphrases do not match.");
      return;
    }
    setError("");
    const mark = markFocus();
    void run(async () => {
      if (mode === "restore") {
        // The form cannot be sent in this mode before a file is chosen (the file input is required).
        if (backupText === null) return;
        const snapshot = await callCommand("vault_restore", {
          backup: backupText,
          secret,
          recovery: useRecoveryKey,
        });
        clearSecrets();
        onUnlocked(snapshot);
      } else if (vaultExists) {
        const snapshot = await callCommand("vault_unlock", { secret, recovery: mode === "recovery" });
        clearSecrets();
        onUnlocked(snapshot);
      } else {
        const created = await callCommand("vault_create", { password: secret });
        clearSecrets();
        onRecoveryKey(created.recovery);
        onUnlocked(created.snapshot);
      }
    }, refocusSecret(mark));
  };

  const uploadRecoveryFile = () => {
    setError("");
    setSecret("");
    void run(async () => {
      const snapshot = await callCommand("vault_use_recovery_file", {
        backup: mode === "restore" ? backupText : null,
      });
      if (snapshot === null) return;
      setRepeat("");
      setBackupText(null);
      onUnlocked(snapshot);
    });
  };

  const archive = (event: FormEvent) => {
    event.preventDefault();
    if (disabled || !confirmEmpty) return;
    setError("");
    void run(async () => {
      const path = await callCommand("vault_archive_locked", { confirmed: true });
      setArchivedPath(path);
      onArchived();
      setMode("password");
    });
  };

  const chooseFile = async (file: File | undefined) => {
    setError("");
    if (!file) {
      setBackupText(null);
      return;
    }
    if (file.size > MAX_VAULT_FILE_BYTES) {
      setBackupText(null);
      if (fileRef.current) fileRef.current.value = "";
      setError("Vault file exceeds 8 MiB.");
      return;
    }
    try {
      setBackupText(await file.text());
    } catch (failure) {
      setBackupText(null);
      setError(errorText(failure));
    }
  };

  const submitLabel = busy
    ? "Opening securely…"
    : mode === "recovery"
      ? "Unlock with recovery key"
      : mode === "restore"
        ? "Restore encrypted vault"
        : vaultExists
          ? "Unlock vault"
          : "Create encrypted vault";

  return (
    <main className="gateway">
      <section className="gateway__intro" aria-label="Tolvane SSH">
        <div className="brand">
          <img className="brand__mark" src={mark} alt="" width={36} height={36} />
          <div>
            <p className="brand__name">Tolvane SSH</p>
            <p className="brand__tagline">Private workspace</p>
          </div>
        </div>
        <h1 className="gateway__headline">
          Keep the keys.
          <br />
          <em>Own the connection.</em>
        </h1>
        <p className="gateway__lede">A private home for your servers, terminals and files. No account needed.</p>
        <ul className="gateway__benefits">
          <li>
            <Icon id="server" /> Connect to your servers
          </li>
          <li>
            <Icon id="terminal" /> Work with terminals and files together
          </li>
          <li>
            <Icon id="shield-check" /> Keep your credentials encrypted locally
          </li>
        </ul>
        <p className="gateway__footer">
          <Icon id="lock" /> Your data stays on this device and is encrypted by default.
        </p>
      </section>

      <section className="gateway__card" aria-labelledby="gateway-heading" ref={cardRef}>
        <span className="gateway__key" aria-hidden="true">
          <Icon id="key-round" size={24} />
        </span>
        <h2 id="gateway-heading" ref={headingRef} tabIndex={-1}>
          {title}
        </h2>
        <p className="gateway__paragraph">{paragraph}</p>

        {!native ? (
          <p className="gateway__notice" role="note">
            Browser preview · open the native app to create or unlock a vault.
          </p>
        ) : null}

        {archivedPath ? (
          <div className="gateway__archived" role="status">
            <p className="gateway__archived-title">Your old vault is backed up.</p>
            <p>
              The encrypted file is saved on this device. Keep a separate copy before removing the app. You can restore
              it later if you find its passphrase or recovery key.
            </p>
            <p className="gateway__path">{archivedPath}</p>
          </div>
        ) : null}

        {mode === "forgot" ? (
          <div className="gateway__choices">
            <Button variant="primary" icon="key-round" disabled={disabled} onClick={() => setMode("recovery")}>
              Use my recovery key
            </Button>
            <Button variant="secondary" disabled={disabled} onClick={() => setMode("startFresh")}>
              I don’t have my recovery key
            </Button>
          </div>
        ) : mode === "startFresh" ? (
          <form className="gateway__form" onSubmit={archive}>
            <p>
              We’ll save and verify an encrypted backup on this device before making room for a new vault. This does
              not recover your old data.
            </p>
            <Check
              label="I understand my new vault will start empty."
              checked={confirmEmpty}
              onChange={setConfirmEmpty}
              disabled={busy}
            />
            <Button type="submit" variant="danger" busy={busy} disabled={!native || !confirmEmpty}>
              {busy ? "Backing up your vault…" : "Back up vault and start fresh"}
            </Button>
          </form>
        ) : (
          <form className="gateway__form" onSubmit={submit}>
            {mode === "restore" ? (
              <>
                <Field
                  ref={fileRef}
                  label="Encrypted vault file"
                  type="file"
                  accept=".json,application/json"
                  required={!fileChosen}
                  onChange={(e) => void chooseFile(e.target.files?.[0])}
                />
                <Check label="Use a recovery key" checked={useRecoveryKey} onChange={setUseRecoveryKey} disabled={busy} />
              </>
            ) : null}
            {recoveryKeyInput ? (
              <div className="gateway__recovery-file">
                <Button
                  variant="secondary"
                  icon="upload"
                  disabled={disabled || (mode === "restore" && !fileChosen)}
                  onClick={uploadRecoveryFile}
                >
                  Upload recovery file
                </Button>
                <p className="tv-field__hint">
                  Choose the .txt file saved for this vault. It stays on this device. A new vault needs its own new
                  recovery key; an older key will not unlock it. You can also paste the key below.
                </p>
              </div>
            ) : null}
            <Field
              key={secretFieldKey}
              ref={secretRef}
              label={recoveryKeyInput ? "Recovery key" : "Vault passphrase"}
              type="password"
              required
              maxLength={1024}
              minLength={creating ? 12 : undefined}
              autoComplete={recoveryKeyInput ? "off" : creating ? "new-password" : "current-password"}
              value={secret}
              onChange={(e) => setSecret(e.target.value)}
            />
            {creating ? (
              <Field
                ref={repeatRef}
                label="Repeat passphrase"
                type="password"
                required
                minLength={12}
                maxLength={1024}
                autoComplete="new-password"
                value={repeat}
                onChange={(e) => setRepeat(e.target.value)}
              />
            ) : null}
            <Button
              type="submit"
              variant="primary"
              size="large"
              busy={busy}
              disabled={!native || (mode === "restore" && !fileChosen)}
            >
              {submitLabel}
            </Button>
          </form>
        )}

        <ErrorLine text={error} />

        <nav className="gateway__links" aria-label="Vault options">
          {vaultExists ? (
            mode === "password" ? (
              <LinkButton disabled={busy} onClick={() => setMode("forgot")}>
                Forgot passphrase?
              </LinkButton>
            ) : (
              <>
                <LinkButton disabled={busy} onClick={() => setMode("password")}>
                  Back to unlock
                </LinkButton>
                {mode === "recovery" || mode === "startFresh" ? (
                  <LinkButton disabled={busy} onClick={() => setMode("forgot")}>
                    Other recovery options
                  </LinkButton>
                ) : null}
              </>
            )
          ) : mode === "restore" ? (
            <LinkButton disabled={busy} onClick={() => setMode("password")}>
              Create a new vault instead
            </LinkButton>
          ) : (
            <LinkButton disabled={busy} onClick={() => setMode("restore")}>
              Restore an existing vault
            </LinkButton>
          )}
        </nav>

        <p className="gateway__fine">Your passphrase never leaves this device.</p>
      </section>
      <ErrorLine text={appError} className="gateway__app-error" />
    </main>
  );
}

function LinkButton({ children, onClick, disabled }: { children: string; onClick: () => void; disabled: boolean }) {
  return (
    <button type="button" className="tv-link" onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}
