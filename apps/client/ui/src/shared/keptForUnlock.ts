// Sentences that outlive the screen they belong to: a transfer whose dialog stayed open over the lock
// answers once the user has chosen, by then with "Vault was locked", and the panel that asked is gone. The
// sentence is kept here and shown when the workspace is back, so that nobody takes a file for saved (or
// sent) that was not.
let kept: string[] = [];
const listeners = new Set<() => void>();

export function keepUntilShown(sentence: string): void {
  kept.push(sentence);
  for (const listener of [...listeners]) listener();
}

// The sentences kept so far, now handed over (and so no longer kept).
export function takeKept(): string[] {
  const taken = kept;
  kept = [];
  return taken;
}

export function onKept(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
