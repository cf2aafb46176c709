// Saved workspace layouts: the template the page builds from the live arrangement, and the arrangement an
// opened template becomes once its sessions have started.
import type { Host, Snapshot, WorkspaceNode, WorkspaceTemplate } from "../../api/records";
import { leaves, mapTree, pruneTree, type Defaults, type Layout, type PaneNode } from "./paneTree";
import { tabName, type SessionView } from "./tabs";
import { addressPort } from "../../shared/endpoint";

export interface TemplateSource {
  layout: Layout;
  views: SessionView[];
  titles: Record<string, string>;
  hosts: Host[];
  defaults: Defaults;
}

// The sessions a layout can keep: connected ones of hosts the vault still has, in tab order.
export function savableViews(views: SessionView[], hosts: Host[]): SessionView[] {
  const known = new Set(hosts.map((host) => host.id));
  return views.filter((view) => view.status === "connected" && view.hostId !== "" && known.has(view.hostId));
}

export function templateFromLayout({ layout, views, titles, hosts, defaults }: TemplateSource, id = "", label = ""): WorkspaceTemplate {
  const included = savableViews(views, hosts);
  const index = new Map(included.map((view, i) => [view.id, i]));
  const pruned = pruneTree(layout.tree, (tab) => index.has(tab));
  const tree = pruned && pruned.type === "split" ? (mapTree(pruned, (tab) => index.get(tab)!) as WorkspaceNode) : null;
  const panes =
    layout.panes && layout.panes.every((tab) => index.has(tab))
      ? ([index.get(layout.panes[0])!, index.get(layout.panes[1])!] as [number, number])
      : null;
  let activeTab = index.get(layout.active) ?? 0;
  if (tree && !leaves(tree).includes(activeTab)) activeTab = leaves(tree)[0];
  return {
    id,
    label,
    tabs: included.map((view) => ({ hostId: view.hostId, title: tabName(view, titles) })),
    activeTab,
    panes,
    tree,
    orientation: defaults.orientation,
    ratio: defaults.ratio,
  };
}

const ORIENTATION_NAMES = { columns: "Side by side", rows: "Stacked" } as const;

// The save dialog's description of the arrangement.
export function layoutKind(template: WorkspaceTemplate): string {
  const tree = template.tree;
  if (tree && tree.type === "split" && tree.first.type === "leaf" && tree.second.type === "leaf") {
    return `${ORIENTATION_NAMES[tree.orientation]} ${tree.ratio}%`;
  }
  if (tree) return "Resizable pane tree";
  if (template.panes) return `${ORIENTATION_NAMES[template.orientation]} ${template.ratio}%`;
  return "Single pane";
}

// The saved list's shorter description.
export function savedKind(template: WorkspaceTemplate): string {
  if (template.tree) return "Resizable pane tree";
  if (template.panes) return "Split panes";
  return "Single pane";
}

// "user@address:port" of a template tab's host as it is now, with what the groups fill in named as such.
export function reviewTarget(host: Host): string {
  const user = host.username || "Group username";
  const port = host.port === null ? "group port" : String(host.port);
  return `${user}@${addressPort(host.address, port)}`;
}

export function hostById(snapshot: Snapshot, id: string): Host | undefined {
  return snapshot.hosts.find((host) => host.id === id);
}

// The arrangement of an opened template, given the session each tab started (null for failed or skipped
// tabs): their leaves go and the rest keep their places.
export function layoutFromTemplate(template: WorkspaceTemplate, started: (string | null)[]): Layout {
  const idOf = (index: number) => started[index] ?? null;
  let tree: PaneNode<string> | null = null;
  if (template.tree) {
    const pruned = pruneTree(template.tree as PaneNode<number>, (index) => idOf(index) !== null);
    tree = pruned && pruned.type === "split" ? mapTree(pruned, (index) => idOf(index)!) : null;
  }
  const panes =
    !tree && template.panes && template.panes.every((index) => idOf(index) !== null)
      ? ([idOf(template.panes[0])!, idOf(template.panes[1])!] as [string, string])
      : null;
  const shown = tree ? leaves(tree) : panes ? [...panes] : [];
  const wanted = idOf(template.activeTab);
  const active = wanted ?? shown[0] ?? started.find((id): id is string => id !== null) ?? "";
  return { active, tree, panes };
}

export function templateDefaults(template: WorkspaceTemplate): Defaults {
  return { orientation: template.orientation, ratio: template.ratio };
}
