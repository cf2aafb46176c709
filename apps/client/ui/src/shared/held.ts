// Actions on the document's own gateway before the main module has taken it over. The early script holds
// them; the gateway takes them once it is live and replays the first (the others were made on a form that
// had not answered yet, and the first one decides what the form shows next).

export type HeldAction =
  | { kind: "submit"; form: HTMLFormElement; submitter: HTMLElement | null }
  | { kind: "click"; button: HTMLButtonElement };

interface EarlyHold {
  take(): HeldAction[];
}

declare global {
  interface Window {
    __tolvaneEarlyHold?: EarlyHold;
  }
}

export function installEarlyHold(doc: Document): void {
  const held: HeldAction[] = [];
  let live = false;
  // A form submitted before the page's handlers exist would navigate to itself with its fields in the URL.
  doc.addEventListener(
    "submit",
    (event) => {
      if (live || !(event.target instanceof HTMLFormElement)) return;
      event.preventDefault();
      const submitter = (event as SubmitEvent).submitter;
      held.push({ kind: "submit", form: event.target, submitter: submitter instanceof HTMLElement ? submitter : null });
    },
    true,
  );
  doc.addEventListener(
    "click",
    (event) => {
      if (live || !(event.target instanceof Element)) return;
      const button = event.target.closest("button");
      // A submit button's click comes back as the form's submit event.
      if (button && button.type !== "submit" && !button.disabled) held.push({ kind: "click", button });
    },
    true,
  );
  (doc.defaultView ?? window).__tolvaneEarlyHold = {
    take() {
      live = true;
      return held.splice(0);
    },
  };
}

// Ends the hold (once: later calls get nothing) and returns what was held. Without the early script,
// nothing.
export function takeHeldActions(): HeldAction[] {
  return typeof window === "undefined" ? [] : (window.__tolvaneEarlyHold?.take() ?? []);
}

// Hands the first held action to the now live page: the form is submitted again (its validation runs
// again), the button clicked again.
export function replayFirst(actions: HeldAction[]): void {
  const first = actions[0];
  if (!first) return;
  if (first.kind === "submit") {
    if (!first.form.isConnected) return;
    const submitter = first.submitter && first.submitter.isConnected ? first.submitter : undefined;
    first.form.requestSubmit(submitter);
  } else if (first.button.isConnected && !first.button.disabled) {
    first.button.click();
  }
}
