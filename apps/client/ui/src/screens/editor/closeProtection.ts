// Holds back the main window's close while unsaved text or drafts are only in this page or in the core's
// memory: keyboard input is blocked while running saves finish and the drafts are stored, then the page
// destroys the window itself.
import { errorText, type Unlisten } from "../../api/shell";

export const CLOSE_FAILED = "Keep the app open: unsaved recovery drafts could not be stored. ";
export const CLOSE_PROTECTION_UNAVAILABLE = "Editor close protection unavailable: ";

export interface CloseShell {
  onCloseRequested(handler: () => void): Unlisten | Promise<Unlisten>;
  destroyWindow(): Promise<unknown>;
}

export interface CloseSteps {
  shell: CloseShell;
  target: Pick<EventTarget, "addEventListener" | "removeEventListener">;
  hasUnsaved: () => boolean;
  flush: () => Promise<void>;
  setError: (text: string) => void;
}

export function closeHandler(steps: CloseSteps): () => Promise<void> {
  let running = false;
  const block = (event: Event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const capture = { capture: true } as const;
  return async () => {
    if (running) return;
    running = true;
    const guarded = steps.hasUnsaved();
    if (guarded) {
      steps.target.addEventListener("keydown", block, capture);
      steps.target.addEventListener("beforeinput", block, capture);
    }
    try {
      if (guarded) await steps.flush();
      await steps.shell.destroyWindow();
    } catch (error) {
      steps.setError(CLOSE_FAILED + errorText(error));
    } finally {
      steps.target.removeEventListener("keydown", block, capture);
      steps.target.removeEventListener("beforeinput", block, capture);
      running = false;
    }
  };
}

// Installs the interception; resolves to its removal. A failure is shown and leaves the window's own close.
export async function installCloseProtection(steps: CloseSteps): Promise<Unlisten> {
  try {
    const unlisten = await steps.shell.onCloseRequested(closeHandler(steps));
    return typeof unlisten === "function" ? unlisten : () => {};
  } catch (error) {
    steps.setError(CLOSE_PROTECTION_UNAVAILABLE + errorText(error));
    return () => {};
  }
}

// The shell's close interception, when this page runs inside the app.
export function closeShell(): CloseShell | null {
  const api = (typeof window === "undefined" ? undefined : window.__tolvane) as Partial<CloseShell> | undefined;
  return api && typeof api.onCloseRequested === "function" && typeof api.destroyWindow === "function"
    ? (api as CloseShell)
    : null;
}
