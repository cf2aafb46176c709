// A scripted stand-in for the shell's `window.__tolvane`, installed before the page's own scripts. It keeps
// a tiny vault model, records every call in `window.__tolvaneTest.calls` and can emit the core's events.
(config) => {
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const state = {
    vaultExists: config.vaultExists,
    locked: config.locked,
    passphrase: config.passphrase ?? "correct horse battery staple",
    recoveryKey: config.recoveryKey ?? "TVRK-7Q2M-XW4P-9HBD-KF3N-LZ8C-R6TJ-Y5VA",
    snapshot: clone(config.snapshot),
    savedKeyPath: config.savedKeyPath ?? "/home/user/Documents/tolvane-ssh-recovery-key.txt",
    archivedPath: "/home/user/.local/share/app.tolvane.ssh/user-vault.archived.json",
  };
  const calls = [];
  const listeners = new Map();
  const emit = (event) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler();
  };
  const emptySnapshot = { hosts: [], groups: [], identities: [], snippets: [], layouts: [], revision: 1 };
  const unlockWith = (secret, recovery) => {
    const expected = recovery ? state.recoveryKey : state.passphrase;
    if (secret !== expected) throw recovery ? "Recovery key does not unlock this vault" : "Wrong passphrase";
    state.locked = false;
    return clone(state.snapshot ?? emptySnapshot);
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
      if (typeof backup !== "string" || !backup.length) throw "Invalid vault backup";
      return unlockWith(secret, recovery);
    },
    vault_use_recovery_file: () => (config.recoveryFileCancelled ? null : unlockWith(state.recoveryKey, true)),
    vault_archive_locked: ({ confirmed }) => {
      if (confirmed !== true) throw "Confirm the archive first";
      state.vaultExists = false;
      return state.archivedPath;
    },
    vault_lock: () => {
      state.locked = true;
      setTimeout(() => emit("vault-locked"), 0);
      return null;
    },
    vault_save_recovery_key: () => state.savedKeyPath,
    vault_backup: () => '{"format":"tolvane-vault"}',
    workspace_activity: () => null,
    agent_activity: () => ({ revision: state.snapshot?.revision ?? 0, enabled: false, pending: config.pending ?? 0 }),
    app_exit: () => {
      throw "Editor recovery drafts are not saved yet";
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
