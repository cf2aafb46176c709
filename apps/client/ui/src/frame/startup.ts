import { callCommand, hasShell } from "../api/shell";
import type { Snapshot, StartupStatus } from "../api/types";

export interface Startup {
  status: StartupStatus;
  snapshot: Snapshot | null;
}

// Started as soon as the main module loads, before anything renders. Without the shell the page assumes
// no vault and locked and never calls the core.
export async function loadStartup(): Promise<Startup> {
  if (!hasShell()) return { status: { vaultExists: false, locked: true }, snapshot: null };
  const status = await callCommand<StartupStatus>("startup_status");
  const snapshot = status.locked ? null : await callCommand<Snapshot>("vault_snapshot");
  return { status: { vaultExists: status.vaultExists, locked: status.locked }, snapshot };
}
