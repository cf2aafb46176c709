// Shapes of the core's replies and records as the page sends and receives them (camelCase keys). The records
// the core writes from field lists are generated into records.ts; the rest are kept equal to the core here.

export type * from "./records";
import type { Group, Host, Snippet, WorkspaceTemplate } from "./records";

export interface IdentityInfo {
  id: string;
  name: string;
  kind: "password" | "privateKey";
  syncSecret: boolean;
}

export type WorkspaceNode =
  | { type: "leaf"; tab: number }
  | { type: "split"; orientation: "rows" | "columns"; ratio: number; first: WorkspaceNode; second: WorkspaceNode };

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

export type JobAction = { kind: "execute"; command: string } | { kind: "connect" } | { kind: "saveNote"; label: string; notes: string };

export type JobState = "pending" | "running" | "completed" | "failed" | "cancelled" | "denied" | "unknown";

export interface AgentConnection {
  endpoint: string;
  token: string;
}

export type Provider = "openai" | "anthropic" | "compatible";

export interface AiSettings {
  configured: boolean;
  provider: Provider;
  baseUrl: string;
  model: string;
  hasKey: boolean;
}

export interface TextFile {
  path: string;
  text: string;
  revision: string;
}

export interface Draft {
  key: string;
  hostId: string | null;
  hostLabel: string;
  address: string;
  port: number;
  username: string;
  path: string;
  text: string;
  baseText: string;
  revision: string;
}

export interface DraftSnapshot {
  drafts: Draft[];
  durable: boolean;
}

export interface FileEntry {
  name: string;
  size: number | null;
  directory: boolean;
  symlink: boolean;
  modified: number | null;
  permissions: number | null;
}

export interface Listing {
  entries: FileEntry[];
  truncated: boolean;
}

export type TunnelKind = "local" | "socks5" | "remote";

export interface TunnelView {
  id: string;
  kind: TunnelKind;
  localAddress: string;
  localPort: number;
  remoteAddress: string;
  remotePort: number;
  listening: boolean;
  activeConnections: number;
  lastError: string | null;
}

export interface Credential {
  kind: "password" | "privateKey";
  secret: string;
  passphrase: string;
}

export interface PreviewEntry {
  host: Host;
  // The reason the entry cannot be added; the core sends null (or an empty text) when it can.
  blocked: string | null;
  warnings: string[];
}

export interface ImportPreview {
  revision: number;
  entries: PreviewEntry[];
}

export interface Preferences {
  autoLockMinutes: 5 | 15 | 30 | 60 | null;
  disconnectOnLock: boolean;
}

export interface ReleaseInfo {
  version: string;
  channel: string;
  updatesEnabled: boolean;
  websiteUrl: string | null;
  feedbackUrl: string | null;
}

export interface AvailableUpdate {
  version: string;
  notes?: string | null;
}

export interface ConflictView {
  collection: string;
  id: string;
  fields: string[];
  deletion: boolean;
  label: string;
  localSummary: string;
  remoteSummary: string;
}

export interface SyncView {
  configured: boolean;
  server: string;
  accountName: string;
  deviceId: string;
  vaultId: string;
  rootPublicKey: string;
  signedIn: boolean;
  stage: string;
  paused: boolean;
  automatic: boolean;
  keyEpoch: number;
  revision: number;
  enrollmentFingerprint: string | null;
  conflicts: ConflictView[];
}

// The argument of "sync_configure"; the two joining keys are null for a new sync vault.
export interface SyncConfiguration {
  server: string;
  caPem: string;
  accountName: string;
  vaultId: string | null;
  rootPublicKey: string | null;
}

// A pending enrollment as "sync_pending" lists it; the approval sends it back as its JSON text, so every key
// it carries is kept.
export interface PendingEnrollment {
  requestId: string;
  deviceId: string;
  expiresAt: number;
  [key: string]: unknown;
}

export type VerificationMethod = "TOTP" | "RECOVERY_CODE";

// The "action" argument of "sync_action": the one argument whose inner keys are snake_case.
export type SyncAction =
  | { kind: "password"; password: string }
  | { kind: "mfa"; method: VerificationMethod; proof: string }
  | { kind: "enroll" }
  | { kind: "sync" }
  | { kind: "pause"; paused: boolean }
  | { kind: "logout" }
  | { kind: "automatic"; enabled: boolean }
  | { kind: "rotate" }
  | { kind: "approve"; enrollment_json: string; compared_digest: string }
  | { kind: "resolve"; index: number; remote: boolean; expected_revision: number }
  | { kind: "revoke"; device_id: string };

export type SessionStatus = "connecting" | "hostKey" | "connected" | "failed" | "closed";

// The shell's bridge hands output bytes over as a Uint8Array (a stretch of the reply's one buffer); a plain
// list of byte values reads the same.
export type SessionEvent =
  | { kind: "output"; bytes: ArrayLike<number>; sequence: number }
  | { kind: "closed"; exitStatus: number | null }
  | { kind: "failure"; message: string };
