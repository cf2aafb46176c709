// The quit sequence on "app-close-requested": one at a time, keyboard input to the whole page blocked
// while the drafts are pushed and "app_exit" is called. A quit the page holds back to ask the user first
// (text only this page keeps) ends there, without an exit.

export const QUIT_FAILED = "Keep the app open: ";

export interface QuitSteps {
  target: Pick<EventTarget, "addEventListener" | "removeEventListener">;
  editorFlush: () => (() => Promise<void>) | null;
  callExit: () => Promise<void>;
  setAppError: (text: string) => void;
  // True when the page keeps the quit back and has asked the user instead.
  holdBack?: () => boolean;
}

export function createQuitSequence(steps: QuitSteps): () => Promise<void> {
  let running = false;
  const block = (event: Event) => {
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
  };
  const capture = { capture: true } as const;
  return async () => {
    if (running || steps.holdBack?.()) return;
    running = true;
    steps.target.addEventListener("keydown", block, capture);
    steps.target.addEventListener("beforeinput", block, capture);
    try {
      const flush = steps.editorFlush();
      if (flush) await flush();
      await steps.callExit();
    } catch (error) {
      steps.setAppError(QUIT_FAILED + (error instanceof Error ? error.message : String(error)));
    } finally {
      steps.target.removeEventListener("keydown", block, capture);
      steps.target.removeEventListener("beforeinput", block, capture);
      running = false;
    }
  };
}
