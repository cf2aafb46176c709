// Shapes of the core's replies and records as the page sends and receives them (camelCase keys).

export interface Host {
  id: string;
  version: number;
  label: string;
  address: string;
  port: number | null;
  username: string;
  identityId: string | null;
  groupId: string | null;
  tags: string[];
  notes: string;
}

export interface Group {
  id: string;
  label: string;
  parentId: string | null;
  username: string | null;
  port: number | null;
  identityId: string | null;
}

export interface IdentityInfo {
  id: string;
  name: string;
  kind: "password" | "privateKey";
  syncSecret: boolean;
}

export interface RunbookStep {
  label: string;
  command: string;
  expected: string;
}

export interface Snippet {
  id: string;
  label: string;
  command: string;
  tags: string[];
  kind: "command" | "runbook" | "note";
  project: string;
  environment: string;
  hostId: string | null;
  favorite: boolean;
  notes: string;
  steps: RunbookStep[];
}

export type WorkspaceNode =
  | { type: "leaf"; tab: number }
  | { type: "split"; orientation: "rows" | "columns"; ratio: number; first: WorkspaceNode; second: WorkspaceNode };

export interface WorkspaceTemplate {
  id: string;
  label: string;
  tabs: { hostId: string; title: string }[];
  activeTab: number;
  panes: [number, number] | null;
  tree: WorkspaceNode | null;
  orientation: "rows" | "columns";
  ratio: number;
}

export interface Snapshot {
  hosts: Host[];
  groups: Group[];
  identities: IdentityInfo[];
  snippets: Snippet[];
  layouts: WorkspaceTemplate[];
  revision: number;
}

export interface StartupStatus {
  vaultExists: boolean;
  locked: boolean;
}

export interface Created {
  recovery: string;
  snapshot: Snapshot;
}

export interface AgentActivity {
  revision: number;
  enabled: boolean;
  pending: number;
}
