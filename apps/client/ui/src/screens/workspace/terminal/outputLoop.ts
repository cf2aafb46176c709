// Pulls a session's output from the core and writes it into the terminal, checking that nothing was lost on
// the way. It runs outside React: output arrives many times a second and must not re-render anything.

import { callCommand, errorText } from "../../../api/shell";
import type { InputQueue } from "./inputQueue";

export const SEQUENCE_INTERRUPTED = "Terminal output sequence was interrupted.";

export type SessionEvent =
  | { kind: "output"; bytes: number[]; sequence: number }
  | { kind: "closed"; exitStatus: number | null }
  | { kind: "failure"; message: string };

export interface OutputLoopOptions {
  poll: () => Promise<SessionEvent[]>;
  // Resolves once the terminal has processed the bytes.
  write: (bytes: Uint8Array) => Promise<void>;
  queue: InputQueue;
  // False once the view is gone: later replies are dropped unseen.
  alive: () => boolean;
  // A failure of the session itself: shown, while the loop keeps polling.
  onFailure: (message: string) => void;
  // The loop has ended, for good, with this sentence.
  onEnd: (message: string) => void;
}

export function sessionPoll(sessionId: string): () => Promise<SessionEvent[]> {
  return () => callCommand<SessionEvent[]>("session_events", { id: sessionId });
}

export function closedSentence(exitStatus: number | null): string {
  return exitStatus === null ? "Session ended." : `Session ended · exit ${exitStatus}.`;
}

export async function runOutputLoop(options: OutputLoopOptions): Promise<void> {
  const { queue, alive } = options;
  const end = (message: string) => {
    queue.stop(message);
    options.onEnd(message);
  };
  let expected: number | null = null;
  while (alive()) {
    let events: SessionEvent[];
    try {
      events = await options.poll();
    } catch (error) {
      if (alive()) end(errorText(error));
      return;
    }
    if (!alive()) return;
    // The terminal queues writes in order, so a reply's events go in together and the loop waits once for
    // the last of them rather than a turn of the terminal per event.
    let written: Promise<void> = Promise.resolve();
    for (const event of events) {
      if (event.kind === "output") {
        // Once a sequence is missing the screen can no longer be trusted, so nothing after it is shown.
        if (expected !== null && event.sequence !== expected) {
          await written;
          if (alive()) end(SEQUENCE_INTERRUPTED);
          return;
        }
        expected = event.sequence + 1;
        written = options.write(Uint8Array.from(event.bytes));
      } else if (event.kind === "failure") {
        await written;
        if (!alive()) return;
        queue.stop(event.message);
        options.onFailure(event.message);
      } else {
        await written;
        if (alive()) end(closedSentence(event.exitStatus));
        return;
      }
    }
    await written;
  }
}
