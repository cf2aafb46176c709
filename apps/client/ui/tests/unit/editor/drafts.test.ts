import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EditorDocuments, DRAFT_PUSH_DELAY_MS } from "../../../src/screens/editor/documents";
import { NOT_DURABLE, STILL_CHANGING, pushFailed, LOAD_FAILED } from "../../../src/screens/editor/drafts";
import { documentKey, draftSet, type Draft, type EditorDocument } from "../../../src/screens/editor/model";
import { deferred, fakeCore, type FakeCore } from "./fake-core";

const session = { id: "s1", hostId: "h1", label: "Build runner", address: "10.0.0.5", port: 22, username: "ci" };
const file = (path: string, text: string, revision = "r1") => ({ path, text, revision });

function draft(path: string, text: string, baseText = "base"): Draft {
  return { key: documentKey("h1", "10.0.0.5", 22, "ci", path), hostId: "h1", hostLabel: "Build runner", address: "10.0.0.5", port: 22, username: "ci", path, text, baseText, revision: "r0" };
}

function setup(core: FakeCore) {
  const adopted: unknown[] = [];
  const store = new EditorDocuments({ call: core.call, adoptSnapshot: (s) => adopted.push(s) });
  return { store, adopted };
}

// A started store over `core` with `path` opened, and the opened document's key.
async function opened(core: FakeCore, path = "/a", pinned = false) {
  const { store, adopted } = setup(core);
  store.start();
  await store.openFile(session, path, pinned);
  return { store, adopted, key: store.getState().activeKey! };
}

function coreWith(files: Record<string, string>, drafts: Draft[] = [], durable = true): FakeCore {
  return fakeCore({
    editor_drafts_list: () => ({ drafts, durable }),
    editor_drafts_replace: () => null,
    vault_snapshot: () => ({ revision: 9 }),
    file_read_text: (args) => {
      const path = String(args.path);
      if (!(path in files)) throw "No such file";
      return file(path, files[path]);
    },
    file_save_text: (args) => file(String(args.path), String(args.text), "r2"),
  });
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("draft set", () => {
  const base = { sessionId: "s1", pinned: true, saving: false, moving: false, error: "", remoteStatus: "", externalChanged: false, comparison: null, textVersion: 0 };
  it.each([
    ["clean", { text: "a", baseText: "a", saving: false }, null],
    ["dirty", { text: "b", baseText: "a", saving: false }, "a"],
    ["dirty and saving", { text: "b", baseText: "a", saving: true }, "a"],
    ["clean and saving", { text: "a", baseText: "a", saving: true }, ""],
    ["empty and saving", { text: "", baseText: "", saving: true }, "\n"],
  ])("a %s document", (_name, fields, storedBase) => {
    const doc = { ...draft("/a", ""), ...base, ...fields } as EditorDocument;
    const set = draftSet([doc]);
    expect(set.length).toBe(storedBase === null ? 0 : 1);
    if (storedBase !== null) expect(set[0]).toMatchObject({ text: fields.text, baseText: storedBase });
  });
});

describe("the draft push chain", () => {
  it("makes no call while nothing changed, and one after a change", async () => {
    const core = coreWith({ "/etc/app.conf": "port = 80\n" });
    const { store, adopted } = setup(core);
    store.start();
    await store.openFile(session, "/etc/app.conf", false);
    await store.flushDrafts();
    expect(core.count("editor_drafts_replace")).toBe(0);

    const key = store.getState().activeKey!;
    store.changeText(key, "port = 8080\n");
    await store.flushDrafts();
    await store.flushDrafts();
    expect(core.count("editor_drafts_replace")).toBe(1);
    expect(core.calls.find((c) => c.cmd === "editor_drafts_replace")!.args.drafts).toEqual([
      expect.objectContaining({ key, path: "/etc/app.conf", text: "port = 8080\n", baseText: "port = 80\n", revision: "r1" }),
    ]);
    // Each push is followed by a snapshot handed to the frame.
    expect(adopted).toEqual([{ revision: 9 }]);
    expect(store.draftSaved(store.getState().documents[0])).toBe(true);
  });

  it("pushes 600 ms after the last change, each change restarting the wait", async () => {
    const core = coreWith({ "/a": "one" });
    const { store, key } = await opened(core);
    store.changeText(key, "one t");
    await vi.advanceTimersByTimeAsync(DRAFT_PUSH_DELAY_MS - 100);
    store.changeText(key, "one tw");
    await vi.advanceTimersByTimeAsync(DRAFT_PUSH_DELAY_MS - 100);
    expect(core.count("editor_drafts_replace")).toBe(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(core.count("editor_drafts_replace")).toBe(1);
    expect(core.calls.at(-2)!.args.drafts).toEqual([expect.objectContaining({ text: "one tw" })]);
  });

  it("sends the empty set once the last draft is gone", async () => {
    const core = coreWith({ "/a": "one" });
    const { store, key } = await opened(core);
    store.changeText(key, "changed");
    await store.flushDrafts();
    await store.discardDocument(key);
    expect(core.calls.filter((c) => c.cmd === "editor_drafts_replace").map((c) => (c.args.drafts as Draft[]).length)).toEqual([1, 0]);
  });

  it("fails after the sixth push while the text keeps changing", async () => {
    const core = coreWith({ "/a": "x" });
    const { store, key } = await opened(core);
    let typed = 0;
    core.on("editor_drafts_replace", () => {
      store.changeText(key, `x${++typed}`);
      return null;
    });
    store.changeText(key, "x0");
    await expect(store.flushDrafts()).rejects.toThrow(STILL_CHANGING);
    expect(core.count("editor_drafts_replace")).toBe(6);
    // A failed run does not block the next.
    core.on("editor_drafts_replace", () => null);
    await store.flushDrafts();
    expect(core.count("editor_drafts_replace")).toBe(7);
  });

  it("a failure marks every draft in the set, and the next success clears the marks", async () => {
    const core = coreWith({ "/a": "1", "/b": "2" });
    const { store } = setup(core);
    store.start();
    await store.openFile(session, "/a", true);
    await store.openFile(session, "/b", true);
    const [a, b] = store.getState().documents.map((d) => d.key);
    store.changeText(a, "1!");
    store.changeText(b, "2!");
    core.on("editor_drafts_replace", () => {
      throw "Vault is locked";
    });
    await expect(store.flushDrafts()).rejects.toThrow("Vault is locked");
    const marked = pushFailed("Vault is locked");
    expect(marked).toBe("Recovery drafts could not be saved: Vault is locked. Keep the app open or save your files to the server.");
    expect(store.getState().recoveryMessages).toEqual({ [a]: marked, [b]: marked });
    expect(store.draftSaved(store.getState().documents[0])).toBe(false);

    core.on("editor_drafts_replace", () => null);
    await store.flushDrafts();
    expect(store.getState().recoveryMessages).toEqual({});
  });

  it("a failure with no drafts left shows the global error", async () => {
    const core = coreWith({ "/a": "1" });
    const { store, key } = await opened(core);
    store.changeText(key, "2");
    await store.flushDrafts();
    core.on("editor_drafts_replace", () => {
      throw "Disk full";
    });
    await store.discardDocument(key);
    expect(store.getState().error).toBe("Could not remove the recovery draft: Disk full");
  });

  it("a flush waits for a running save, then stores what was typed during it", async () => {
    const core = coreWith({ "/a": "1" });
    const { store, key } = await opened(core);
    store.changeText(key, "2");
    const saving = deferred<unknown>();
    core.on("file_save_text", () => saving.promise);
    void store.saveDocument(key);
    await vi.advanceTimersByTimeAsync(0);
    store.changeText(key, "23");
    let flushed = false;
    const flush = store.flushDrafts().then(() => (flushed = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(flushed).toBe(false);
    expect(core.count("editor_drafts_replace")).toBe(0);
    saving.resolve(file("/a", "2", "r2"));
    await flush;
    const [doc] = store.getState().documents;
    expect(doc).toMatchObject({ text: "23", baseText: "2", revision: "r2", saving: false });
    const pushes = core.calls.filter((c) => c.cmd === "editor_drafts_replace").map((c) => c.args.drafts);
    expect(pushes.at(-1)).toEqual([expect.objectContaining({ text: "23", baseText: "2", revision: "r2" })]);
  });
});

describe("recovered drafts", () => {
  it("come back as detached, pinned documents and the first becomes active", async () => {
    const drafts = [draft("/etc/hosts", "edited", "orig"), draft("/etc/motd", "hi", "")];
    const core = coreWith({}, drafts);
    const { store } = setup(core);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    const state = store.getState();
    expect(state.documents.map((d) => [d.path, d.sessionId, d.pinned, d.text, d.baseText])).toEqual([
      ["/etc/hosts", null, true, "edited", "orig"],
      ["/etc/motd", null, true, "hi", ""],
    ]);
    expect(state.activeKey).toBe(drafts[0].key);
    expect(state.shown).toBe(true);
    // Durable drafts are already stored: nothing to push, and each reads as saved.
    await store.flushDrafts();
    expect(core.count("editor_drafts_replace")).toBe(0);
    expect(state.documents.every((d) => store.draftSaved(d))).toBe(true);
  });

  it("drafts held only in memory carry the warning until pushed", async () => {
    const drafts = [draft("/a", "x")];
    const core = coreWith({}, drafts, false);
    const { store } = setup(core);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().recoveryMessages).toEqual({ [drafts[0].key]: NOT_DURABLE });
    expect(store.hasUnsaved()).toBe(true);
    await store.flushDrafts();
    expect(core.count("editor_drafts_replace")).toBe(1);
    expect(store.getState().recoveryMessages).toEqual({});
  });

  it("attach when the same file is opened on a session of that host", async () => {
    const drafts = [draft("/srv/app.ini", "mine", "theirs")];
    const core = coreWith({ "/srv/app.ini": "theirs" }, drafts);
    const { store } = setup(core);
    store.start();
    await store.openFile(session, "/srv/app.ini", true);
    const [doc] = store.getState().documents;
    expect(doc).toMatchObject({ sessionId: "s1", text: "mine", baseText: "theirs", comparison: { revision: "r1" } });
  });

  it("a load failure is shown and fails every open and push", async () => {
    const core = fakeCore({
      editor_drafts_list: () => {
        throw "Vault is locked";
      },
    });
    const { store } = setup(core);
    store.start();
    await store.openFile(session, "/a", false);
    expect(core.count("file_read_text")).toBe(0);
    expect(store.getState().error).toBe("Could not open /a: Vault is locked");
    await expect(store.flushDrafts()).rejects.toThrow("Vault is locked");
    expect(LOAD_FAILED).toBe("Could not load recovery drafts: ");
  });

  it("the list is asked for once however often the workspace starts", async () => {
    const core = coreWith({});
    const { store } = setup(core);
    store.start();
    store.stop();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(core.count("editor_drafts_list")).toBe(1);
  });
});
