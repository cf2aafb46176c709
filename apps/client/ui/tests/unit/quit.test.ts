import { describe, expect, it, vi } from "vitest";
import { createQuitSequence, QUIT_FAILED } from "../../src/frame/quit";

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("quit sequence", () => {
  it("runs once at a time, blocks typing while it runs and calls app_exit after the flush", async () => {
    const target = new EventTarget();
    const flush = deferred();
    const order: string[] = [];
    const callExit = vi.fn(async () => void order.push("app_exit"));
    const quit = createQuitSequence({
      target,
      editorFlush: () => () => flush.promise.then(() => void order.push("flush")),
      callExit,
      setAppError: vi.fn(),
    });
    const first = quit();
    const second = quit();
    const key = new Event("keydown", { cancelable: true });
    target.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(true);
    flush.resolve();
    await Promise.all([first, second]);
    expect(order).toEqual(["flush", "app_exit"]);
    expect(callExit).toHaveBeenCalledTimes(1);
    const after = new Event("beforeinput", { cancelable: true });
    target.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });

  it("a refused exit keeps the app open with the core's sentence and lifts the block", async () => {
    const target = new EventTarget();
    const setAppError = vi.fn();
    const quit = createQuitSequence({
      target,
      editorFlush: () => null,
      callExit: async () => {
        throw new Error("Editor recovery drafts are not saved");
      },
      setAppError,
    });
    await quit();
    expect(setAppError).toHaveBeenCalledWith(`${QUIT_FAILED}Editor recovery drafts are not saved`);
    const key = new Event("keydown", { cancelable: true });
    target.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(false);
  });

  it("a quit the page holds back to ask the user neither flushes nor exits nor blocks typing", async () => {
    const target = new EventTarget();
    const flush = vi.fn(async () => {});
    const callExit = vi.fn(async () => {});
    const setAppError = vi.fn();
    let asked = 0;
    const quit = createQuitSequence({ target, editorFlush: () => flush, callExit, setAppError, holdBack: () => ++asked > 0 });
    await quit();
    await quit();
    expect(asked).toBe(2);
    expect(flush).not.toHaveBeenCalled();
    expect(callExit).not.toHaveBeenCalled();
    expect(setAppError).not.toHaveBeenCalled();
    const key = new Event("keydown", { cancelable: true });
    target.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(false);
  });
});
