// The terminal pane tree: which sessions are shown side by side or stacked, and how the terminal area is
// divided between them. Pure functions over plain data so the workspace can recompute them on every change.

export type Orientation = "rows" | "columns";

export type PaneNode<T> =
  | { type: "leaf"; tab: T }
  | { type: "split"; orientation: Orientation; ratio: number; first: PaneNode<T>; second: PaneNode<T> };

// The workspace's arrangement: the active session, and either a tree or (for a plain two-pane split that
// has not been changed yet) a pair that behaves as a split of the default orientation and ratio.
export interface Layout {
  active: string;
  tree: PaneNode<string> | null;
  panes: [string, string] | null;
}

export interface Defaults {
  orientation: Orientation;
  ratio: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const MAX_PANES = 16;
export const MIN_PANE_WIDTH = 96;
export const MIN_PANE_HEIGHT = 72;
export const DIVIDER_SIZE = 12;
export const RATIO_MIN = 20;
export const RATIO_MAX = 80;

export const EMPTY_LAYOUT: Layout = { active: "", tree: null, panes: null };

export function leaf<T>(tab: T): PaneNode<T> {
  return { type: "leaf", tab };
}

export function split<T>(orientation: Orientation, ratio: number, first: PaneNode<T>, second: PaneNode<T>): PaneNode<T> {
  return { type: "split", orientation, ratio, first, second };
}

export function otherOrientation(orientation: Orientation): Orientation {
  return orientation === "columns" ? "rows" : "columns";
}

export function leaves<T>(node: PaneNode<T> | null): T[] {
  if (!node) return [];
  if (node.type === "leaf") return [node.tab];
  return [...leaves(node.first), ...leaves(node.second)];
}

export function balancedTree<T>(tabs: T[], orientation: Orientation = "columns"): PaneNode<T> | null {
  const distinct = [...new Set(tabs)].slice(0, MAX_PANES);
  return balancedOf(distinct, orientation);
}

function balancedOf<T>(tabs: T[], orientation: Orientation): PaneNode<T> | null {
  if (tabs.length === 0) return null;
  if (tabs.length === 1) return leaf(tabs[0]);
  const half = Math.ceil(tabs.length / 2);
  const next = otherOrientation(orientation);
  return split(orientation, 50, balancedOf(tabs.slice(0, half), next)!, balancedOf(tabs.slice(half), next)!);
}

// The tree the layout shows: its own, or the pair as a split of the defaults.
export function effectiveTree(layout: Layout, defaults: Defaults): PaneNode<string> | null {
  if (layout.tree) return layout.tree;
  if (layout.panes) return split(defaults.orientation, defaults.ratio, leaf(layout.panes[0]), leaf(layout.panes[1]));
  return null;
}

// The orientation of the split that directly holds `tab`, or null when the tab is the root or absent.
export function parentOrientation<T>(node: PaneNode<T> | null, tab: T): Orientation | null {
  if (!node || node.type === "leaf") return null;
  for (const child of [node.first, node.second]) {
    if (child.type === "leaf" && child.tab === tab) return node.orientation;
  }
  return parentOrientation(node.first, tab) ?? parentOrientation(node.second, tab);
}

export function replaceLeaf<T>(node: PaneNode<T>, tab: T, replacement: PaneNode<T>): PaneNode<T> {
  if (node.type === "leaf") return node.tab === tab ? replacement : node;
  return { ...node, first: replaceLeaf(node.first, tab, replacement), second: replaceLeaf(node.second, tab, replacement) };
}

// The tree without the leaves `keep` refuses; a split that loses a child gives way to the other one.
export function pruneTree<T>(node: PaneNode<T> | null, keep: (tab: T) => boolean): PaneNode<T> | null {
  if (!node) return null;
  if (node.type === "leaf") return keep(node.tab) ? node : null;
  const first = pruneTree(node.first, keep);
  const second = pruneTree(node.second, keep);
  if (first && second) return { ...node, first, second };
  return first ?? second;
}

export function mapTree<T, U>(node: PaneNode<T>, map: (tab: T) => U): PaneNode<U> {
  if (node.type === "leaf") return leaf(map(node.tab));
  return { ...node, first: mapTree(node.first, map), second: mapTree(node.second, map) };
}

// A split's place in the tree: "0" for a first child, "1" for a second, from the root; "root" is the root.
export function nodeAt<T>(node: PaneNode<T> | null, path: string): PaneNode<T> | null {
  if (!node) return null;
  if (path === "root" || path === "") return node;
  let current: PaneNode<T> = node;
  for (const step of path) {
    if (current.type === "leaf") return null;
    current = step === "0" ? current.first : current.second;
  }
  return current;
}

export function updateSplitAt<T>(
  node: PaneNode<T>,
  path: string,
  change: (split: Extract<PaneNode<T>, { type: "split" }>) => PaneNode<T>,
): PaneNode<T> {
  const go = (current: PaneNode<T>, rest: string): PaneNode<T> => {
    if (current.type === "leaf") return current;
    if (rest === "") return change(current);
    return rest[0] === "0"
      ? { ...current, first: go(current.first, rest.slice(1)) }
      : { ...current, second: go(current.second, rest.slice(1)) };
  };
  return go(node, path === "root" ? "" : path);
}

// The path of the split that directly holds `tab`.
export function parentPath<T>(node: PaneNode<T> | null, tab: T, path = ""): string | null {
  if (!node || node.type === "leaf") return null;
  if ((node.first.type === "leaf" && node.first.tab === tab) || (node.second.type === "leaf" && node.second.tab === tab)) {
    return path || "root";
  }
  return parentPath(node.first, tab, path + "0") ?? parentPath(node.second, tab, path + "1");
}

export interface PaneRect<T> {
  tab: T;
  rect: Rect;
}

export interface DividerRect {
  path: string;
  label: string;
  // The direction the divider moves in: "columns" moves left and right, "rows" up and down.
  orientation: Orientation;
  ratio: number;
  rect: Rect;
  // The split region along the moving direction, for the drag formula.
  regionStart: number;
  regionSize: number;
}

export interface PaneLayout<T> {
  panes: PaneRect<T>[];
  dividers: DividerRect[];
}

// Divides `area` among the leaves. On narrow screens every split is stacked.
export function layoutPanes<T>(node: PaneNode<T> | null, area: Rect, narrow = false): PaneLayout<T> {
  const out: PaneLayout<T> = { panes: [], dividers: [] };
  const walk = (current: PaneNode<T>, rect: Rect, path: string) => {
    if (current.type === "leaf") {
      out.panes.push({ tab: current.tab, rect });
      return;
    }
    const orientation: Orientation = narrow ? "rows" : current.orientation;
    const horizontal = orientation === "columns";
    const start = horizontal ? rect.left : rect.top;
    const size = horizontal ? rect.width : rect.height;
    const divider = Math.min(DIVIDER_SIZE, size);
    const firstSize = ((size - divider) * current.ratio) / 100;
    const secondSize = size - divider - firstSize;
    const part = (offset: number, length: number): Rect =>
      horizontal
        ? { left: start + offset, top: rect.top, width: length, height: rect.height }
        : { left: rect.left, top: start + offset, width: rect.width, height: length };
    const name = path || "root";
    out.dividers.push({
      path: name,
      label: `Resize split ${name}`,
      orientation,
      ratio: current.ratio,
      rect: part(firstSize, divider),
      regionStart: start,
      regionSize: size,
    });
    walk(current.first, part(0, firstSize), path + "0");
    walk(current.second, part(firstSize + divider, secondSize), path + "1");
  };
  if (node) walk(node, area, "");
  return out;
}

export function tooSmall(panes: PaneRect<unknown>[]): boolean {
  return panes.some(({ rect }) => rect.width < MIN_PANE_WIDTH || rect.height < MIN_PANE_HEIGHT);
}

export function paneCount(layout: Layout): number {
  if (layout.tree) return leaves(layout.tree).length;
  if (layout.panes) return 2;
  return layout.active ? 1 : 0;
}

function shownTabs(layout: Layout): string[] {
  if (layout.tree) return leaves(layout.tree);
  if (layout.panes) return [...layout.panes];
  return layout.active ? [layout.active] : [];
}

// The session "Split pane" would add: the first connected one in tab order not already shown.
export function splitCandidate(layout: Layout, connected: string[]): string | null {
  if (!layout.active || !connected.includes(layout.active)) return null;
  if (paneCount(layout) >= MAX_PANES) return null;
  const shown = new Set(shownTabs(layout));
  return connected.find((id) => !shown.has(id)) ?? null;
}

export function splitActive(
  layout: Layout,
  connected: string[],
  area: Rect,
  defaults: Defaults,
  narrow = false,
): Layout {
  const added = splitCandidate(layout, connected);
  if (!added) return layout;
  let next: Layout;
  if (!layout.tree && !layout.panes) {
    next = { active: layout.active, tree: null, panes: [layout.active, added] };
  } else {
    const tree = effectiveTree(layout, defaults)!;
    const current = leaves(tree);
    if (current.length >= MAX_PANES || current.includes(added) || !current.includes(layout.active)) return layout;
    const orientation = parentOrientation(tree, layout.active) ?? defaults.orientation;
    next = {
      active: layout.active,
      tree: replaceLeaf(tree, layout.active, split(orientation, 50, leaf(layout.active), leaf(added))),
      panes: null,
    };
  }
  const shown = effectiveTree(next, defaults);
  if (tooSmall(layoutPanes(shown, area, narrow).panes)) {
    const before = leaves(effectiveTree(layout, defaults));
    return { active: layout.active, tree: balancedTree([...(before.length ? before : [layout.active]), added]), panes: null };
  }
  return next;
}

export function tileAll(layout: Layout, connected: string[]): Layout {
  const tabs = connected.slice(0, MAX_PANES);
  const tree = balancedTree(tabs);
  if (!tree) return layout;
  const active = tabs.includes(layout.active) ? layout.active : tabs[0];
  return { active, tree: tree.type === "leaf" ? null : tree, panes: null };
}

// Selecting a tab: shown panes just take the focus; otherwise the tab takes the active pane's place.
export function activateTab(layout: Layout, id: string): Layout {
  if (layout.tree) {
    if (leaves(layout.tree).includes(id)) return { ...layout, active: id };
    if (leaves(layout.tree).includes(layout.active)) {
      return { active: id, tree: replaceLeaf(layout.tree, layout.active, leaf(id)), panes: null };
    }
    return { ...layout, active: id };
  }
  if (layout.panes) {
    if (layout.panes.includes(id)) return { ...layout, active: id };
    const index = layout.panes.indexOf(layout.active);
    if (index >= 0) {
      const panes: [string, string] = [...layout.panes];
      panes[index] = id;
      return { active: id, tree: null, panes };
    }
  }
  return { ...layout, active: id };
}

// A closed session leaves the layout, and so does every tab that is no longer open.
export function closeInLayout(layout: Layout, closed: string, open: string[]): Layout {
  const stillOpen = new Set(open.filter((id) => id !== closed));
  let tree = pruneTree(layout.tree, (tab) => stillOpen.has(tab));
  if (tree && tree.type === "leaf") tree = null;
  const panes = layout.panes && !layout.panes.includes(closed) && layout.panes.every((id) => stillOpen.has(id)) ? layout.panes : null;
  let active = layout.active;
  if (active === closed || (active && !stillOpen.has(active))) {
    active = leaves(tree)[0] ?? open.find((id) => stillOpen.has(id)) ?? "";
  }
  return { active, tree, panes };
}

// The orientation select: the split directly holding the active leaf turns.
export function setActiveOrientation(layout: Layout, defaults: Defaults, orientation: Orientation): Layout {
  const tree = effectiveTree(layout, defaults);
  const path = parentPath(tree, layout.active);
  if (!tree || !path) return layout;
  return { ...layout, tree: updateSplitAt(tree, path, (node) => ({ ...node, orientation })), panes: null };
}

export function setRatioAt(layout: Layout, defaults: Defaults, path: string, ratio: number): Layout {
  const tree = effectiveTree(layout, defaults);
  if (!tree || nodeAt(tree, path)?.type !== "split") return layout;
  return { ...layout, tree: updateSplitAt(tree, path, (node) => ({ ...node, ratio })), panes: null };
}

// Narrow screens show one terminal for layouts of more than two panes.
export function phoneFocus(tree: PaneNode<string> | null, narrow: boolean): boolean {
  return narrow && leaves(tree).length > 2;
}

// The tree the terminal area lays out, or null when it shows the active session alone (no split, focus
// mode, or a phone-sized screen with more than two panes).
export function shownTree(tree: PaneNode<string> | null, focusMode: boolean, narrow: boolean): PaneNode<string> | null {
  return tree && !focusMode && !phoneFocus(tree, narrow) ? tree : null;
}
