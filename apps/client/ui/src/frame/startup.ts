import { callCommand, hasShell } from "../api/shell";
import type { Snapshot } from "../api/records";
import type { StartupFacts } from "../api/types";

export interface Startup {
  status: StartupFacts;
  snapshot: Snapshot | null;
}

// The start-up facts on the root element of a document the shell served with its first screen: the
// core's "startup_status" reply that the shell chose the document by. Null for any other document.
export function givenStartupStatus(root: HTMLElement): StartupFacts | null {
  const text = root.dataset.startup;
  if (!text) return null;
  try {
    const facts: unknown = JSON.parse(text);
    if (facts && typeof facts === "object") {
      const { vaultExists, locked } = facts as Record<string, unknown>;
      if (typeof vaultExists === "boolean" && typeof locked === "boolean") return { vaultExists, locked };
    }
  } catch {
    // Not facts: the page asks for them itself.
  }
  return null;
}

// Started as soon as the main module loads, before anything renders: "startup_status" (unless the
// document came with its reply) and, when unlocked, "vault_snapshot". Without the shell the page assumes
// no vault and locked and never calls the core.
export async function loadStartup(given: StartupFacts | null = null): Promise<Startup> {
  if (!hasShell()) return { status: { vaultExists: false, locked: true }, snapshot: null };
  const status = given ?? (await callCommand("startup_status"));
  const snapshot = status.locked ? null : await callCommand("vault_snapshot");
  return { status: { vaultExists: status.vaultExists, locked: status.locked }, snapshot };
}
