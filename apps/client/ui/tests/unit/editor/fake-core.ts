// A scripted core for the editor store: every call is logged; each command answers through its handler,
// which may return a value, throw the core's sentence, or hand back a promise the test settles.
import type { Call } from "../../../src/screens/editor/drafts";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeCore {
  call: Call;
  calls: { cmd: string; args: Record<string, unknown> }[];
  on(cmd: string, handler: Handler): void;
  count(cmd: string): number;
}

export function fakeCore(handlers: Record<string, Handler> = {}): FakeCore {
  const table = new Map(Object.entries(handlers));
  const calls: FakeCore["calls"] = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args: structuredClone(args) });
    const handler = table.get(cmd);
    if (!handler) throw new Error(`Command ${cmd} not found`);
    return await handler(args);
  }) as Call;
  return {
    call,
    calls,
    on: (cmd, handler) => table.set(cmd, handler),
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
  };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every settled promise run its continuations.
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
