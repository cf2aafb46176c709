import { describe, expect, it, vi } from "vitest";
import { CLOSE_FAILED, CLOSE_PROTECTION_UNAVAILABLE, closeHandler, installCloseProtection } from "../../../src/screens/editor/closeProtection";
import { deferred } from "./fake-core";

function steps(hasUnsaved: boolean, flush: () => Promise<void>) {
  const order: string[] = [];
  const target = new EventTarget();
  const shell = {
    onCloseRequested: vi.fn(() => () => {}),
    destroyWindow: vi.fn(async () => void order.push("destroy")),
  };
  const setError = vi.fn();
  return { order, target, shell, setError, config: { shell, target, hasUnsaved: () => hasUnsaved, flush, setError } };
}
const typed = (target: EventTarget) => {
  const key = new Event("keydown", { cancelable: true });
  target.dispatchEvent(key);
  return !key.defaultPrevented;
};

describe("window close protection", () => {
  it("with nothing unsaved the window closes at once", async () => {
    const flush = vi.fn(async () => {});
    const s = steps(false, flush);
    await closeHandler(s.config)();
    expect(flush).not.toHaveBeenCalled();
    expect(s.order).toEqual(["destroy"]);
  });

  it("with unsaved text typing is blocked while the drafts are stored, then the window goes; once per attempt", async () => {
    const gate = deferred<void>();
    const s = steps(true, () => gate.promise.then(() => void s.order.push("flush")));
    const handler = closeHandler(s.config);
    const first = handler();
    const second = handler();
    expect(typed(s.target)).toBe(false);
    gate.resolve();
    await Promise.all([first, second]);
    expect(s.order).toEqual(["flush", "destroy"]);
    expect(typed(s.target)).toBe(true);
  });

  it("a failed flush keeps the window, lifts the block and says why", async () => {
    const s = steps(true, async () => {
      throw new Error("Vault is locked");
    });
    await closeHandler(s.config)();
    expect(s.shell.destroyWindow).not.toHaveBeenCalled();
    expect(s.setError).toHaveBeenCalledWith(CLOSE_FAILED + "Vault is locked");
    expect(CLOSE_FAILED + "x").toBe("Keep the app open: unsaved recovery drafts could not be stored. x");
    expect(typed(s.target)).toBe(true);
  });

  it("an interception that cannot be installed is reported", async () => {
    const s = steps(false, async () => {});
    s.shell.onCloseRequested.mockImplementation(() => {
      throw "Command shell:event_listen not allowed by ACL";
    });
    await installCloseProtection(s.config);
    expect(s.setError).toHaveBeenCalledWith(CLOSE_PROTECTION_UNAVAILABLE + "Command shell:event_listen not allowed by ACL");
  });
});
