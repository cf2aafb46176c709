import { callCommand, hasShell, rejectionText } from "../api/shell";
import type { Snapshot, StartupStatus } from "../api/types";

export interface Startup {
  status: StartupStatus;
  snapshot: Snapshot | null;
}

declare global {
  interface Window {
    // "startup_status" as the desktop shell sent it when the document started, ahead of the page's scripts.
    __tolvaneStartupStatus?: Promise<unknown>;
  }
}

// The start-up status call the shell already sent for this page, taken once; none in a plain browser or
// when the shell did not send it.
function takeSentStatus(): Promise<StartupStatus> | undefined {
  const sent = window.__tolvaneStartupStatus;
  if (!sent || typeof sent.then !== "function") return undefined;
  delete window.__tolvaneStartupStatus;
  return sent.then(
    (reply) => reply as StartupStatus,
    (reason) => {
      throw new Error(rejectionText(reason));
    },
  );
}

// Started as soon as the main module loads, before anything renders. Without the shell the page assumes
// no vault and locked and never calls the core.
export async function loadStartup(): Promise<Startup> {
  if (!hasShell()) return { status: { vaultExists: false, locked: true }, snapshot: null };
  const status = await (takeSentStatus() ?? callCommand<StartupStatus>("startup_status"));
  const snapshot = status.locked ? null : await callCommand<Snapshot>("vault_snapshot");
  return { status: { vaultExists: status.vaultExists, locked: status.locked }, snapshot };
}

// The start-up calls with their outcome once it is in: a page that renders after the replies arrived
// shows its first screen at once instead of "Opening your workspace…" for one frame.
export interface StartupCall {
  replies: Promise<Startup>;
  settled: () => Startup | undefined;
}

export function beginStartup(load: () => Promise<Startup> = loadStartup): StartupCall {
  const replies = load();
  let outcome: Startup | undefined;
  replies.then(
    (result) => {
      outcome = result;
    },
    () => {},
  );
  return { replies, settled: () => outcome };
}
