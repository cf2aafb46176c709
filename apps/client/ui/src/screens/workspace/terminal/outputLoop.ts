// Pulls a session's output from the core and writes it into the terminal, checking that nothing was lost on
// the way. It runs outside React: output arrives many times a second and must not re-render anything.

import { callCommand, errorText } from "../../../api/shell";
import type { InputQueue } from "./inputQueue";
import type { SessionEvent } from "../../../api/records";
export type { SessionEvent } from "../../../api/records";

export const SEQUENCE_INTERRUPTED = "Terminal output sequence was interrupted.";

export interface OutputLoopOptions {
  // Asks for the next events, telling the core how fast the terminal draws (bytes a second) once known.
  poll: (drawRate?: number) => Promise<SessionEvent[]>;
  // Resolves once the terminal has processed the bytes.
  write: (bytes: Uint8Array) => Promise<void>;
  queue: InputQueue;
  // False once the view is gone: later replies are dropped unseen.
  alive: () => boolean;
  // A failure of the session itself: shown, while the loop keeps polling.
  onFailure: (message: string) => void;
  // The loop has ended, for good, with this sentence.
  onEnd: (message: string) => void;
  // Milliseconds, for the drawing rate; performance.now() when not given.
  now?: () => number;
}

export function sessionPoll(sessionId: string): (drawRate?: number) => Promise<SessionEvent[]> {
  return (drawRate) =>
    callCommand("session_events", drawRate === undefined ? { id: sessionId } : { id: sessionId, drawRate });
}

export function closedSentence(exitStatus: number | null): string {
  return exitStatus === null ? "Session ended." : `Session ended · exit ${exitStatus}.`;
}

// During a flood the page's limit is the round trip of a call, not the terminal's parsing: so a call is out
// whenever the terminal holds at most one reply besides the one it parses, and each reply is handed on as
// soon as it arrives. After Ctrl+C the page holds at most these bytes and the reply in flight.
export const WRITE_AHEAD_BYTES = 2 * 65536;

export async function runOutputLoop(options: OutputLoopOptions): Promise<void> {
  const { queue, alive } = options;
  const end = (message: string) => {
    queue.stop(message);
    options.onEnd(message);
  };
  // A call in flight, settled or not; its rejection is taken when it is awaited, never left unhandled.
  const writes = new WriteAhead(options.write, options.now ?? (() => performance.now()));
  const call = () => {
    const reply = options.poll(writes.drawRate());
    reply.catch(() => undefined);
    return reply;
  };
  let expected: number | null = null;
  let next = call();
  while (alive()) {
    let events: SessionEvent[];
    try {
      events = await next;
    } catch (error) {
      if (alive()) end(errorText(error));
      return;
    }
    if (!alive()) return;
    // A reply's output goes to the terminal as one write: each write costs the terminal a turn of its
    // own, and a reply carries up to eight pieces. Bytes are parsed before whatever event follows them.
    const pending: ArrayLike<number>[] = [];
    const flush = () => {
      if (pending.length === 0) return;
      writes.write(joinBytes(pending));
      pending.length = 0;
    };
    const settle = () => {
      flush();
      return writes.below(0);
    };
    for (const event of events) {
      if (event.kind === "output") {
        // Once a sequence is missing the screen can no longer be trusted, so nothing after it is shown.
        if (expected !== null && event.sequence !== expected) {
          await settle();
          if (alive()) end(SEQUENCE_INTERRUPTED);
          return;
        }
        expected = event.sequence + 1;
        pending.push(event.bytes);
      } else if (event.kind === "failure") {
        await settle();
        if (!alive()) return;
        queue.stop(event.message);
        options.onFailure(event.message);
      } else {
        await settle();
        if (alive()) end(closedSentence(event.exitStatus));
        return;
      }
    }
    flush();
    await writes.below(WRITE_AHEAD_BYTES);
    if (!alive()) return;
    next = call();
  }
}

// Writes at least this large tell the terminal's drawing rate: in smaller ones a write's fixed cost weighs
// more than its bytes.
export const DRAW_RATE_SAMPLE_BYTES = 32768;
const MOST_DRAW_RATE = 0xffffffff;

// Replies written and not yet parsed, counted in bytes. The terminal gets one reply at a time and the next
// once it reports the last one done (from a task of its own, see taskHop.ts): with more in its own buffer it
// would go on from timers set inside its timers, which the browser delays. Each large write also measures
// how fast the terminal draws: the core sizes the channel's window from it over a long round trip.
class WriteAhead {
  private unparsed = 0;
  private queued: Uint8Array[] = [];
  private writing = false;
  private waiting: { limit: number; resume: () => void }[] = [];
  private rate: number | undefined;

  constructor(
    private readonly writeBytes: (bytes: Uint8Array) => Promise<void>,
    private readonly now: () => number,
  ) {}

  // Bytes a second, following the latest large writes (half from the newest), or undefined before the first.
  drawRate(): number | undefined {
    return this.rate === undefined ? undefined : Math.min(MOST_DRAW_RATE, Math.round(this.rate));
  }

  write(bytes: Uint8Array): void {
    this.queued.push(bytes);
    this.unparsed += bytes.length;
    if (!this.writing) this.writeNext();
  }

  // Resolves once at most `limit` written bytes still wait to be parsed.
  below(limit: number): Promise<void> {
    if (this.unparsed <= limit) return Promise.resolve();
    return new Promise((resume) => this.waiting.push({ limit, resume }));
  }

  private writeNext(): void {
    const bytes = this.queued.shift();
    this.writing = bytes !== undefined;
    if (!bytes) return;
    const started = this.now();
    void this.writeBytes(bytes).then(() => {
      this.measure(bytes.length, this.now() - started);
      this.unparsed -= bytes.length;
      this.writeNext();
      const ready = this.waiting.filter((w) => this.unparsed <= w.limit);
      this.waiting = this.waiting.filter((w) => this.unparsed > w.limit);
      for (const w of ready) w.resume();
    });
  }

  private measure(bytes: number, milliseconds: number): void {
    if (bytes < DRAW_RATE_SAMPLE_BYTES || !(milliseconds > 0)) return;
    const sample = (bytes * 1000) / milliseconds;
    this.rate = this.rate === undefined ? sample : (this.rate + sample) / 2;
  }
}

// The bridge hands a reply's pieces over as consecutive stretches of one buffer: together they are one view
// of it, and nothing is copied. Pieces from anywhere else are copied into one array.
export function joinBytes(pieces: ArrayLike<number>[]): Uint8Array {
  const joined = adjacentView(pieces);
  if (joined) return joined;
  let length = 0;
  for (const piece of pieces) length += piece.length;
  const copy = new Uint8Array(length);
  let at = 0;
  for (const piece of pieces) {
    copy.set(piece, at);
    at += piece.length;
  }
  return copy;
}

function adjacentView(pieces: ArrayLike<number>[]): Uint8Array | null {
  const first = pieces[0];
  if (!(first instanceof Uint8Array)) return null;
  let end = first.byteOffset + first.byteLength;
  for (let i = 1; i < pieces.length; i += 1) {
    const piece = pieces[i];
    if (!(piece instanceof Uint8Array) || piece.buffer !== first.buffer || piece.byteOffset !== end) return null;
    end += piece.byteLength;
  }
  return pieces.length === 1 ? first : new Uint8Array(first.buffer, first.byteOffset, end - first.byteOffset);
}
