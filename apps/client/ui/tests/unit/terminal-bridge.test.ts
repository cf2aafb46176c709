import { readFileSync } from "node:fs";
import { join } from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { joinBytes } from "../../src/screens/workspace/terminal/outputLoop";

const MALFORMED = "The application sent a malformed reply.";
const bridgeSource = readFileSync(join(__dirname, "../../../shell/bridge_script.js"), "utf8");

// The forms the shell writes into the bridge script from the command table.
const FORMS = `{"session_events":"terminal_output","session_input":"terminal_input"}`;

// The web view has CustomEvent; Node.js 18 (Debian 12's) has only Event as a global.
class NodeCustomEvent<T> extends Event {
  readonly detail: T;
  constructor(type: string, init?: CustomEventInit<T>) {
    super(type, init);
    this.detail = init?.detail as T;
  }
}
const PageCustomEvent = (globalThis.CustomEvent ?? NodeCustomEvent) as typeof CustomEvent;

// The shell's bridge script in a window of its own; `answer` is what the shell replies to each call, and
// `posted` collects the message texts the shell would receive.
function bridge(answer: string, posted: string[] = []) {
  const window = new EventTarget() as EventTarget & { __tolvane?: { invoke(cmd: string, args: object): Promise<unknown> } };
  window.addEventListener("tolvane:call", (event) => {
    const detail = (event as CustomEvent<string>).detail;
    const space = detail.indexOf(" ");
    posted.push(detail.slice(space + 1));
    window.dispatchEvent(new PageCustomEvent("tolvane:reply", { detail: `${detail.slice(0, space)} 1 ${answer}` }));
  });
  const source = bridgeSource.replace("/* page forms */ {}", FORMS);
  expect(source).not.toBe(bridgeSource);
  runInNewContext(source, { window, CustomEvent: PageCustomEvent, JSON, Map, Number, Object, Promise, Uint8Array, ArrayBuffer, Array, String, atob, btoa, setTimeout });
  return window.__tolvane!;
}

const base64 = (text: string) => Buffer.from(text).toString("base64");

describe("terminal replies through the bridge", () => {
  it("hands each output its own stretch of the reply's one buffer, in order, around other events", async () => {
    const reply =
      `[{"kind":"output","length":3,"sequence":4},{"kind":"output","length":0,"sequence":5},` +
      `{"kind":"failure","message":"gone\\n"},{"kind":"output","length":2,"sequence":6},` +
      `{"kind":"closed","exitStatus":null}]\n${base64("abcde")}`;
    const events = (await bridge(reply).invoke("session_events", { id: "s" })) as Record<string, unknown>[];
    const text = (bytes: unknown) => new TextDecoder().decode(bytes as Uint8Array);
    expect(events.map((e) => (e.kind === "output" ? [e.sequence, text(e.bytes)] : e))).toEqual([
      [4, "abc"],
      [5, ""],
      { kind: "failure", message: "gone\n" },
      [6, "de"],
      { kind: "closed", exitStatus: null },
    ]);
    const outputs = events.filter((e) => e.kind === "output").map((e) => e.bytes as Uint8Array);
    expect(new Set(outputs.map((bytes) => bytes.buffer)).size).toBe(1);
  });

  it("rejects with the core's sentence when the poll fails", async () => {
    await expect(bridge(`{"err":"Session not found"}`).invoke("session_events", { id: "s" })).rejects.toBe("Session not found");
  });

  it.each([
    ["lengths past the output", `[{"kind":"output","length":4,"sequence":1}]\n${base64("abc")}`],
    ["output left over", `[{"kind":"output","length":2,"sequence":1}]\n${base64("abc")}`],
    ["a negative length", `[{"kind":"output","length":-1,"sequence":1}]\n`],
    ["a length that is no number", `[{"kind":"output","length":"3","sequence":1}]\n${base64("abc")}`],
    ["no line feed", `[{"kind":"closed","exitStatus":0}]`],
    ["events that are no list", `{}\n`],
    ["a first line that is no JSON", `[{"kind":\n`],
    ["output that is no Base64", `[{"kind":"output","length":3,"sequence":1}]\nab!d`],
  ])("refuses a reply with %s", async (_what, reply) => {
    await expect(bridge(reply).invoke("session_events", { id: "s" })).rejects.toBe(MALFORMED);
  });
});

describe("terminal input through the bridge", () => {
  it.each([
    ["a typed array", new Uint8Array([0, 1, 254, 255]), "AAH+/w=="],
    ["an empty one", new Uint8Array([]), ""],
    ["a list of byte values", [104, 105], "aGk="],
  ])("sends %s as Base64 text, once written as JSON", async (_what, bytes, text) => {
    const posted: string[] = [];
    await bridge(`{"ok":null}`, posted).invoke("session_input", { id: "s", bytes });
    expect(posted).toEqual([JSON.stringify({ cmd: "session_input", args: { id: "s", bytes: text } })]);
  });

  it("leaves what is no bytes to the command's own refusal, and other commands' bytes as lists", async () => {
    const posted: string[] = [];
    const api = bridge(`{"ok":null}`, posted);
    await api.invoke("session_input", { id: "s", bytes: [1, 300] });
    await api.invoke("file_upload", { id: "s", path: "/p", bytes: new Uint8Array([7, 8]) });
    expect(posted.map((text) => JSON.parse(text).args.bytes)).toEqual([[1, 300], [7, 8]]);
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
