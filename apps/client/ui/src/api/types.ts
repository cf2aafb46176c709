// The types the page adds to the core's records (records.ts, printed from the core's field lists): the
// arguments it sends whose readers the core writes by hand, and what the page keeps of a reply. Nothing
// here declares what a reply carries.

import type { StartupStatus } from "./records";

// What the page keeps of the core's start-up status (and what the shell's first document tells it).
export type StartupFacts = Pick<StartupStatus, "vaultExists" | "locked">;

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

export interface Credential {
  kind: "password" | "privateKey";
  secret: string;
  passphrase: string;
}

// The argument of "sync_configure"; the two joining keys are null for a new sync vault.
export interface SyncConfiguration {
  server: string;
  caPem: string;
  accountName: string;
  vaultId: string | null;
  rootPublicKey: string | null;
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
