import { readFileSync } from "node:fs";
import { join } from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { joinBytes } from "../../src/screens/workspace/terminal/outputLoop";

const MALFORMED = "The application sent a malformed reply.";
const bridgeSource = readFileSync(join(__dirname, "../../../shell/bridge_script.js"), "utf8");

// The shell's bridge script in a window of its own; `answer` is what the shell replies to each call.
function bridge(answer: string) {
  const window = new EventTarget() as EventTarget & { __tolvane?: { invoke(cmd: string, args: object): Promise<unknown> } };
  window.addEventListener("tolvane:call", (event) => {
    const { id } = JSON.parse((event as CustomEvent<string>).detail);
    window.dispatchEvent(new CustomEvent("tolvane:reply", { detail: `${id} 1 ${answer}` }));
  });
  runInNewContext(bridgeSource, { window, CustomEvent, JSON, Map, Number, Object, Promise, Uint8Array, ArrayBuffer, Array, String, atob, setTimeout });
  return window.__tolvane!;
}

const base64 = (text: string) => Buffer.from(text).toString("base64");

describe("terminal replies through the bridge", () => {
  it("hands each output its own stretch of the reply's one buffer, in order, around other events", async () => {
    const reply =
      `{"events":[{"kind":"output","length":3,"sequence":4},{"kind":"output","length":0,"sequence":5},` +
      `{"kind":"failure","message":"gone"},{"kind":"output","length":2,"sequence":6},` +
      `{"kind":"closed","exitStatus":null}],"output":"${base64("abcde")}"}`;
    const events = (await bridge(reply).invoke("session_events", { id: "s" })) as Record<string, unknown>[];
    const text = (bytes: unknown) => new TextDecoder().decode(bytes as Uint8Array);
    expect(events.map((e) => (e.kind === "output" ? [e.sequence, text(e.bytes)] : e))).toEqual([
      [4, "abc"],
      [5, ""],
      { kind: "failure", message: "gone" },
      [6, "de"],
      { kind: "closed", exitStatus: null },
    ]);
    const outputs = events.filter((e) => e.kind === "output").map((e) => e.bytes as Uint8Array);
    expect(new Set(outputs.map((bytes) => bytes.buffer)).size).toBe(1);
  });

  it.each([
    ["lengths past the output", `{"events":[{"kind":"output","length":4,"sequence":1}],"output":"${base64("abc")}"}`],
    ["output left over", `{"events":[{"kind":"output","length":2,"sequence":1}],"output":"${base64("abc")}"}`],
    ["a negative length", `{"events":[{"kind":"output","length":-1,"sequence":1}],"output":""}`],
    ["a length that is no number", `{"events":[{"kind":"output","length":"3","sequence":1}],"output":"${base64("abc")}"}`],
    ["no output text", `{"events":[{"kind":"closed","exitStatus":0}]}`],
    ["events that are no list", `{"events":{},"output":""}`],
  ])("refuses a reply with %s", async (_what, reply) => {
    await expect(bridge(reply).invoke("session_events", { id: "s" })).rejects.toBe(MALFORMED);
  });
});

describe("joining a reply's output", () => {
  const buffer = new Uint8Array([1, 2, 3, 4, 5, 6]);
  it.each([
    ["adjacent stretches of one buffer", [buffer.subarray(0, 2), buffer.subarray(2, 5)], [1, 2, 3, 4, 5], true],
    ["one stretch", [buffer.subarray(1, 3)], [2, 3], true],
    ["stretches with a gap", [buffer.subarray(0, 2), buffer.subarray(3, 5)], [1, 2, 4, 5], false],
    ["stretches out of order", [buffer.subarray(2, 4), buffer.subarray(0, 2)], [3, 4, 1, 2], false],
    ["two buffers", [buffer.subarray(0, 2), new Uint8Array([3])], [1, 2, 3], false],
    ["lists of byte values", [[7, 8], [9]], [7, 8, 9], false],
  ])("%s", (_what, pieces, bytes, shared) => {
    const joined = joinBytes(pieces);
    expect([...joined]).toEqual(bytes);
    expect(joined.buffer === buffer.buffer).toBe(shared);
  });
});
