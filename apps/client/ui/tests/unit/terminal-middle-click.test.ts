import { afterEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { pasteSelectionOnMiddleClick } from "../../src/screens/workspace/terminal/middleClick";

// Two terminals on one page and the pointer's path between them: a middle click pastes the primary
// selection (never the clipboard) into the terminal it was pressed in, else the one it was released over,
// once; a program that reads the mouse gets the click instead. The web view's own paste is always held back.
describe("a middle click on the terminals", () => {
  afterEach(() => vi.unstubAllGlobals());

  function page(trackingIn: string | null = null) {
    const page = new EventTarget();
    const reads: string[] = [];
    vi.stubGlobal("window", Object.assign(page, {
      __tolvane: {
        invoke: async () => null,
        readClipboardText: async (selection?: string) => (reads.push(selection ?? "clipboard"), selection === "primary" ? "selected" : "copied"),
      },
    }));
    const pasted: string[] = [];
    const element = (name: string) => ({ name, contains: (node: unknown) => node === name }) as unknown as HTMLElement;
    const terminal = (name: string) => ({ modes: { mouseTrackingMode: trackingIn === name ? "vt200" : "none" } }) as unknown as Terminal;
    const stops = ["A", "B"].map((name) =>
      pasteSelectionOnMiddleClick(element(name), terminal(name), (text) => pasted.push(`${name}:${text}`), () => pasted.push(`${name}:failed`)),
    );
    const fire = (type: string, target: string, init: { button?: number; shiftKey?: boolean } = {}) => {
      const event = Object.assign(new Event(type, { cancelable: true }), { button: 1, shiftKey: false, ...init });
      Object.defineProperty(event, "target", { value: target });
      page.dispatchEvent(event);
      return event.defaultPrevented;
    };
    return { fire, pasted, reads, stop: () => stops.forEach((stop) => stop()) };
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve));

  it.each([
    ["pressed and released in A", "A", "A", null, false, ["A:selected"], true],
    ["pressed in A, released over B", "A", "B", null, false, ["A:selected"], true],
    ["pressed outside, released over B", "page", "B", null, false, ["B:selected"], true],
    ["outside every terminal", "page", "page", null, false, [], false],
    ["A's program reads the mouse", "A", "A", "A", false, [], true],
    ["A's program reads the mouse, Shift held", "A", "A", "A", true, ["A:selected"], true],
  ] as const)("%s", async (_case, down, up, tracking, shiftKey, expected, held) => {
    const { fire, pasted, reads, stop } = page(tracking);
    fire("mousedown", down, { shiftKey });
    const prevented = fire("mouseup", up, { shiftKey });
    await settle();
    expect(pasted).toEqual(expected);
    expect(prevented).toBe(held);
    expect(reads.every((selection) => selection === "primary")).toBe(true);
    stop();
  });

  it("a left click is left alone, and a stopped terminal takes no more clicks", async () => {
    const { fire, pasted, stop } = page();
    fire("mousedown", "A", { button: 0 });
    expect(fire("mouseup", "A", { button: 0 })).toBe(false);
    stop();
    fire("mousedown", "A");
    expect(fire("mouseup", "A")).toBe(false);
    await settle();
    expect(pasted).toEqual([]);
  });
});
