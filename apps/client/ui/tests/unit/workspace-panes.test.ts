import { describe, expect, it } from "vitest";
import { clampRatio, dragRatio, keyRatio, nudgeRatio } from "../../src/screens/workspace/divider";
import {
  activateTab,
  balancedTree,
  closeInLayout,
  layoutPanes,
  leaf,
  leaves,
  setActiveOrientation,
  shownTree,
  setRatioAt,
  split,
  splitActive,
  splitCandidate,
  tileAll,
  type Defaults,
  type Layout,
  type PaneNode,
} from "../../src/screens/workspace/paneTree";

const defaults: Defaults = { orientation: "columns", ratio: 50 };
const big = { left: 0, top: 0, width: 1200, height: 800 };
const ids = (n: number) => Array.from({ length: n }, (_, i) => `s${i + 1}`);

describe("balancedTree", () => {
  it("gives nothing, a leaf, or halves of alternating orientation", () => {
    expect(balancedTree([])).toBeNull();
    expect(balancedTree(["a"])).toEqual(leaf("a"));
    expect(balancedTree(["a", "b", "c"])).toEqual(
      split("columns", 50, split("rows", 50, leaf("a"), leaf("b")), leaf("c")),
    );
    expect(balancedTree(["a", "b", "c", "d", "e"], "rows")).toEqual(
      split(
        "rows",
        50,
        split("columns", 50, split("rows", 50, leaf("a"), leaf("b")), leaf("c")),
        split("columns", 50, leaf("d"), leaf("e")),
      ),
    );
  });

  it("keeps the first 16 distinct tabs", () => {
    const tree = balancedTree(["a", "a", ...ids(20)]);
    expect(leaves(tree)).toEqual(["a", ...ids(15)]);
  });
});

describe("layoutPanes", () => {
  it("divides by ratio after a 12-pixel divider and names dividers by path", () => {
    const tree = split("columns", 25, leaf("a"), split("rows", 50, leaf("b"), leaf("c")));
    const { panes, dividers } = layoutPanes(tree, { left: 10, top: 20, width: 412, height: 212 });
    expect(panes).toEqual([
      { tab: "a", rect: { left: 10, top: 20, width: 100, height: 212 } },
      { tab: "b", rect: { left: 122, top: 20, width: 300, height: 100 } },
      { tab: "c", rect: { left: 122, top: 132, width: 300, height: 100 } },
    ]);
    expect(dividers.map((d) => [d.label, d.orientation, d.rect])).toEqual([
      ["Resize split root", "columns", { left: 110, top: 20, width: 12, height: 212 }],
      ["Resize split 1", "rows", { left: 122, top: 120, width: 300, height: 12 }],
    ]);
  });

  it("stacks every split on narrow screens", () => {
    const { panes, dividers } = layoutPanes(split("columns", 50, leaf("a"), leaf("b")), { left: 0, top: 0, width: 300, height: 412 }, true);
    expect(panes.map((p) => p.rect)).toEqual([
      { left: 0, top: 0, width: 300, height: 200 },
      { left: 0, top: 212, width: 300, height: 200 },
    ]);
    expect(dividers[0].orientation).toBe("rows");
  });

  it("gives a divider no more than the region has", () => {
    const { panes, dividers } = layoutPanes(split("columns", 50, leaf("a"), leaf("b")), { left: 0, top: 0, width: 8, height: 100 });
    expect(dividers[0].rect.width).toBe(8);
    expect(panes.map((p) => p.rect.width)).toEqual([0, 0]);
  });
});

describe("splitActive", () => {
  it("pairs a single pane with the first other connected tab", () => {
    const next = splitActive({ active: "s2", tree: null, panes: null }, ids(3), big, defaults);
    expect(next).toEqual({ active: "s2", tree: null, panes: ["s2", "s1"] });
  });

  it("splits the active leaf in its parent's orientation, old leaf first", () => {
    const layout: Layout = { active: "s2", tree: split("rows", 30, leaf("s1"), leaf("s2")), panes: null };
    expect(splitActive(layout, ids(3), big, defaults).tree).toEqual(
      split("rows", 30, leaf("s1"), split("rows", 50, leaf("s2"), leaf("s3"))),
    );
  });

  it("turns a pair into a tree of the defaults at its first change", () => {
    const layout: Layout = { active: "s1", tree: null, panes: ["s1", "s2"] };
    expect(splitActive(layout, ids(3), big, { orientation: "rows", ratio: 40 })).toEqual({
      active: "s1",
      tree: split("rows", 40, split("rows", 50, leaf("s1"), leaf("s3")), leaf("s2")),
      panes: null,
    });
  });

  it("retiles when a pane would fall under 96 by 72 pixels (400 by 600, two side by side)", () => {
    const layout: Layout = { active: "b", tree: split("columns", 50, leaf("a"), leaf("b")), panes: null };
    const next = splitActive(layout, ["a", "b", "c"], { left: 0, top: 0, width: 400, height: 600 }, defaults);
    // The right pane split side by side would be 91 pixels wide.
    expect(next.tree).toEqual(split("columns", 50, split("rows", 50, leaf("a"), leaf("b")), leaf("c")));
    expect(next.active).toBe("b");
  });

  it("retiles for height too", () => {
    const layout: Layout = { active: "a", tree: split("rows", 50, leaf("a"), leaf("b")), panes: null };
    const next = splitActive(layout, ["a", "b", "c"], { left: 0, top: 0, width: 1000, height: 300 }, defaults);
    expect(next.tree).toEqual(balancedTree(["a", "b", "c"]));
  });

  it("is unavailable without a connected active tab, another connected tab, or room for a seventeenth", () => {
    expect(splitCandidate({ active: "x", tree: null, panes: null }, ["s1"])).toBeNull();
    expect(splitCandidate({ active: "s1", tree: null, panes: null }, ["s1"])).toBeNull();
    const full: Layout = { active: "s1", tree: balancedTree(ids(16)), panes: null };
    expect(splitCandidate(full, ids(17))).toBeNull();
    expect(splitActive(full, ids(17), big, defaults)).toBe(full);
    const fifteen: Layout = { active: "s1", tree: balancedTree(ids(15)), panes: null };
    expect(splitCandidate(fifteen, ids(17))).toBe("s16");
  });
});

describe("tileAll, activateTab, orientation and ratio", () => {
  it("tiles the first 16 connected tabs, keeping the active one when included", () => {
    expect(leaves(tileAll({ active: "s3", tree: null, panes: null }, ids(20)).tree)).toEqual(ids(16));
    expect(tileAll({ active: "s3", tree: null, panes: null }, ids(20)).active).toBe("s3");
    expect(tileAll({ active: "s18", tree: null, panes: null }, ids(20)).active).toBe("s1");
  });

  it("activating a tab outside the tree replaces the active pane", () => {
    const layout: Layout = { active: "s2", tree: split("columns", 50, leaf("s1"), leaf("s2")), panes: null };
    expect(activateTab(layout, "s1")).toEqual({ ...layout, active: "s1" });
    expect(activateTab(layout, "s3")).toEqual({ active: "s3", tree: split("columns", 50, leaf("s1"), leaf("s3")), panes: null });
    expect(activateTab({ active: "s1", tree: null, panes: ["s1", "s2"] }, "s3")).toEqual({ active: "s3", tree: null, panes: ["s3", "s2"] });
    expect(activateTab({ active: "s1", tree: null, panes: null }, "s3")).toEqual({ active: "s3", tree: null, panes: null });
  });

  it("turns and resizes only the split holding the active leaf", () => {
    const layout: Layout = { active: "s3", tree: split("columns", 50, leaf("s1"), split("columns", 50, leaf("s2"), leaf("s3"))), panes: null };
    expect(setActiveOrientation(layout, defaults, "rows").tree).toEqual(
      split("columns", 50, leaf("s1"), split("rows", 50, leaf("s2"), leaf("s3"))),
    );
    expect(setRatioAt(layout, defaults, "root", 70).tree).toEqual(
      split("columns", 70, leaf("s1"), split("columns", 50, leaf("s2"), leaf("s3"))),
    );
    expect(setRatioAt(layout, defaults, "1", 30).tree).toEqual(
      split("columns", 50, leaf("s1"), split("columns", 30, leaf("s2"), leaf("s3"))),
    );
    expect(setRatioAt({ active: "a", tree: null, panes: ["a", "b"] }, defaults, "root", 64)).toEqual({
      active: "a",
      tree: split("columns", 64, leaf("a"), leaf("b")),
      panes: null,
    });
  });
});

describe("closing a session in the layout", () => {
  const three: PaneNode<string> = split("columns", 50, leaf("a"), split("rows", 50, leaf("b"), leaf("c")));
  const cases: { name: string; layout: Layout; closed: string; open: string[]; want: Layout }[] = [
    {
      name: "one of two panes leaves a single pane and no tree",
      layout: { active: "b", tree: split("columns", 50, leaf("a"), leaf("b")), panes: null },
      closed: "b",
      open: ["a", "b"],
      want: { active: "a", tree: null, panes: null },
    },
    {
      name: "a sibling takes the closed leaf's place",
      layout: { active: "a", tree: three, panes: null },
      closed: "b",
      open: ["a", "b", "c"],
      want: { active: "a", tree: split("columns", 50, leaf("a"), leaf("c")), panes: null },
    },
    {
      name: "tabs no longer open leave too; the first remaining leaf becomes active",
      layout: { active: "a", tree: three, panes: null },
      closed: "a",
      open: ["b", "a", "d"],
      want: { active: "b", tree: null, panes: null },
    },
    {
      name: "a pair holding the tab is dropped",
      layout: { active: "a", tree: null, panes: ["a", "b"] },
      closed: "b",
      open: ["a", "b"],
      want: { active: "a", tree: null, panes: null },
    },
    {
      name: "without panes the first remaining tab becomes active",
      layout: { active: "b", tree: null, panes: null },
      closed: "b",
      open: ["a", "b", "c"],
      want: { active: "a", tree: null, panes: null },
    },
    {
      name: "the last tab leaves nothing active",
      layout: { active: "a", tree: null, panes: null },
      closed: "a",
      open: ["a"],
      want: { active: "", tree: null, panes: null },
    },
  ];
  it.each(cases)("$name", ({ layout, closed, open, want }) => {
    expect(closeInLayout(layout, closed, open)).toEqual(want);
  });
});

describe("divider math", () => {
  it.each([
    [150, 0, 412, 36],
    [6, 0, 412, 20],
    [406, 0, 412, 80],
    [256, 50, 412, 50],
    [3, 0, 12, 50],
    [9, 0, 4, 50],
  ])("drag at %d in a region from %d of %d gives %d", (position, start, size, want) => {
    expect(dragRatio(position, start, size)).toBe(want);
  });

  it.each([
    [50, "columns", "ArrowLeft", false, 48],
    [50, "columns", "ArrowRight", true, 60],
    [50, "rows", "ArrowUp", false, 48],
    [50, "rows", "ArrowDown", false, 52],
    [50, "columns", "ArrowUp", false, null],
    [50, "rows", "ArrowRight", false, null],
    [25, "columns", "ArrowLeft", true, 20],
    [78, "columns", "ArrowRight", false, 80],
    [37, "rows", "Home", false, 20],
    [37, "rows", "End", false, 80],
    [37, "rows", "Enter", false, 50],
    [37, "rows", "a", false, null],
  ] as const)("ratio %d on a %s divider with %s (shift %s) gives %s", (ratio, orientation, key, shiftKey, want) => {
    expect(keyRatio(ratio, orientation, { key, shiftKey })).toBe(want);
  });

  it("keeps the narrow buttons within 20 and 80", () => {
    expect([nudgeRatio(22, -5), nudgeRatio(50, 5), nudgeRatio(78, 5), clampRatio(3)]).toEqual([20, 55, 80, 20]);
  });
});

describe("the panes shown", () => {
  const two = split("columns", 50, leaf("a"), leaf("b"));
  const three = balancedTree(["a", "b", "c"]);
  it.each([
    ["no tree shows the active session alone", null, false, false, null],
    ["a split is shown", two, false, false, two],
    ["focus mode shows the active pane alone", two, true, false, null],
    ["a narrow screen still splits two panes", two, false, true, two],
    ["a narrow screen focuses one of three panes", three, false, true, null],
    ["a wide screen shows three", three, false, false, three],
  ] as const)("%s", (_name, tree, focusMode, narrow, want) => {
    expect(shownTree(tree, focusMode, narrow)).toEqual(want);
  });
});
