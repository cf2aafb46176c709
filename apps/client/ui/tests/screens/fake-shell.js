// A scripted stand-in for the shell's `window.__tolvane`, installed before the page's own scripts. It keeps
// a tiny vault model, records every call in `window.__tolvaneTest.calls` and can emit the core's events.
// Its replies and refusals have the forms and sentences the core gives, so screenshots show what users see.
(config) => {
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const state = {
    vaultExists: config.vaultExists,
    locked: config.locked,
    passphrase: config.passphrase ?? "correct horse battery staple",
    // "recovery-v1:<vault id>:<secret>", lowercase hex, as the core writes it.
    recoveryKey:
      config.recoveryKey ??
      "recovery-v1:ff09cb62ebf8e880597dc42f8b8bcb4b:d7565de01856527526456313513a81ff17773d84d86bb0696fc1c0f6219eedb7",
    snapshot: clone(config.snapshot),
    savedKeyPath: config.savedKeyPath ?? "/home/user/Documents/brindmark-recovery-key.txt",
    archivedPath: "/home/user/.local/share/app.tolvane.ssh/vault-backup-1YXJ1o.json",
  };
  const calls = [];
  const listeners = new Map();
  const emit = (event) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler();
  };
  const emptySnapshot = { hosts: [], groups: [], identities: [], snippets: [], layouts: [], revision: 1 };
  // A recovery key names its vault before its secret: one naming another vault is refused as such.
  const unlockWith = (secret, recovery) => {
    if (recovery && !secret.startsWith(state.recoveryKey.slice(0, state.recoveryKey.lastIndexOf(":") + 1)))
      throw "Recovery key belongs to another vault";
    if (secret !== (recovery ? state.recoveryKey : state.passphrase)) throw "Incorrect secret or damaged vault";
    state.locked = false;
    return clone(state.snapshot ?? emptySnapshot);
  };
  const isVaultFile = (text) => {
    try {
      return typeof JSON.parse(text)?.format === "number";
    } catch {
      return false;
    }
  };
  const commands = {
    startup_status: () => ({ vaultExists: state.vaultExists, locked: state.locked, fixtureMode: false, fixtureKind: null }),
    vault_snapshot: () => {
      if (state.locked) throw "Vault is locked";
      return clone(state.snapshot ?? emptySnapshot);
    },
    vault_create: ({ password }) => {
      state.vaultExists = true;
      state.locked = false;
      state.passphrase = password;
      state.snapshot = clone(emptySnapshot);
      return { recovery: state.recoveryKey, snapshot: clone(state.snapshot) };
    },
    vault_unlock: ({ secret, recovery }) => unlockWith(secret, recovery),
    vault_restore: ({ backup, secret, recovery }) => {
      if (typeof backup !== "string" || !isVaultFile(backup)) throw "Invalid vault format";
      return unlockWith(secret, recovery);
    },
    vault_use_recovery_file: () => (config.recoveryFileCancelled ? null : unlockWith(state.recoveryKey, true)),
    vault_archive_locked: ({ confirmed }) => {
      if (confirmed !== true || !state.locked) throw "Lock the vault and confirm before starting fresh";
      state.vaultExists = false;
      return state.archivedPath;
    },
    vault_lock: () => {
      state.locked = true;
      setTimeout(() => emit("vault-locked"), 0);
      return null;
    },
    vault_save_recovery_key: () => state.savedKeyPath,
    vault_backup: () => {
      if (state.locked) throw "Vault is locked";
      return '{"format":1}';
    },
    workspace_activity: () => null,
    agent_activity: () => ({ revision: state.snapshot?.revision ?? 0, enabled: false, pending: config.pending ?? 0 }),
    app_exit: () => {
      throw "Editor recovery has not been saved to disk. Unlock the vault, then save or discard the recovered edits before quitting.";
    },
  };
  window.__tolvane = {
    invoke(cmd, args) {
      calls.push({ cmd, args: clone(args ?? {}) });
      const body = commands[cmd];
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          if (!body) return reject(`Command ${cmd} not found`);
          try {
            resolve(body(args ?? {}));
          } catch (sentence) {
            reject(sentence);
          }
        }, config.latencyMs ?? 5);
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
  window.__tolvaneTest = { calls, emit, state };
};
