// Activity reporting for the idle lock: trusted key presses, pointer presses, pointer moves and wheel turns
// report at most once a second; synthetic events never count.

export const ACTIVITY_EVENTS = ["keydown", "pointerdown", "pointermove", "wheel"] as const;
export const ACTIVITY_INTERVAL_MS = 1000;

export function createActivityReporter(
  report: () => void,
  now: () => number = () => Date.now(),
): (event: { isTrusted: boolean }) => void {
  let lastReport = Number.NEGATIVE_INFINITY;
  return (event) => {
    if (!event.isTrusted) return;
    const at = now();
    if (at - lastReport < ACTIVITY_INTERVAL_MS) return;
    lastReport = at;
    report();
  };
}

// Installs the reporter on `target` in the capture phase; returns the function that removes it.
export function watchActivity(target: EventTarget, report: () => void): () => void {
  const handler = createActivityReporter(report) as (event: Event) => void;
  const options = { capture: true, passive: true } as const;
  for (const type of ACTIVITY_EVENTS) target.addEventListener(type, handler, options);
  return () => {
    for (const type of ACTIVITY_EVENTS) target.removeEventListener(type, handler, options);
  };
}
