import { describe, expect, it } from "vitest";
import { InputQueue, QUEUE_FULL } from "../../src/screens/workspace/terminal/inputQueue";

function recordingQueue(fail?: (call: number) => string | undefined) {
  const calls: Uint8Array[] = [];
  const queue = new InputQueue(async (bytes) => {
    calls.push(bytes.slice());
    const failure = fail?.(calls.length);
    if (failure) throw new Error(failure);
  });
  return { queue, calls };
}

describe("terminal input queue", () => {
  it("sends 10,000 bytes as 4096, 4096 and 1808 bytes, in order and unchanged", async () => {
    const { queue, calls } = recordingQueue();
    const input = Uint8Array.from({ length: 10000 }, (_, i) => i % 251);
    await queue.send(input);
    expect(calls.map((c) => c.length)).toEqual([4096, 4096, 1808]);
    expect(Uint8Array.from(calls.flatMap((c) => [...c]))).toEqual(input);
    expect(queue.pendingBytes).toBe(0);
  });

  it("keeps separate sends in the order they were given, and copies the bytes at once", async () => {
    const { queue, calls } = recordingQueue();
    const first = new Uint8Array([1, 2]);
    const sends = [queue.send(first), queue.send("é"), queue.send(new Uint8Array([3]))];
    first[0] = 99;
    await Promise.all(sends);
    // Given in one turn, they go out as one call.
    expect(calls.map((c) => [...c])).toEqual([[1, 2, 0xc3, 0xa9, 3]]);
  });

  it("joins what is typed while a call is out into the next call, and sends alone once idle", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const calls: number[][] = [];
    const queue = new InputQueue(async (bytes) => {
      calls.push([...bytes]);
      if (calls.length === 1) await held;
    });
    const first = queue.send(new Uint8Array([1]));
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([[1]]);
    const typed = [2, 3, 4].map((b) => queue.send(new Uint8Array([b])));
    // A batch past one slice still goes out in slices, after the keys typed before it.
    const paste = queue.send(new Uint8Array(5000).fill(9));
    expect(queue.pendingBytes).toBe(5004);
    release();
    await Promise.all([first, ...typed, paste]);
    expect(calls.map((c) => c.length)).toEqual([1, 4096, 907]);
    expect(calls[1].slice(0, 5)).toEqual([2, 3, 4, 9, 9]);
    await queue.send(new Uint8Array([5]));
    expect(calls.at(-1)).toEqual([5]);
    expect(queue.pendingBytes).toBe(0);
  });

  it("refuses a send that would pass 65,536 pending bytes and sends none of it", async () => {
    let open!: () => void;
    const gate = new Promise<void>((resolve) => (open = resolve));
    const calls: number[] = [];
    const queue = new InputQueue(async (bytes) => {
      await gate;
      calls.push(bytes.length);
    });
    const held = queue.send(new Uint8Array(65000));
    expect(queue.pendingBytes).toBe(65000);
    await expect(queue.send(new Uint8Array(537))).rejects.toThrow(QUEUE_FULL);
    expect(queue.pendingBytes).toBe(65000);
    // Exactly up to the limit is still accepted.
    const fits = queue.send(new Uint8Array(536));
    expect(queue.pendingBytes).toBe(65536);
    open();
    await Promise.all([held, fits]);
    expect(calls.reduce((a, b) => a + b, 0)).toBe(65536);
    expect(queue.canSend).toBe(true);
  });

  it("stops on a failed dispatch with the advice, rejects every later send and tells listeners once", async () => {
    const { queue, calls } = recordingQueue((call) => (call === 2 ? "Session is closed" : undefined));
    const heard: string[] = [];
    queue.subscribe((message) => heard.push(message));
    const expected = "Session is closed. Inspect the remote session before retrying input.";
    const failing = queue.send(new Uint8Array(9000));
    const later = queue.send(new Uint8Array([1]));
    await expect(failing).rejects.toThrow(expected);
    await expect(later).rejects.toThrow(expected);
    await expect(queue.send("x")).rejects.toThrow(expected);
    expect(calls.map((c) => c.length)).toEqual([4096, 4096]);
    expect(queue.canSend).toBe(false);
    expect(queue.stopped).toBe(expected);
    expect(queue.pendingBytes).toBe(0);
    queue.stop("Workspace locked or closed.");
    expect(heard).toEqual([expected]);
    // A listener that comes late hears the message at once.
    const late: string[] = [];
    queue.subscribe((message) => late.push(message));
    expect(late).toEqual([expected]);
  });

  it("stops with the default sentence and forgets an unsubscribed listener", () => {
    const { queue } = recordingQueue();
    const heard: string[] = [];
    const unsubscribe = queue.subscribe((message) => heard.push(`a:${message}`));
    queue.subscribe((message) => heard.push(`b:${message}`));
    unsubscribe();
    queue.stop();
    queue.stop("later");
    expect(heard).toEqual(["b:Session ended."]);
  });
});
