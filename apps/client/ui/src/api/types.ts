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

export interface CredentialSharing {
  enabled: boolean;
  expectedRevision: number;
}

export interface QuickTarget {
  address: string;
  port: number;
  username: string;
}

// "ai_configure": a null key keeps the stored one unless "clearKey" drops it.
export interface AiConfigInput {
  provider: string;
  baseUrl: string;
  model: string;
  apiKey: string | null;
  clearKey: boolean;
}

export interface AiAsk {
  question: string;
  context: string;
  mode: "explain" | "command";
}

// The reply of "file_download_save" and "file_upload_pick".
export interface TransferSummary {
  name: string;
  path: string;
  bytes: number;
}

// The records that live beside the page rules using them, listed here so that every type the command list
// (commands.ts) names has one place to be found.
export type { AccessConfig, AgentConnection, AgentStatus, Job } from "../screens/agents/agents";
export type { AiSettings } from "../screens/ai/ai";
export type { Draft, DraftSnapshot, TextFile } from "../screens/editor/model";
export type { Listing } from "../screens/files/paths";
export type { TunnelView } from "../screens/files/tunnels";
export type { Credential, ImportPreview } from "../screens/hosts/rules";
export type { AvailableUpdate, Preferences, ReleaseInfo } from "../screens/settings/settings";
export type { PendingEnrollment, SyncAction, SyncConfiguration, SyncView } from "../screens/sync/sync";
export type { SessionView } from "../screens/workspace/tabs";
export type { SessionEvent } from "../screens/workspace/terminal/outputLoop";
