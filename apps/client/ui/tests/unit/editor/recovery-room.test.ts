import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EditorDocuments, DRAFT_PUSH_DELAY_MS, type DraftCarry } from "../../../src/screens/editor/documents";
import {
  DraftRoom,
  EDIT_NO_ROOM,
  EDIT_TOO_LARGE,
  MAX_DRAFT_SET_BYTES,
  NO_ROOM_BESIDE_OTHERS,
  TOO_LARGE_TO_KEEP,
} from "../../../src/screens/editor/draftRoom";
import { UNSUPPORTED_METADATA, documentFor, type Draft } from "../../../src/screens/editor/model";
import { fakeCore, type FakeCore } from "./fake-core";

const saved = { id: "s1", hostId: "h1", label: "Build runner", address: "10.0.0.5", port: 22, username: "ci" };
// A quick connection's row: the core gives it an empty host id.
const quick = { id: "q1", hostId: "", label: "ci@10.0.0.5", address: "10.0.0.5", port: 22, username: "ci" };

// The core's refusals of a draft's host id and of a set too large for the vault, as it words them.
function core(files: Record<string, string>): FakeCore & { held: Draft[] } {
  const state = { held: [] as Draft[] };
  const fake = fakeCore({
    editor_drafts_list: () => ({ drafts: state.held, durable: true }),
    editor_drafts_replace: (args) => {
      const drafts = args.drafts as Draft[];
      if (drafts.some((d) => d.hostId !== null && d.hostId.trim() === "")) throw "Invalid editor draft metadata";
      if (new TextEncoder().encode(JSON.stringify(drafts)).length > MAX_DRAFT_SET_BYTES)
        throw "Draft recovery could not be saved to disk: Saved editor drafts exceed 1 MiB. Encrypted recovery remains available until this app exits";
      state.held = drafts;
      return null;
    },
    vault_snapshot: () => ({ revision: 3 }),
    file_read_text: (args) => ({ path: String(args.path), text: files[String(args.path)], revision: "r1" }),
    file_rename: () => null,
  });
  return {
    ...fake,
    get held() {
      return state.held;
    },
  };
}

function store(fake: FakeCore, carry: DraftCarry) {
  const editor = new EditorDocuments({ call: fake.call, adoptSnapshot: () => {}, carry });
  editor.start();
  return editor;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("drafts of a session without a saved host", () => {
  it("carry a null host id, which the core keeps", async () => {
    const fake = core({ "/etc/motd": "hello\n" });
    const editor = store(fake, { drafts: [] });
    await editor.openFile(quick, "/etc/motd", false);
    const key = editor.getState().activeKey!;
    expect(JSON.parse(key)[0]).toBeNull();
    editor.changeText(key, "hello there\n");
    await vi.advanceTimersByTimeAsync(DRAFT_PUSH_DELAY_MS);
    expect(fake.held.map((d) => d.hostId)).toEqual([null]);
    expect(editor.getState().recoveryMessages).toEqual({});
    expect(editor.draftSaved(editor.getState().documents[0])).toBe(true);
  });

  it("attach again to a quick session of the same endpoint", () => {
    const doc = documentFor(quick, { path: "/a", text: "", revision: "r1" });
    expect(doc.hostId).toBeNull();
    expect(doc.key).toBe(documentFor({ ...quick, id: "q2" }, { path: "/a", text: "x", revision: "r2" }).key);
  });
});

describe("a lock that takes the workspace away", () => {
  it("keeps the drafts the core did not hold and offers them at the next unlock", async () => {
    const fake = core({ "/a": "one\n" });
    let refuse = true;
    const replace = fake.call as (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
    const carry: DraftCarry = { drafts: [] };
    const first = new EditorDocuments({
      call: ((cmd: string, args?: Record<string, unknown>) =>
        cmd === "editor_drafts_replace" && refuse ? Promise.reject("Vault is locked") : replace(cmd, args)) as typeof fake.call,
      adoptSnapshot: () => {},
      carry,
    });
    first.start();
    await first.openFile(saved, "/a", false);
    const key = first.getState().activeKey!;
    first.changeText(key, "one\ntyped before the lock\n");
    await vi.advanceTimersByTimeAsync(DRAFT_PUSH_DELAY_MS);
    expect(fake.held).toEqual([]);
    first.stop();
    expect(carry.drafts.map((d) => d.text)).toEqual(["one\ntyped before the lock\n"]);

    refuse = false;
    const second = store(fake, carry);
    await vi.advanceTimersByTimeAsync(0);
    expect(second.getState().documents.map((d) => [d.text, d.sessionId])).toEqual([["one\ntyped before the lock\n", null]]);
    await vi.advanceTimersByTimeAsync(DRAFT_PUSH_DELAY_MS);
    expect(fake.held.map((d) => d.text)).toEqual(["one\ntyped before the lock\n"]);
    expect(carry.drafts).toEqual([]);
  });

  it("carries nothing the core already holds", async () => {
    const fake = core({ "/a": "one\n" });
    const carry: DraftCarry = { drafts: [] };
    const editor = store(fake, carry);
    await editor.openFile(saved, "/a", false);
    editor.changeText(editor.getState().activeKey!, "two\n");
    await editor.flushDrafts();
    editor.stop();
    expect(carry.drafts).toEqual([]);
  });
});

describe("renaming", () => {
  it("refuses a new path whose draft the core could not keep, before anything is sent", async () => {
    const fake = core({ "/d/a": "one\n" });
    const editor = store(fake, { drafts: [] });
    await editor.openFile(saved, "/d/a", false);
    editor.changeText(editor.getState().activeKey!, "two\n");
    await expect(editor.renamePath("s1", "/d", "/" + "x".repeat(4080))).rejects.toThrow(UNSUPPORTED_METADATA);
    expect(fake.count("file_rename")).toBe(0);
    expect(editor.getState().documents[0].path).toBe("/d/a");
  });
});

describe("room in the recovery drafts", () => {
  const KiB = 1024;
  const text = (kib: number) => "x".repeat(kib * KiB - 1) + "\n";

  async function openAll(sizes: Record<string, number>) {
    const files = Object.fromEntries(Object.entries(sizes).map(([path, kib]) => [path, text(kib)]));
    const fake = core(files);
    const editor = store(fake, { drafts: [] });
    for (const path of Object.keys(sizes)) await editor.openFile(saved, path, true);
    const doc = (path: string) => editor.getState().documents.find((d) => d.path === path)!;
    const fits = (path: string, next: string) => editor.editFits(doc(path).key, next.length, () => next);
    const refusal = (path: string, next: string) => editor.editRefusal(doc(path).key, next.length, () => next);
    return { fake, editor, doc, fits, refusal };
  }

  it.each([
    ["a 900 KiB file", 900, TOO_LARGE_TO_KEEP, false, EDIT_TOO_LARGE],
    ["a 600 KiB file", 600, TOO_LARGE_TO_KEEP, false, EDIT_TOO_LARGE],
    ["a 500 KiB file", 500, "", true, null],
    ["a small file", 1, "", true, null],
  ])("%s: the notice before typing, whether one more character is kept and why not", async (_name, kib, notice, fits, refusal) => {
    const { editor, doc, fits: fitsNow, refusal: refusalNow } = await openAll({ "/f": kib });
    expect(editor.roomNotice(doc("/f"))).toBe(notice);
    expect(fitsNow("/f", doc("/f").text + "y")).toBe(fits);
    // No other file has changes, so nothing tells the user to save or discard them.
    expect(refusalNow("/f", doc("/f").text + "y")).toBe(refusal);
  });

  it("an edit that fits is kept, so locking finds nothing left unsaved", async () => {
    const { fake, editor, doc } = await openAll({ "/f": 500 });
    editor.changeText(doc("/f").key, doc("/f").text + "y");
    await editor.flushDrafts();
    expect(fake.held).toHaveLength(1);
  });

  it("other files' drafts leave less room, and saying so comes before typing", async () => {
    const { editor, doc, fits, refusal } = await openAll({ "/a": 300, "/b": 300 });
    editor.changeText(doc("/a").key, doc("/a").text + "edit");
    expect(editor.roomNotice(doc("/b"))).toBe(NO_ROOM_BESIDE_OTHERS);
    expect(fits("/b", doc("/b").text + "y")).toBe(false);
    expect(refusal("/b", doc("/b").text + "y")).toBe(EDIT_NO_ROOM);
    // The document whose draft exists may still grow within the room left.
    expect(fits("/a", doc("/a").text + "more")).toBe(true);
  });

  it("an edit that shrinks a set already too large is taken", () => {
    const room = new DraftRoom();
    const big = documentFor(saved, { path: "/f", text: text(700), revision: "r1" });
    const dirty = { ...big, text: big.text + "y" };
    expect(room.fits([dirty], dirty.key, dirty.text.length - 10, () => dirty.text.slice(10))).toBe(true);
    expect(room.fits([dirty], dirty.key, dirty.text.length + 1, () => dirty.text + "z")).toBe(false);
  });
});
