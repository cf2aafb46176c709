// A scripted stand-in for the shell's `window.__tolvane` for the editor screens: a small remote file
// system with the core's text revisions and refusals, the recovery draft store, lock and unlock, and the
// window close interception. Every call is logged in `window.__editorTest.calls`.
(config) => {
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const files = new Map(Object.entries(config.files).map(([path, text]) => [path, { text, revision: 1 }]));
  const rootOwned = new Set(config.rootOwned ?? []);
  const state = { locked: false, drafts: [], durable: true, closeHandlers: new Set(), destroyed: 0 };
  const calls = [];
  const read = (path) => {
    const entry = files.get(path);
    if (!entry) throw "No such file";
    return { path, text: entry.text, revision: `r${entry.revision}` };
  };
  const write = (path, text) => {
    const entry = files.get(path);
    files.set(path, { text, revision: (entry?.revision ?? 0) + 1 });
    return read(path);
  };
  const checkRevision = (path, revision) => {
    const entry = files.get(path);
    if (entry && `r${entry.revision}` !== revision) throw config.conflictSentence ?? "File changed on the server since it was opened";
  };
  const unlocked = () => {
    if (state.locked) throw "Vault is locked";
  };
  const commands = {
    file_read_text: ({ path }) => read(path),
    file_save_text: ({ path, text, revision }) => {
      if (rootOwned.has(path)) throw "Permission denied";
      checkRevision(path, revision);
      return write(path, text);
    },
    file_save_text_admin: ({ path, text, revision, password }) => {
      if (password !== config.sudoPassword) throw config.adminRefusal ?? "sudo refused the password";
      checkRevision(path, revision);
      return write(path, text);
    },
    file_rename: ({ from, to }) => {
      const entry = files.get(from);
      if (!entry) throw "No such file";
      files.delete(from);
      files.set(to, entry);
      return null;
    },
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
    vault_snapshot: () => {
      unlocked();
      return { hosts: [], groups: [], identities: [], snippets: [], layouts: [], revision: calls.length };
    },
    vault_lock: () => {
      state.locked = true;
      return null;
    },
    vault_unlock: () => {
      state.locked = false;
      return null;
    },
  };
  const answer = (cmd, args) => {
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
  };
  window.__tolvane = {
    invoke: answer,
    listen: () => () => {},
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
  window.__editorTest = {
    calls,
    state,
    files: () => Object.fromEntries([...files].map(([path, entry]) => [path, entry.text])),
    write,
    requestClose: () => [...state.closeHandlers].forEach((handler) => handler()),
  };
};
