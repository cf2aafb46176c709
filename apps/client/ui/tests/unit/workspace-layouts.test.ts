import { describe, expect, it } from "vitest";
import type { Host, WorkspaceTemplate } from "../../src/api/records";
import { layoutFromTemplate, layoutKind, reviewTarget, savedKind, templateFromLayout } from "../../src/screens/workspace/layouts";
import { leaf, split, type Layout } from "../../src/screens/workspace/paneTree";
import { SessionOpener } from "../../src/screens/workspace/sessionOpener";
import { acceptedTabName, adjacentTab, mergeViews, tabNames, tabSwitchStep, type SessionView } from "../../src/screens/workspace/tabs";

function host(id: string, extra: Partial<Host> = {}): Host {
  return { id, version: 1, label: `Host ${id}`, address: `${id}.lan`, port: 22, username: "ops", identityId: null, groupId: null, tags: [], notes: "", ...extra };
}

function view(id: string, hostId: string, status: SessionView["status"] = "connected"): SessionView {
  return { id, hostId, label: `Label ${id}`, address: "127.0.0.1", username: "ops", port: 22, status, error: null, prompt: null };
}

const defaults = { orientation: "rows" as const, ratio: 40 };

describe("templateFromLayout", () => {
  const hosts = [host("h1"), host("h2"), host("h3")];
  it("keeps connected saved-host tabs in tab order, with custom names, indices in the tree", () => {
    const views = [view("a", "h1"), view("q", ""), view("b", "h2"), view("c", "h3", "failed"), view("d", "gone"), view("e", "h3")];
    const layout: Layout = { active: "e", tree: split("columns", 30, leaf("a"), split("rows", 60, leaf("q"), leaf("e"))), panes: null };
    const template = templateFromLayout({ layout, views, titles: { b: "db" }, hosts, defaults }, "", "Mine");
    expect(template).toEqual({
      id: "",
      label: "Mine",
      tabs: [
        { hostId: "h1", title: "Label a" },
        { hostId: "h2", title: "db" },
        { hostId: "h3", title: "Label e" },
      ],
      activeTab: 2,
      panes: null,
      tree: split("columns", 30, leaf(0), leaf(2)),
      orientation: "rows",
      ratio: 40,
    });
  });

  it("drops a tree left with one leaf, moves the active tab to the first leaf, and keeps a pair only whole", () => {
    const views = [view("a", "h1"), view("b", "h2"), view("q", "")];
    const single = templateFromLayout({ layout: { active: "a", tree: split("columns", 50, leaf("a"), leaf("q")), panes: null }, views, titles: {}, hosts, defaults });
    expect([single.tree, single.activeTab]).toEqual([null, 0]);
    const notInTree = templateFromLayout({ layout: { active: "a", tree: split("columns", 50, leaf("b"), leaf("q")), panes: null }, views: [...views, view("c", "h3")], titles: {}, hosts, defaults });
    expect(notInTree.activeTab).toBe(0);
    const tree = templateFromLayout({ layout: { active: "q", tree: split("columns", 50, leaf("b"), leaf("c")), panes: null }, views: [...views, view("c", "h3")], titles: {}, hosts, defaults });
    expect([tree.activeTab, tree.tree]).toEqual([1, split("columns", 50, leaf(1), leaf(2))]);
    expect(templateFromLayout({ layout: { active: "a", tree: null, panes: ["a", "b"] }, views, titles: {}, hosts, defaults }).panes).toEqual([0, 1]);
    expect(templateFromLayout({ layout: { active: "a", tree: null, panes: ["a", "q"] }, views, titles: {}, hosts, defaults }).panes).toBeNull();
  });

  it("describes the arrangement", () => {
    const base: WorkspaceTemplate = { id: "", label: "x", tabs: [], activeTab: 0, panes: null, tree: null, orientation: "columns", ratio: 50 };
    expect(layoutKind(base)).toBe("Single pane");
    expect(layoutKind({ ...base, panes: [0, 1], orientation: "rows", ratio: 35 })).toBe("Stacked 35%");
    expect(layoutKind({ ...base, tree: split("columns", 60, leaf(0), leaf(1)) })).toBe("Side by side 60%");
    expect(layoutKind({ ...base, tree: split("columns", 60, leaf(0), split("rows", 50, leaf(1), leaf(2))) })).toBe("Resizable pane tree");
    expect([savedKind(base), savedKind({ ...base, panes: [0, 1] }), savedKind({ ...base, tree: split("rows", 50, leaf(0), leaf(1)) })]).toEqual([
      "Single pane",
      "Split panes",
      "Resizable pane tree",
    ]);
  });

  it("names what the groups fill in", () => {
    expect(reviewTarget(host("h1", { port: 2222 }))).toBe("ops@h1.lan:2222");
    expect(reviewTarget(host("h1", { username: "", port: null }))).toBe("Group username@h1.lan:group port");
  });
});

describe("layoutFromTemplate", () => {
  const template: WorkspaceTemplate = {
    id: "t",
    label: "Three",
    tabs: [
      { hostId: "h1", title: "one" },
      { hostId: "h2", title: "two" },
      { hostId: "h3", title: "three" },
    ],
    activeTab: 1,
    panes: null,
    tree: split("columns", 30, leaf(0), split("rows", 70, leaf(1), leaf(2))),
    orientation: "columns",
    ratio: 50,
  };
  it.each([
    { name: "all started", started: ["a", "b", "c"], want: { active: "b", tree: split("columns", 30, leaf("a"), split("rows", 70, leaf("b"), leaf("c"))), panes: null } },
    { name: "a missing host keeps the others' positions", started: ["a", null, "c"], want: { active: "a", tree: split("columns", 30, leaf("a"), leaf("c")), panes: null } },
    { name: "one left is a single pane", started: [null, null, "c"], want: { active: "c", tree: null, panes: null } },
    { name: "nothing started", started: [null, null, null], want: { active: "", tree: null, panes: null } },
  ])("$name", ({ started, want }) => {
    expect(layoutFromTemplate(template, started)).toEqual(want);
  });

  it("keeps a pair only when both members started", () => {
    const pair = { ...template, tree: null, panes: [0, 2] as [number, number], activeTab: 2 };
    expect(layoutFromTemplate(pair, ["a", "b", "c"])).toEqual({ active: "c", tree: null, panes: ["a", "c"] });
    expect(layoutFromTemplate(pair, ["a", "b", null])).toEqual({ active: "a", tree: null, panes: null });
  });
});

describe("session rows and tab names", () => {
  it("merges replies keeping the order shown", () => {
    const shown = [view("a", "h"), view("b", "h"), view("c", "h")];
    const reply = [view("d", "h"), { ...view("c", "h"), status: "closed" as const }, view("a", "h"), view("e", "h")];
    const merged = mergeViews(shown, reply);
    expect(merged.map((v) => v.id)).toEqual(["a", "c", "d", "e"]);
    expect(merged[1].status).toBe("closed");
  });

  it.each([
    ["  prod db  ", "prod db"],
    ["", null],
    ["   ", null],
    ["a".repeat(128), "a".repeat(128)],
    ["a".repeat(129), null],
    ["é".repeat(64), "é".repeat(64)],
    ["é".repeat(65), null],
    ["🙂".repeat(32), "🙂".repeat(32)],
    ["🙂".repeat(32) + "x", null],
    ["tab\u0007", null],
    ["line\nbreak", null],
    ["del\u007f", null],
    ["c1\u0085", null],
    ["nbsp\u00a0ok", "nbsp\u00a0ok"],
  ])("tab name %j is %j", (input, want) => {
    expect(acceptedTabName(input)).toBe(want);
  });

  it("switches tabs with Ctrl+PageUp/PageDown, wrapping", () => {
    const views = [view("a", "h"), view("b", "h"), view("c", "h")];
    expect([adjacentTab(views, "c", 1), adjacentTab(views, "a", -1), adjacentTab(views, "b", 1), adjacentTab([], "", 1)]).toEqual(["a", "c", "c", null]);
    const key = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }> = {}) =>
      tabSwitchStep({ key, ctrlKey: true, metaKey: false, altKey: false, ...mods });
    expect([key("PageUp"), key("PageDown"), key("PageDown", { altKey: true }), key("PageDown", { metaKey: true }), key("PageDown", { ctrlKey: false }), key("Tab")]).toEqual([
      -1, 1, null, null, null, null,
    ]);
  });
});

describe("SessionOpener", () => {
  it("closes a session whose start completes after a stop", async () => {
    const closed: string[] = [];
    const opener = new SessionOpener(async (id) => void closed.push(id));
    let finish!: (id: string) => void;
    const started = opener.start(() => new Promise<string>((resolve) => (finish = resolve)));
    await opener.cancel();
    finish("late");
    expect(await started).toBeNull();
    expect(closed).toEqual(["late"]);
    expect(await opener.start(async () => "never")).toBeNull();
  });

  it("tells a failed close of a session whose start completed after a stop, and still yields nothing", async () => {
    const told: unknown[] = [];
    const opener = new SessionOpener(
      async () => {
        throw new Error("Session not found");
      },
      (reason) => told.push(reason),
    );
    let finish!: (id: string) => void;
    const started = opener.start(() => new Promise<string>((resolve) => (finish = resolve)));
    await opener.cancel();
    finish("late");
    expect(await started).toBeNull();
    expect(told.map((reason) => (reason as Error).message)).toEqual(["Session not found"]);
  });

  it("closes the pending session on a stop but not a settled one", async () => {
    const closed: string[] = [];
    const opener = new SessionOpener(async (id) => void closed.push(id));
    expect(await opener.start(async () => "one")).toBe("one");
    opener.settled("one");
    expect(await opener.start(async () => "two")).toBe("two");
    await opener.cancel();
    expect(closed).toEqual(["two"]);
  });

  it("closes every session still connecting on a stop, and passes a failed close on after the others", async () => {
    const closed: string[] = [];
    const opener = new SessionOpener(async (id) => {
      closed.push(id);
      if (id === "b") throw new Error("Session not found");
    });
    for (const id of ["a", "b", "c"]) await opener.start(async () => id);
    opener.settled("a");
    await expect(opener.cancel()).rejects.toThrow("Session not found");
    expect(closed.sort()).toEqual(["b", "c"]);
  });
});

describe("tabNames", () => {
  it("numbers the second and later tabs of one name in tab order, and leaves unique names alone", () => {
    const views = [view("a", "h1"), view("b", "h1"), view("c", "h2"), view("d", "h1"), view("e", "h3")];
    views[0].label = views[1].label = views[3].label = "alpha";
    views[2].label = "beta";
    views[4].label = "gamma";
    // A tab the user named like a numbered one keeps that name; the numbers go past it.
    expect(tabNames(views, { e: "alpha (2)" })).toEqual({ a: "alpha", b: "alpha (3)", c: "beta", d: "alpha (4)", e: "alpha (2)" });
    expect(tabNames(views, { b: "deploy" })).toEqual({ a: "alpha", b: "deploy", c: "beta", d: "alpha (2)", e: "gamma" });
  });
});
