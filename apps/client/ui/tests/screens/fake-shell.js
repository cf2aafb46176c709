// @ts-check
// A scripted stand-in for the shell's `window.__tolvane`, installed before the page's own scripts: the one
// fake core of the screen tests. It keeps a tiny vault model, a small remote file system with the core's
// text revisions (`config.files`), the editor's recovery drafts and the window's close interception; it
// records every call in `window.__tolvaneTest.calls` and can emit the core's events. Its replies and
// refusals have the forms and sentences the core gives, so screenshots show what users see.
//
// The type checker holds it to the core's printed command list (tests/screens/tsconfig.json, run by the unit
// tests): each handler is named as a command, destructures only that command's arguments and gives its
// reply. The file stays one plain arrow function: the screen tests inject its text into the page as it is.
/**
 * @typedef {import("../../src/api/commands").CommandName} CommandName
 * @typedef {import("../../src/api/commands").CommandReply<"vault_snapshot">} Snapshot
 * @typedef {Snapshot["hosts"][number]} Host
 * @typedef {import("../../src/api/commands").CommandReply<"vault_preview_import">["entries"][number]} PreviewEntry
 * @typedef {import("../../src/api/commands").CommandReply<"session_views">[number]} SessionView
 * @typedef {import("../../src/api/commands").CommandArgs<"editor_draft_put">["draft"]} Draft
 * @typedef {import("../../src/api/commands").CommandReply<"workspace_preferences">} Preferences
 */
/**
 * A command's arguments as its handler takes them; those of a command without any have no key at all, so
 * that a handler destructuring one is refused too.
 * @template {CommandName} N
 * @typedef {string extends keyof import("../../src/api/commands").CommandArgs<N>
 *   ? Record<never, never> : import("../../src/api/commands").CommandArgs<N>} HandlerArgs
 */
/**
 * @template {CommandName} N
 * @typedef {import("../../src/api/commands").CommandReply<N>} Reply
 */
/**
 * The commands the fake answers; the page may call others, which it refuses as the core refuses an unknown one.
 * @typedef {{ [N in CommandName]?: (args: HandlerArgs<N>) => Reply<N> | Promise<Reply<N>> }} Handlers
 */
/**
 * What a screen test hands the fake: the state it starts in, and refusals (the core's sentences) it scripts.
 * @typedef {object} FakeConfig
 * @property {boolean} vaultExists
 * @property {boolean} locked
 * @property {string} [passphrase]
 * @property {string} [recoveryKey]
 * @property {boolean} [recoveryFileCancelled] the recovery file's picker is cancelled
 * @property {string} [savedKeyPath]
 * @property {Snapshot | null} [snapshot]
 * @property {SessionView[]} [sessions]
 * @property {Preferences} [preferences]
 * @property {import("../../src/api/commands").CommandReply<"app_release_info">} [release]
 * @property {import("../../src/api/commands").CommandReply<"app_check_update">} [update]
 * @property {number} [pending] the agent's jobs waiting for a decision
 * @property {Record<string, string>} [files] remote text files by path
 * @property {string[]} [rootOwned] paths only an administrator may save
 * @property {string} [sudoPassword]
 * @property {import("../../src/api/shell").DesktopCursor} [cursor]
 * @property {number} [latencyMs] each reply's delay
 * @property {string} [conflictSentence]
 * @property {string} [adminRefusal]
 * @property {string} [draftRefusal]
 * @property {string} [snippetRefusal]
 * @property {string} [quickStartRefusal]
 * @property {string} [tunnelRefusal]
 * @property {string} [preferencesRefusal]
 * @property {string} [downloadRefusal]
 */
/** @param {FakeConfig} config */
(config) => {
  /** @type {<T>(value: T) => T} */
  const clone = (value) => JSON.parse(JSON.stringify(value));
  // The desktop's cursor blinking, as the shell hands it over.
  if (config.cursor) window.__tolvaneCursor = Object.freeze({ ...config.cursor });
  const state = {
    vaultExists: config.vaultExists,
    locked: config.locked,
    passphrase: config.passphrase ?? "correct horse battery staple",
    // "recovery-v1:<vault id>:<secret>", lowercase hex, as the core writes it.
    recoveryKey:
      config.recoveryKey ??
      "recovery-v1:ff09cb62ebf8e880597dc42f8b8bcb4b:d7565de01856527526456313513a81ff17773d84d86bb0696fc1c0f6219eedb7",
    snapshot: clone(config.snapshot ?? null),
    savedKeyPath: config.savedKeyPath ?? "/home/user/Documents/brindmark-recovery-key.txt",
    archivedPath: "/home/user/.local/share/app.tolvane.ssh/vault-backup-1YXJ1o.json",
    sessions: clone(config.sessions ?? []),
    /** @type {Preferences} */
    preferences: clone(config.preferences ?? { autoLockMinutes: 15, disconnectOnLock: false }),
    /** @type {Draft[]} */
    drafts: [],
    durable: true,
    /** @type {Set<() => void>} */
    closeHandlers: new Set(),
    // Failures the terminal of a session has yet to report, by session id.
    /** @type {Map<string, string>} */
    failures: new Map(),
    destroyed: 0,
  };
  /** @type {{ cmd: string; args: Record<string, unknown> }[]} */
  const calls = [];
  /** @type {Map<string, Set<() => void>>} */
  const listeners = new Map();
  /** @param {string} event */
  const emit = (event) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler();
  };
  const emptySnapshot = { hosts: [], groups: [], identities: [], snippets: [], layouts: [], revision: 1 };
  // A recovery key names its vault before its secret: one naming another vault is refused as such.
  /** @type {(secret: string, recovery: boolean) => Snapshot} */
  const unlockWith = (secret, recovery) => {
    if (recovery && !secret.startsWith(state.recoveryKey.slice(0, state.recoveryKey.lastIndexOf(":") + 1)))
      throw "Recovery key belongs to another vault";
    if (secret !== (recovery ? state.recoveryKey : state.passphrase)) throw "Incorrect secret or damaged vault";
    state.locked = false;
    return clone(state.snapshot ?? emptySnapshot);
  };
  /** @param {string} text */
  const isVaultFile = (text) => {
    try {
      return typeof JSON.parse(text)?.format === "number";
    } catch {
      return false;
    }
  };
  // Remote text files, as the core reads and saves them: a revision per content, refusals for root-owned
  // files and stale revisions.
  const files = new Map(Object.entries(config.files ?? {}).map(([path, text]) => [path, { text, revision: 1 }]));
  const rootOwned = new Set(config.rootOwned ?? []);
  /** @param {string} path */
  const readText = (path) => {
    const entry = files.get(path);
    if (!entry) throw "No such file";
    return { path, text: entry.text, revision: `r${entry.revision}` };
  };
  /** @type {(path: string, text: string) => ReturnType<typeof readText>} */
  const writeText = (path, text) => {
    const entry = files.get(path);
    files.set(path, { text, revision: (entry?.revision ?? 0) + 1 });
    return readText(path);
  };
  /** @type {(path: string, revision: string) => void} */
  const checkRevision = (path, revision) => {
    const entry = files.get(path);
    if (entry && `r${entry.revision}` !== revision) throw config.conflictSentence ?? "File changed on the server since it was opened";
  };
  const unlocked = () => {
    if (state.locked) throw "Vault is locked";
  };
  // The host library, as the core keeps it: versions bumped on save, revisions on every change.
  let nextId = 100;
  const library = () => {
    if (state.locked) throw "Vault is locked";
    if (!state.snapshot) state.snapshot = clone(emptySnapshot);
    return state.snapshot;
  };
  const STALE = "Vault changed; reopen the editor or preview before saving";
  /** @param {unknown} text */
  const blank = (text) => typeof text !== "string" || text.trim() === "";
  /** @param {string} text */
  const byteLength = (text) => new TextEncoder().encode(text).length;
  // Entries that may be added carry `blocked: null`, as the core writes them.
  // A flattened OpenSSH configuration: literal Host aliases with HostName, User and Port.
  /** @param {string} source */
  const previewOpenSsh = (source) => {
    if (byteLength(source) > 262144) throw "OpenSSH import exceeds 256 KiB";
    /** @type {PreviewEntry[]} */
    const entries = [];
    /** @type {PreviewEntry | null} */
    let current = null;
    for (const raw of source.split(/\r?\n/)) {
      const [keyword, ...rest] = raw.trim().split(/\s+/);
      if (!keyword || keyword.startsWith("#")) continue;
      const value = rest.join(" ");
      if (/^host$/i.test(keyword)) {
        current = { host: { id: "", version: 0, label: value, address: value, port: null, username: "", identityId: null, groupId: null, tags: [], notes: "" }, blocked: null, warnings: [] };
        entries.push(current);
      } else if (current && /^hostname$/i.test(keyword)) current.host.address = value;
      else if (current && /^user$/i.test(keyword)) current.host.username = value;
      else if (current && /^port$/i.test(keyword)) current.host.port = Number(value);
      else if (current && /^identityfile$/i.test(keyword)) current.warnings.push("IdentityFile is not read; choose an identity after import");
      if (current && value.includes("%")) current.blocked = "Token and environment substitutions are unsupported";
    }
    if (entries.length === 0) throw "No literal Host aliases found";
    return entries;
  };
  /** @param {string} source */
  const previewJson = (source) => {
    /** @type {{ format?: unknown; version?: unknown; hosts: Omit<Host, "id" | "version" | "identityId" | "groupId">[] }} */
    let document;
    try {
      document = JSON.parse(source);
    } catch {
      throw "Invalid portable host document";
    }
    if (document?.format !== "tolvane-ssh-hosts" || document?.version !== 1) throw "Unsupported portable host format";
    return document.hosts.map((row) => ({ host: { id: "", version: 0, identityId: null, groupId: null, ...row }, blocked: null, warnings: [] }));
  };
  /** @type {(source: string, format: string) => PreviewEntry[]} */
  const previewEntries = (source, format) => {
    const entries = format === "json" ? previewJson(source) : format === "openssh" ? previewOpenSsh(source) : null;
    if (!entries) throw "Unsupported import format";
    const known = library().hosts.map((h) => `${h.username}@${h.address}:${h.port ?? 22}`);
    for (const entry of entries)
      if (known.includes(`${entry.host.username}@${entry.host.address}:${entry.host.port ?? 22}`)) entry.blocked = "This host is already in your library";
    return entries;
  };
  const commit = () => {
    library().revision += 1;
    return clone(library());
  };
  /** @type {Handlers} */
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
    vault_save_host: ({ host, credential, shareCredential }) => {
      const vault = library();
      if (shareCredential && shareCredential.expectedRevision !== vault.revision) throw STALE;
      if (blank(host.label) || blank(host.address)) throw "Host label and address are required";
      if (byteLength(host.label) > 128 || byteLength(host.notes) > 16384) throw "Host metadata limit exceeded";
      const saved = clone(host);
      if (credential) {
        const identity = { id: `i${nextId++}`, name: host.label, kind: credential.kind, syncSecret: shareCredential?.enabled ?? false };
        vault.identities.push(identity);
        saved.identityId = identity.id;
      }
      if (saved.id === "") {
        Object.assign(saved, { id: `h${nextId++}`, version: 1 });
        vault.hosts.push(saved);
      } else {
        const index = vault.hosts.findIndex((h) => h.id === saved.id);
        if (index < 0) throw "Host not found";
        if (vault.hosts[index].version !== saved.version) throw STALE;
        saved.version += 1;
        vault.hosts[index] = saved;
      }
      return commit();
    },
    vault_delete_host: ({ id, version }) => {
      const vault = library();
      const index = vault.hosts.findIndex((h) => h.id === id);
      if (index < 0) throw "Host not found";
      if (vault.hosts[index].version !== version) throw "Host changed; reload before deleting";
      vault.hosts.splice(index, 1);
      return commit();
    },
    vault_save_group: ({ group }) => {
      if (blank(group.label)) throw "Group label is required";
      library().groups.push({ ...clone(group), id: `g${nextId++}` });
      return commit();
    },
    // The library, with the core's item rules and sentences.
    vault_save_snippet: ({ snippet }) => {
      if (config.snippetRefusal) throw config.snippetRefusal;
      const vault = library();
      if (blank(snippet.label) || byteLength(snippet.label) > 128 || byteLength(snippet.project) > 128 || byteLength(snippet.environment) > 64)
        throw "Invalid text field";
      const content = { command: !blank(snippet.command), note: !blank(snippet.notes), runbook: snippet.steps.length > 0 }[snippet.kind];
      if (!content || snippet.steps.length > 32) throw "Invalid library item";
      const saved = clone(snippet);
      if (saved.id === "") saved.id = `s${nextId++}`;
      const index = vault.snippets.findIndex((s) => s.id === saved.id);
      if (index < 0) vault.snippets.push(saved);
      else vault.snippets[index] = saved;
      return commit();
    },
    vault_delete_snippet: ({ id }) => {
      const vault = library();
      vault.snippets = vault.snippets.filter((s) => s.id !== id);
      return commit();
    },
    vault_preview_import: ({ source, format }) => ({ revision: library().revision, entries: previewEntries(source, format) }),
    vault_import_hosts: ({ source, format, selected, revision }) => {
      if (revision !== library().revision) throw STALE;
      const entries = previewEntries(source, format);
      for (const index of selected) {
        if (index >= entries.length) throw "Import selection changed; preview again";
        if (entries[index].blocked) throw "Selected host has unsupported settings";
      }
      for (const index of selected) library().hosts.push({ ...entries[index].host, id: `h${nextId++}`, version: 1 });
      return commit();
    },
    vault_export_hosts: () => {
      const hosts = library().hosts.map(({ label, address, port, username, tags, notes }) => ({ label, address, port: port ?? 22, username, tags, notes }));
      return JSON.stringify({ format: "tolvane-ssh-hosts", version: 1, hosts }, null, 2);
    },
    session_quick_start: ({ target }) => {
      if (config.quickStartRefusal) throw config.quickStartRefusal;
      if (blank(target?.address)) throw "Address is required";
      return "session-1";
    },
    // A saved host without an identity needs a one-time credential; with one, its row waits for the
    // server key's review.
    session_start: ({ hostId, credential }) => {
      const host = library().hosts.find((h) => h.id === hostId);
      if (!host) throw "Host not found";
      if (!host.identityId && !credential) throw "A password or private key is required";
      if (state.sessions.length >= 16) throw "This preview supports 16 concurrent tabs";
      const id = `session-${state.sessions.length + 1}`;
      const prompt = { algorithm: "ssh-ed25519", fingerprint: "SHA256:firstfirstfirstfirstfirstfirstfirstfirst1", previous: [] };
      state.sessions.push({ id, hostId, label: host.label, address: host.address, username: host.username, port: host.port ?? 22, status: "hostKey", error: null, prompt });
      return id;
    },
    // The session rows a screen starts with (none unless configured); a key decision settles its row.
    session_views: () => clone(state.sessions),
    session_directory: () => null,
    session_decide: ({ id, allow }) => {
      const row = state.sessions.find((session) => session.id === id);
      if (!row) throw "Session not found";
      Object.assign(row, allow ? { status: "connected", prompt: null } : { status: "failed", prompt: null, error: "Server host key was not accepted" });
      return null;
    },
    session_close: ({ id }) => {
      state.sessions = state.sessions.filter((session) => session.id !== id);
      return null;
    },
    // A connected session's terminal stays quiet: each poll waits as the core's does and brings nothing.
    // A session the core closed ends its terminal as the core's does, after its failure when it failed.
    session_events: ({ id }) => {
      if (state.sessions.find((session) => session.id === id)?.status !== "closed")
        return new Promise((resolve) => setTimeout(() => resolve([]), 500));
      const failure = state.failures.get(id);
      state.failures.delete(id);
      return failure ? [{ kind: "failure", message: failure }, { kind: "closed", exitStatus: null }] : [{ kind: "closed", exitStatus: null }];
    },
    session_resize: () => null,
    session_input: () => null,
    tunnel_list: () => [],
    // A taken local port, and a server that refuses a listener and so loses its connection, as the core
    // answers them.
    tunnel_open: () => {
      if (config.tunnelRefusal) throw config.tunnelRefusal;
      throw "Tunnel opening is not scripted in this test";
    },
    tunnel_open_remote: ({ id }) => {
      const row = state.sessions.find((session) => session.id === id);
      const refused = "Server refused or did not confirm remote forwarding; SSH connection closed";
      if (row) Object.assign(row, { status: "closed", error: refused });
      throw refused;
    },
    workspace_activity: () => null,
    file_read_text: ({ path }) => readText(path),
    file_save_text: ({ path, text, revision }) => {
      if (rootOwned.has(path)) throw "Permission denied";
      checkRevision(path, revision);
      return writeText(path, text);
    },
    file_save_text_admin: ({ path, text, revision, password }) => {
      if (password !== config.sudoPassword) throw config.adminRefusal ?? "sudo refused the password";
      checkRevision(path, revision);
      return writeText(path, text);
    },
    file_rename: ({ from, to }) => {
      const entry = files.get(from);
      if (!entry) throw "No such file";
      files.delete(from);
      files.set(to, entry);
      return null;
    },
    // The editor's recovery drafts, kept while the vault is open.
    editor_drafts_list: () => {
      unlocked();
      return { drafts: clone(state.drafts), durable: state.durable };
    },
    editor_drafts_replace: ({ drafts }) => {
      unlocked();
      if (drafts.length > 12) throw "Editor recovery supports at most 12 documents";
      if (config.draftRefusal && drafts.length > 0) throw config.draftRefusal;
      state.drafts = clone(drafts);
      return null;
    },
    agent_activity: () => ({ revision: state.snapshot?.revision ?? 0, enabled: false, pending: config.pending ?? 0 }),
    // This device's preferences and the release information of a build without an update channel, unless
    // the test gives others.
    workspace_preferences: () => clone(state.preferences),
    workspace_save_preferences: ({ preferences }) => {
      if (![5, 15, 30, 60, null].includes(preferences?.autoLockMinutes)) throw "Choose a supported auto-lock interval";
      if (config.preferencesRefusal) throw config.preferencesRefusal;
      state.preferences = clone(preferences);
      return null;
    },
    app_release_info: () =>
      clone(config.release ?? { version: "0.1.0", channel: "stable", updatesEnabled: false, websiteUrl: null, feedbackUrl: null }),
    app_check_update: () => clone(config.update ?? null),
    app_download_update: () => {
      if (config.downloadRefusal) throw config.downloadRefusal;
      return null;
    },
    app_install_update: () => null,
    app_exit: () => {
      throw "Editor recovery has not been saved to disk. Unlock the vault, then save or discard the recovered edits before quitting.";
    },
  };
  // Looked up by the name the page sends, which may be any: a command the fake lacks is refused as the core
  // refuses it.
  /** @type {Map<string, Function>} */
  const handlers = new Map(Object.entries(commands));
  // The shell's interface, and the window's close interception the editor's close protection uses.
  const shell = {
    /** @type {(cmd: string, args?: Record<string, unknown>) => Promise<unknown>} */
    invoke(cmd, args) {
      calls.push({ cmd, args: clone(args ?? {}) });
      const body = handlers.get(cmd);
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
    /** @type {(event: string, handler: () => void) => () => void} */
    listen(event, handler) {
      const subscribed = listeners.get(event) ?? new Set();
      listeners.set(event, subscribed.add(handler));
      return () => subscribed.delete(handler);
    },
    /** @type {(handler: () => void) => () => void} */
    onCloseRequested(handler) {
      state.closeHandlers.add(handler);
      return () => state.closeHandlers.delete(handler);
    },
    destroyWindow() {
      calls.push({ cmd: "destroyWindow", args: {} });
      state.destroyed += 1;
      return Promise.resolve(null);
    },
  };
  window.__tolvane = shell;
  window.__tolvaneTest = {
    calls,
    emit,
    state,
    files: () => Object.fromEntries([...files].map(([path, entry]) => [path, entry.text])),
    write: writeText,
    requestClose: () => [...state.closeHandlers].forEach((handler) => handler()),
    // The session's terminal fails with `message`, and its row closes keeping it, as the core's do.
    /** @type {(id: string, message: string) => void} */
    failSession: (id, message) => {
      const row = state.sessions.find((session) => session.id === id);
      if (!row) return;
      state.failures.set(id, message);
      Object.assign(row, { status: "closed", error: message });
    },
  };
};
