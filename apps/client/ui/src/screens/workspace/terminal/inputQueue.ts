// The one path by which keystrokes, pastes and sent commands reach a session's shell. Sends are chained so
// bytes arrive in the order they were given, and the first failed send stops the queue for good: once a
// chunk may or may not have arrived, the remote shell is in a state nobody can vouch for, so no later
// keystroke may land in it. Sends made while the chain is busy join one batch that goes out as the next
// call: keys typed during a flood, when each call waits long for its turn, reach the shell in a few calls
// rather than one after another.

import { callCommand, errorText } from "../../../api/shell";

export const SLICE_BYTES = 4096;
export const MAX_PENDING_BYTES = 65536;
export const QUEUE_FULL = "Input queue is full. This input was not sent.";
export const SESSION_ENDED = "Session ended.";
export const INSPECT_ADVICE = ". Inspect the remote session before retrying input.";

export type Dispatch = (bytes: Uint8Array) => Promise<void>;
export type StopListener = (message: string) => void;

// Sends one chunk as "session_input". The shell's bridge carries the bytes in the command's compact form
// (the command itself reads a list of byte values).
export function sessionDispatch(sessionId: string): Dispatch {
  return async (bytes) => {
    await callCommand("session_input", { id: sessionId, bytes });
  };
}

function stopSentence(reason: unknown): string {
  // The core's sentence may already end with a full stop; the advice brings its own.
  return errorText(reason).replace(/\.+$/, "") + INSPECT_ADVICE;
}

// Sends waiting for the same turn of the chain, sent together.
interface Batch {
  pieces: Uint8Array[];
  task: Promise<void>;
}

export class InputQueue {
  readonly dispatch: Dispatch;
  private tail: Promise<void> = Promise.resolve();
  private waiting: Batch | null = null;
  private pending = 0;
  private stopMessage = "";
  private readonly listeners = new Set<StopListener>();

  constructor(dispatch: Dispatch) {
    this.dispatch = dispatch;
  }

  static forSession(sessionId: string): InputQueue {
    return new InputQueue(sessionDispatch(sessionId));
  }

  get pendingBytes(): number {
    return this.pending;
  }

  get stopped(): string {
    return this.stopMessage;
  }

  get canSend(): boolean {
    return this.stopMessage === "";
  }

  send(input: Uint8Array | string): Promise<void> {
    if (!this.canSend) return Promise.reject(new Error(this.stopMessage));
    const bytes = typeof input === "string" ? new TextEncoder().encode(input) : input.slice();
    if (this.pending + bytes.length > MAX_PENDING_BYTES) return Promise.reject(new Error(QUEUE_FULL));
    this.pending += bytes.length;
    const batch = this.waiting ?? this.nextBatch();
    batch.pieces.push(bytes);
    return batch.task.finally(() => {
      this.pending -= bytes.length;
    });
  }

  private nextBatch(): Batch {
    const pieces: Uint8Array[] = [];
    const task = this.tail.then(() => {
      // From here on later sends wait for the next turn.
      this.waiting = null;
      return this.sendSlices(joined(pieces));
    });
    const batch = { pieces, task };
    this.waiting = batch;
    // A failed task must not break the chain: later sends run and reject on the stopped queue.
    this.tail = task.catch(() => undefined);
    return batch;
  }

  private async sendSlices(bytes: Uint8Array): Promise<void> {
    for (let offset = 0; offset < bytes.length; offset += SLICE_BYTES) {
      if (!this.canSend) throw new Error(this.stopMessage);
      try {
        await this.dispatch(bytes.subarray(offset, offset + SLICE_BYTES));
      } catch (reason) {
        const message = stopSentence(reason);
        this.stop(message);
        throw new Error(message);
      }
    }
  }

  stop(message: string = SESSION_ENDED): void {
    if (!this.canSend) return;
    this.stopMessage = message || SESSION_ENDED;
    for (const listener of [...this.listeners]) listener(this.stopMessage);
  }

  subscribe(listener: StopListener): () => void {
    this.listeners.add(listener);
    if (!this.canSend) listener(this.stopMessage);
    return () => {
      this.listeners.delete(listener);
    };
  }
}

function joined(pieces: Uint8Array[]): Uint8Array {
  if (pieces.length === 1) return pieces[0];
  const bytes = new Uint8Array(pieces.reduce((total, piece) => total + piece.length, 0));
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.length;
  }
  return bytes;
}
