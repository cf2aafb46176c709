// The lock sequence as the page runs it: from the sidebar, the shortcut and the sync screen with a draft
// flush and a "vault_lock" call, and on the core's "vault-locked" event without either.

export const DRAFT_FLUSH_FAILED = "Your editor draft could not be saved. Save or discard the file before locking: ";

export interface LockSteps {
  // The workspace's push of editor recovery drafts, when it registered one.
  editorFlush: (() => Promise<void>) | null;
  // Raises the lock generation, drops the snapshot and closes every dialog and side screen.
  dropWorkspace: () => void;
  callLock: () => Promise<void>;
  markLocked: () => void;
  setAppError: (text: string) => void;
}

export type LockOutcome = "locked" | "flush-failed" | "lock-failed";

export async function lockWorkspace(flush: boolean, steps: LockSteps): Promise<LockOutcome> {
  if (flush && steps.editorFlush) {
    try {
      await steps.editorFlush();
    } catch (error) {
      steps.setAppError(DRAFT_FLUSH_FAILED + (error instanceof Error ? error.message : String(error)));
      return "flush-failed";
    }
  }
  steps.dropWorkspace();
  if (flush) {
    try {
      await steps.callLock();
    } catch (error) {
      steps.setAppError(error instanceof Error ? error.message : String(error));
      return "lock-failed";
    }
  }
  steps.markLocked();
  return "locked";
}
