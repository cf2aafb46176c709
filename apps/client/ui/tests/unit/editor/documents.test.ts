import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ABSENT_REVISION,
  DELETED_ON_SERVER,
  DETACHED_SAVE,
  EditorDocuments,
  FILE_DELETED,
  RENAME_BUSY,
  REVIEW_STALE,
  SAVE_PERMISSION,
  SAVE_TOO_LARGE,
  TOO_MANY_FILES,
  WATCH_INTERVAL_MS,
  movedUnrefreshed,
  refreshFailed,
  renameConflict,
  saveFailed,
  shownError,
} from "../../../src/screens/editor/documents";
import { draftLabel, UNSUPPORTED_METADATA } from "../../../src/screens/editor/model";
import { deferred, fakeCore, type FakeCore } from "./fake-core";

const s1 = { id: "s1", hostId: "h1", label: "Build runner", address: "10.0.0.5", port: 22, username: "ci" };
const s2 = { id: "s2", hostId: "h2", label: "Mail relay", address: "mail.example.net", port: 2222, username: "root" };

// A tiny server: path to [text, revision]; saves check the revision like the core does.
function server(files: Record<string, string>) {
  const disk = new Map(Object.entries(files).map(([path, text]) => [path, { text, revision: 1 }]));
  const read = (path: string) => {
    const entry = disk.get(path);
    if (!entry) throw "No such file";
    return { path, text: entry.text, revision: `r${entry.revision}` };
  };
  const core = fakeCore({
    editor_drafts_list: () => ({ drafts: [], durable: true }),
    editor_drafts_replace: () => null,
    vault_snapshot: () => ({ revision: 1 }),
    file_read_text: (args) => read(String(args.path)),
    file_save_text: (args) => {
      const entry = disk.get(String(args.path));
      // As the core: a file that is gone is created again only with the revision of an absent file.
      if (!entry && args.revision !== ABSENT_REVISION) throw "No such file";
      if (entry && args.revision === ABSENT_REVISION) throw "Save conflict: a file appeared at this path on the server; reload before saving";
      if (entry && `r${entry.revision}` !== args.revision) throw "File changed on the server";
      disk.set(String(args.path), { text: String(args.text), revision: (entry?.revision ?? 0) + 1 });
      return read(String(args.path));
    },
    file_rename: (args) => {
      const entry = disk.get(String(args.from));
      if (!entry) throw "No such file";
      disk.delete(String(args.from));
      disk.set(String(args.to), entry);
      return null;
    },
  });
  const write = (path: string, text: string) => disk.set(path, { text, revision: (disk.get(path)?.revision ?? 0) + 1 });
  return { core, disk, write };
}

function setup(core: FakeCore, visible = () => true) {
  const store = new EditorDocuments({ call: core.call, adoptSnapshot: () => {}, pageVisible: visible });
  store.start();
  return store;
}
const docs = (store: EditorDocuments) => store.getState().documents;
const paths = (store: EditorDocuments) => docs(store).map((d) => d.path);
const doc = (store: EditorDocuments, path: string) => docs(store).find((d) => d.path === path)!;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("opening files", () => {
  it("a preview tab is replaced by the next file of its session, unless pinned or edited", async () => {
    const { core } = server({ "/a": "a", "/b": "b", "/c": "c", "/d": "d", "/x": "x" });
    const store = setup(core);
    await store.openFile(s1, "/a", false);
    await store.openFile(s1, "/b", false);
    expect(paths(store)).toEqual(["/b"]);
    store.pin(doc(store, "/b").key);
    await store.openFile(s1, "/c", false);
    store.changeText(doc(store, "/c").key, "c!"); // typing pins
    expect(doc(store, "/c").pinned).toBe(true);
    await store.openFile(s2, "/x", false); // another session's preview stays
    await store.openFile(s1, "/d", false);
    expect(paths(store)).toEqual(["/b", "/c", "/x", "/d"]);
    expect(store.getState().activeKey).toBe(doc(store, "/d").key);
    expect(store.getState().shown).toBe(true);
  });

  it("a failed open's sentence goes once a later file opens", async () => {
    const { core } = server({ "/ok": "fine" });
    const store = setup(core);
    await store.openFile(s1, "/latin1.txt", true);
    expect(store.getState().error).toBe("Could not open /latin1.txt: No such file");
    await store.openFile(s1, "/ok", true);
    expect(store.getState().error).toBe("");
  });

  it("a failed open's sentence shows only on the tab of its session", async () => {
    const { core } = server({});
    const store = setup(core);
    store.syncSessions([s1, s2], "s1");
    await store.openPath("s1", "/gone", true);
    expect(shownError(store.getState())).toBe("Could not open /gone: No such file");
    store.syncSessions([s1, s2], "s2");
    expect(shownError(store.getState())).toBe("");
    store.syncSessions([s1, s2], "s1");
    expect(shownError(store.getState())).toBe("Could not open /gone: No such file");
    // The workspace's own messages show on every tab.
    store.showError("Could not remove the recovery draft: Vault is locked");
    store.syncSessions([s1, s2], "s2");
    expect(shownError(store.getState())).toBe("Could not remove the recovery draft: Vault is locked");
  });

  it("a thirteenth file is refused and the tabs stay as they were", async () => {
    const files = Object.fromEntries(Array.from({ length: 13 }, (_, i) => [`/f${i}`, `${i}`]));
    const { core } = server(files);
    const store = setup(core);
    for (let i = 0; i < 12; i++) await store.openFile(s1, `/f${i}`, true);
    const before = docs(store);
    await store.openFile(s1, "/f12", true);
    expect(docs(store)).toBe(before);
    expect(store.getState().error).toBe(`Could not open /f12: ${TOO_MANY_FILES}`);
  });

  it("requests for the same file share one call, and a pinned one pins", async () => {
    const { core } = server({ "/a": "a" });
    const store = setup(core);
    const first = store.openFile(s1, "/a", false);
    const second = store.openFile(s1, "/a", true);
    expect(store.getState().opening).toBe("/a");
    await Promise.all([first, second]);
    expect(core.count("file_read_text")).toBe(1);
    expect(doc(store, "/a").pinned).toBe(true);
    expect(store.getState().opening).toBeNull();
  });

  it("a superseded reply is dropped, unless pinned, when it is kept but not activated", async () => {
    const { core } = server({ "/slow": "s", "/pinned": "p", "/fast": "f" });
    const gates = new Map<string, ReturnType<typeof deferred<unknown>>>();
    core.on("file_read_text", (args) => {
      const gate = deferred<unknown>();
      gates.set(String(args.path), gate);
      return gate.promise.then(() => ({ path: args.path, text: "t", revision: "r1" }));
    });
    const store = setup(core);
    const slow = store.openFile(s1, "/slow", false);
    const pinned = store.openFile(s2, "/pinned", true);
    const fast = store.openFile(s1, "/fast", false);
    await vi.advanceTimersByTimeAsync(0);
    gates.get("/fast")!.resolve(null);
    await fast;
    gates.get("/slow")!.resolve(null);
    gates.get("/pinned")!.resolve(null);
    await Promise.all([slow, pinned]);
    expect(paths(store)).toEqual(["/fast", "/pinned"]);
    expect(store.getState().activeKey).toBe(doc(store, "/fast").key);
  });

  it.each([
    ["a pinned open", true, "Could not open /gone: No such file"],
    ["a preview", false, ""],
  ])("%s that fails after it was superseded: said only when it would have been kept", async (_name, pin, said) => {
    const { core } = server({ "/a": "a" });
    const store = setup(core);
    await store.openFile(s1, "/a", true);
    const gate = deferred<unknown>();
    core.on("file_read_text", () => gate.promise);
    const opening = store.openFile(s1, "/gone", pin);
    store.activate(doc(store, "/a").key);
    await vi.advanceTimersByTimeAsync(0);
    expect(core.count("file_read_text")).toBe(2);
    gate.reject("No such file");
    await opening;
    expect(paths(store)).toEqual(["/a"]);
    expect(store.getState().error).toBe(said);
  });

  it("switching tabs supersedes a pending open", async () => {
    const { core } = server({ "/a": "a", "/b": "b" });
    const store = setup(core);
    await store.openFile(s1, "/a", true);
    const gate = deferred<unknown>();
    core.on("file_read_text", () => gate.promise);
    const opening = store.openFile(s1, "/b", false);
    store.activate(doc(store, "/a").key);
    gate.resolve({ path: "/b", text: "b", revision: "r1" });
    await opening;
    expect(paths(store)).toEqual(["/a"]);
  });

  it("reopening refreshes a clean document and keeps unsaved text, storing the server file to compare", async () => {
    const { core, write } = server({ "/a": "one", "/b": "two" });
    const store = setup(core);
    await store.openFile(s1, "/a", true);
    await store.openFile(s1, "/b", true);
    store.changeText(doc(store, "/b").key, "two, edited");
    write("/a", "one, from the server");
    write("/b", "two, from the server");
    await store.openFile(s1, "/a", false);
    await store.openFile(s1, "/b", false);
    expect(doc(store, "/a")).toMatchObject({ text: "one, from the server", baseText: "one, from the server", revision: "r2", textVersion: 1 });
    expect(doc(store, "/b")).toMatchObject({ text: "two, edited", baseText: "two", revision: "r1", comparison: { text: "two, from the server", revision: "r2" } });
  });

  it.each([
    ["a relative path", s1, "etc/hosts"],
    ["a path with a control character", s1, "/tmp/a\u0007b"],
    ["a path over 4096 bytes", s1, "/" + "a".repeat(4096)],
    ["an address over 253 bytes", { ...s1, address: "a".repeat(254) }, "/a"],
    ["a user name over 128 bytes", { ...s1, username: "u".repeat(129) }, "/a"],
    ["a user name with a control character", { ...s1, username: "ci\n" }, "/a"],
  ])("refuses %s", async (_name, session, path) => {
    const core = fakeCore({ editor_drafts_list: () => ({ drafts: [], durable: true }), file_read_text: (args) => ({ path: args.path, text: "", revision: "r1" }) });
    const store = setup(core);
    await store.openFile(session, path, false);
    expect(docs(store)).toEqual([]);
    expect(store.getState().error).toBe(`Could not open ${path}: ${UNSUPPORTED_METADATA}`);
  });

  it.each([
    ["Build\trunner\n", "Build runner"],
    ["  \u0000 ", "Remote server"],
    ["é".repeat(70), "é".repeat(64)],
    ["a".repeat(127) + "€", "a".repeat(127)],
  ])("the host label %j is kept as %j", (label, kept) => {
    expect(draftLabel(label)).toBe(kept);
  });
});

describe("watching the active document", () => {
  async function watched(files: Record<string, string>, visible = () => true) {
    const srv = server(files);
    const store = setup(srv.core, visible);
    await store.openFile(s1, "/a", true);
    return { ...srv, store, key: doc(store, "/a").key };
  }
  const tick = () => vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);

  it("a clean document follows the server", async () => {
    const { store, write, core } = await watched({ "/a": "1" });
    const reads = core.count("file_read_text");
    write("/a", "2");
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS - 1);
    expect(core.count("file_read_text")).toBe(reads);
    await vi.advanceTimersByTimeAsync(1);
    expect(doc(store, "/a")).toMatchObject({ text: "2", baseText: "2", revision: "r2", externalChanged: false });
  });

  it("a dirty document whose base is still the server text takes the new revision silently", async () => {
    const { store, disk, key } = await watched({ "/a": "1" });
    store.changeText(key, "1!");
    disk.set("/a", { text: "1", revision: 5 }); // touched, same content
    await tick();
    expect(doc(store, "/a")).toMatchObject({ text: "1!", revision: "r5", externalChanged: false });
  });

  it("a dirty document under a server change is flagged, its text kept", async () => {
    const { store, write, key } = await watched({ "/a": "1" });
    store.changeText(key, "mine");
    write("/a", "theirs");
    await tick();
    expect(doc(store, "/a")).toMatchObject({ text: "mine", baseText: "1", revision: "r1", externalChanged: true });
  });

  it("a reply that comes after the document moved on is not applied", async () => {
    const { store, core, write, key } = await watched({ "/a": "1" });
    const gate = deferred<unknown>();
    core.on("file_read_text", () => gate.promise);
    write("/a", "2");
    await tick();
    store.patchDocument(key, { revision: "r9" }); // a save landed meanwhile
    gate.resolve({ path: "/a", text: "stale", revision: "r2" });
    await vi.advanceTimersByTimeAsync(0);
    expect(doc(store, "/a")).toMatchObject({ text: "1", revision: "r9" });
  });

  it.each([
    ["hidden editor", (s: EditorDocuments) => s.setShown(false), () => true],
    ["hidden page", () => {}, () => false],
    ["detached document", (s: EditorDocuments) => s.forgetSession("s1"), () => true],
  ])("no checks with a %s", async (_name, change, visible) => {
    const { store, core, key } = await watched({ "/a": "1" }, visible);
    store.changeText(key, "keep me"); // so the document survives a forgotten session
    change(store);
    const reads = core.count("file_read_text");
    await tick();
    await tick();
    expect(core.count("file_read_text")).toBe(reads);
  });

  it("a failed check keeps the text and says so", async () => {
    const { store, core } = await watched({ "/a": "1" });
    core.on("file_read_text", () => {
      throw "Session is not connected";
    });
    await tick();
    expect(doc(store, "/a").remoteStatus).toBe(refreshFailed("Session is not connected"));
    expect(doc(store, "/a").remoteStatus).toBe("Could not refresh from server: Session is not connected. Your text is kept here.");
    expect(doc(store, "/a").text).toBe("1");
    core.on("file_read_text", (args) => ({ path: args.path, text: "1", revision: "r1" }));
    await tick();
    expect(doc(store, "/a").remoteStatus).toBe("");
  });
});

describe("saving", () => {
  async function edited(files: Record<string, string>) {
    const srv = server(files);
    const store = setup(srv.core);
    await store.openFile(s1, "/a", true);
    const key = doc(store, "/a").key;
    store.changeText(key, "edited");
    return { ...srv, store, key };
  }

  // Deleted on the server while open: the watcher or a save says so in the files panel's words, once, and
  // the next save creates the file again, unless one has reappeared there meanwhile.
  it.each([
    ["the watcher notices first", true],
    ["a save finds it first", false],
  ])("a file deleted on the server can be saved again at its path (%s)", async (_name, watcherFirst) => {
    const { store, core, key, disk, write } = await edited({ "/a": "orig" });
    disk.delete("/a");
    if (watcherFirst) {
      await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
      expect(doc(store, "/a")).toMatchObject({ remoteStatus: DELETED_ON_SERVER, error: "", revision: ABSENT_REVISION, text: "edited" });
    } else {
      await store.saveDocument(key);
      expect(doc(store, "/a")).toMatchObject({ error: DELETED_ON_SERVER, remoteStatus: "", revision: ABSENT_REVISION, text: "edited" });
    }
    expect(DELETED_ON_SERVER).toBe("This file was deleted from the server. Your unsaved text is kept here. Save to create it again at this path.");
    // Another check of the missing file changes nothing.
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(doc(store, "/a").error + doc(store, "/a").remoteStatus).toBe(DELETED_ON_SERVER);

    await store.saveDocument(key);
    expect(core.calls.filter((c) => c.cmd === "file_save_text").at(-1)!.args).toMatchObject({ path: "/a", text: "edited", revision: ABSENT_REVISION });
    expect(disk.get("/a")!.text).toBe("edited");
    expect(doc(store, "/a")).toMatchObject({ baseText: "edited", revision: "r1", error: "", remoteStatus: "" });

    // Deleted again, and someone else's file stands there before the save: it is kept.
    store.changeText(key, "second");
    disk.delete("/a");
    await store.saveDocument(key);
    write("/a", "theirs");
    await store.saveDocument(key);
    expect(disk.get("/a")!.text).toBe("theirs");
    expect(doc(store, "/a").error).toBe(saveFailed("Save conflict: a file appeared at this path on the server; reload before saving"));
    expect(doc(store, "/a").error).toBe("Save conflict: a file appeared at this path on the server. Your edits are still here. Use Compare with server to inspect the current file.");
  });

  it("saves with the revision it was based on", async () => {
    const { store, core, key, disk } = await edited({ "/a": "orig" });
    await store.saveDocument(key);
    expect(core.calls.find((c) => c.cmd === "file_save_text")!.args).toEqual({ id: "s1", path: "/a", text: "edited", revision: "r1" });
    expect(disk.get("/a")!.text).toBe("edited");
    expect(doc(store, "/a")).toMatchObject({ text: "edited", baseText: "edited", revision: "r2", saving: false, error: "" });
  });

  it("after a server change, Accept my version lets the next save replace exactly the compared text", async () => {
    const { store, write, key, disk } = await edited({ "/a": "orig" });
    write("/a", "theirs");
    await vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS);
    expect(doc(store, "/a").externalChanged).toBe(true);
    await store.saveDocument(key);
    expect(doc(store, "/a").error).toBe(saveFailed("File changed on the server"));
    expect(doc(store, "/a").error).toBe("File changed on the server. Your edits are still here. Use Compare with server to inspect the current file.");
    await store.compareDocument(key);
    expect(doc(store, "/a").comparison).toEqual({ path: "/a", text: "theirs", revision: "r2" });
    store.acceptMyVersion(key);
    expect(doc(store, "/a")).toMatchObject({ text: "edited", baseText: "theirs", revision: "r2", comparison: null });
    await store.saveDocument(key);
    expect(disk.get("/a")!.text).toBe("edited");
  });

  it("Use server version replaces the text and rebuilds the editor", async () => {
    const { store, write, key } = await edited({ "/a": "orig" });
    write("/a", "theirs");
    await store.compareDocument(key);
    store.useServerVersion(key);
    expect(doc(store, "/a")).toMatchObject({ text: "theirs", baseText: "theirs", revision: "r2", comparison: null, textVersion: 1 });
  });

  it("a comparison voided by a discard is not applied", async () => {
    const { store, core, key } = await edited({ "/a": "orig" });
    const gate = deferred<unknown>();
    core.on("file_read_text", () => gate.promise);
    const comparing = store.compareDocument(key);
    store.changeText(key, "orig");
    await store.discardDocument(key);
    gate.resolve({ path: "/a", text: "x", revision: "r2" });
    await comparing;
    expect(docs(store)).toEqual([]);
  });

  it.each([
    ["Permission denied", SAVE_PERMISSION],
    ["SFTP: ACCESS DENIED while writing", SAVE_PERMISSION],
    ["No space left on device", saveFailed("No space left on device")],
  ])("a plain save refused with %j", async (sentence, error) => {
    const { store, core, key } = await edited({ "/a": "orig" });
    core.on("file_save_text", () => {
      throw sentence;
    });
    await store.saveDocument(key);
    expect(doc(store, "/a")).toMatchObject({ text: "edited", saving: false, error });
  });

  it("an administrator save sends the password and never gets the sudo advice", async () => {
    const { store, core, key } = await edited({ "/a": "orig" });
    const copy = { ...doc(store, "/a") };
    core.on("file_save_text_admin", () => {
      throw "sudo: permission denied";
    });
    await store.saveDocument(key, { copy, password: "hunter2" });
    expect(core.calls.find((c) => c.cmd === "file_save_text_admin")!.args).toEqual({ id: "s1", path: "/a", text: "edited", revision: "r1", password: "hunter2" });
    expect(doc(store, "/a").error).toBe(saveFailed("sudo: permission denied"));
  });

  it("an administrator save of a document that changed since the review is refused", async () => {
    const { store, core, key } = await edited({ "/a": "orig" });
    const copy = { ...doc(store, "/a") };
    store.changeText(key, "edited more");
    await store.saveDocument(key, { copy, password: null });
    expect(core.count("file_save_text_admin")).toBe(0);
    expect(doc(store, "/a").error).toBe(REVIEW_STALE);
  });

  it("a detached or oversized document is not sent", async () => {
    const { store, core, key } = await edited({ "/a": "orig" });
    store.changeText(key, "€".repeat(349526));
    await store.saveDocument(key);
    expect(doc(store, "/a").error).toBe(SAVE_TOO_LARGE);
    store.forgetSession("s1");
    await store.saveDocument(key);
    expect(doc(store, "/a").error).toBe(DETACHED_SAVE);
    expect(core.count("file_save_text")).toBe(0);
  });
});

describe("changes from the files panel", () => {
  async function opened() {
    const srv = server({ "/srv/app/a.txt": "a", "/srv/app/b.txt": "b", "/srv/other.txt": "o" });
    const store = setup(srv.core);
    for (const path of ["/srv/app/a.txt", "/srv/app/b.txt", "/srv/other.txt"]) await store.openFile(s1, path, true);
    return { ...srv, store };
  }

  it("a renamed folder keeps its documents' unsaved text under the new paths", async () => {
    const { store, core, disk } = await opened();
    store.activate(doc(store, "/srv/app/a.txt").key);
    store.changeText(doc(store, "/srv/app/a.txt").key, "a, edited");
    for (const path of ["/srv/app/a.txt", "/srv/app/b.txt"]) disk.set(path.replace("/app/", "/web/"), disk.get(path)!);
    core.on("file_rename", () => null);
    await store.renamePath("s1", "/srv/app", "/srv/web");
    expect(paths(store)).toEqual(["/srv/web/a.txt", "/srv/web/b.txt", "/srv/other.txt"]);
    expect(doc(store, "/srv/web/a.txt")).toMatchObject({ text: "a, edited", baseText: "a", moving: false, sessionId: "s1", pinned: true });
    expect(store.getState().activeKey).toBe(doc(store, "/srv/web/a.txt").key);
    expect(core.calls.find((c) => c.cmd === "file_rename")!.args).toEqual({ id: "s1", from: "/srv/app", to: "/srv/web" });
  });

  it("renaming onto an open document's path is refused before anything is sent", async () => {
    const { store, core } = await opened();
    await expect(store.renamePath("s1", "/srv/app/a.txt", "/srv/other.txt")).rejects.toThrow(renameConflict("/srv/other.txt"));
    expect(renameConflict("/x")).toBe("An open file or recovered draft already uses /x. Close that tab before renaming.");
    expect(core.count("file_rename")).toBe(0);
  });

  it("renaming a file that is being saved is refused", async () => {
    const { store, core } = await opened();
    const key = doc(store, "/srv/other.txt").key;
    store.changeText(key, "o!");
    const gate = deferred<unknown>();
    core.on("file_save_text", () => gate.promise);
    const saving = store.saveDocument(key);
    await vi.advanceTimersByTimeAsync(0);
    await expect(store.renamePath("s1", "/srv/other.txt", "/srv/renamed.txt")).rejects.toThrow(RENAME_BUSY);
    gate.resolve({ path: "/srv/other.txt", text: "o!", revision: "r2" });
    await saving;
  });

  it("a failed rename is reported and the documents stay", async () => {
    const { store, core } = await opened();
    core.on("file_rename", () => {
      throw "Permission denied";
    });
    await expect(store.renamePath("s1", "/srv/other.txt", "/srv/x.txt")).rejects.toThrow("Permission denied");
    expect(doc(store, "/srv/other.txt").moving).toBe(false);
  });

  it("a deleted file keeps unsaved text detached and drops clean tabs", async () => {
    const { store } = await opened();
    store.changeText(doc(store, "/srv/app/a.txt").key, "a!");
    store.removedPath("s1", "/srv/app");
    expect(paths(store)).toEqual(["/srv/app/a.txt", "/srv/other.txt"]);
    expect(doc(store, "/srv/app/a.txt")).toMatchObject({ sessionId: null, remoteStatus: FILE_DELETED, text: "a!" });
  });

  it("a closed session drops its clean documents and detaches the others", async () => {
    const { store } = await opened();
    await store.openFile(s2, "/srv/other.txt", true);
    store.changeText(doc(store, "/srv/app/b.txt").key, "b!");
    store.forgetSession("s1");
    expect(docs(store).map((d) => [d.path, d.sessionId])).toEqual([
      ["/srv/app/b.txt", null],
      ["/srv/other.txt", "s2"],
    ]);
  });
});

describe("a moved file that cannot be refreshed", () => {
  it("is detached with the reason", async () => {
    const { core } = server({ "/a": "a" });
    const store = setup(core);
    await store.openFile(s1, "/a", true);
    store.changeText(doc(store, "/a").key, "a!");
    core.on("file_rename", () => null);
    core.on("file_read_text", () => {
      throw "No such file";
    });
    await store.renamePath("s1", "/a", "/b");
    expect(doc(store, "/b")).toMatchObject({ sessionId: null, moving: false, text: "a!", remoteStatus: movedUnrefreshed("/b", "No such file") });
  });
});

describe("following the workspace's sessions", () => {
  async function two() {
    const { core } = server({ "/a": "a", "/b": "b", "/c": "c" });
    const store = setup(core);
    store.syncSessions([s1, s2], "s1");
    await store.openPath("s1", "/a", true);
    await store.openPath("s2", "/b", true);
    return { store, core };
  }

  it("a tab switch brings the new session's first document forward, or hides the editor", async () => {
    const { store } = await two();
    store.activate(doc(store, "/a").key);
    store.syncSessions([s1, s2], "s2");
    expect(store.getState().activeKey).toBe(doc(store, "/b").key);
    const s3 = { ...s2, id: "s3", hostId: "h3" };
    store.syncSessions([s1, s2, s3], "s3");
    expect(store.getState().shown).toBe(false);
  });

  it("a tab switch abandons a pending open", async () => {
    const { store, core } = await two();
    const gate = deferred<unknown>();
    core.on("file_read_text", () => gate.promise);
    const opening = store.openPath("s1", "/c", false);
    store.syncSessions([s1, s2], "s2");
    gate.resolve({ path: "/c", text: "c", revision: "r1" });
    await opening;
    expect(paths(store)).toEqual(["/a", "/b"]);
  });

  it("a session that closes or disappears is forgotten", async () => {
    const { store } = await two();
    store.changeText(doc(store, "/a").key, "a!");
    store.syncSessions([{ ...s1, status: "closed" }, s2], "s2");
    expect(doc(store, "/a").sessionId).toBeNull();
    store.syncSessions([], null);
    expect(paths(store)).toEqual(["/a"]);
  });

  it("a path of an unknown session is not opened", async () => {
    const { store, core } = await two();
    const reads = core.count("file_read_text");
    await store.openPath("gone", "/c");
    expect(core.count("file_read_text")).toBe(reads);
    expect(store.getState().error).toBe("Could not open /c: Session not found");
  });
});
