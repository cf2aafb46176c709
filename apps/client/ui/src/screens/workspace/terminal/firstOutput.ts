// Which sessions' terminals have shown output yet, so that work a new session also starts (the files
// panel's first listing opens the SFTP subsystem) can wait until the shell is up instead of competing
// with its start for the server, the core and the page.

// Session ids are never reused, and one id per session opened is all this keeps.
const seen = new Set<string>();
const waiting = new Map<string, Array<() => void>>();

// Called with every write of a session's output; only the first one does anything.
export function noteTerminalOutput(sessionId: string): void {
  if (seen.has(sessionId)) return;
  seen.add(sessionId);
  const wakes = waiting.get(sessionId) ?? [];
  waiting.delete(sessionId);
  for (const wake of wakes) wake();
}

// Settles once the session's terminal has shown output, or after `boundMs` at the latest (a shell that
// prints nothing until a key is pressed must not keep the wait open).
export function terminalOutputOrBound(sessionId: string, boundMs: number): Promise<void> {
  if (seen.has(sessionId)) return Promise.resolve();
  return new Promise<void>((resolve) => {
    let settled = false;
    const wake = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      const rest = (waiting.get(sessionId) ?? []).filter((other) => other !== wake);
      if (rest.length > 0) waiting.set(sessionId, rest);
      else waiting.delete(sessionId);
      resolve();
    };
    const timer = setTimeout(wake, boundMs);
    waiting.set(sessionId, [...(waiting.get(sessionId) ?? []), wake]);
  });
}
