import { describe, expect, it, vi } from "vitest";
import { DRAFT_FLUSH_FAILED, lockWorkspace, type LockSteps } from "../../src/frame/lock";

function steps(overrides: Partial<LockSteps> = {}) {
  const order: string[] = [];
  const s: LockSteps = {
    editorFlush: null,
    dropWorkspace: vi.fn(() => void order.push("drop")),
    callLock: vi.fn(async () => void order.push("vault_lock")),
    markLocked: vi.fn(() => void order.push("locked")),
    setAppError: vi.fn((text: string) => void order.push(`error:${text}`)),
    ...overrides,
  };
  return { s, order };
}

describe("lock sequence", () => {
  it("flushes drafts, drops the workspace, calls vault_lock and marks the vault locked, in order", async () => {
    const { s, order } = steps({ editorFlush: async () => void order.push("flush") });
    await expect(lockWorkspace(true, s)).resolves.toBe("locked");
    expect(order).toEqual(["flush", "drop", "vault_lock", "locked"]);
  });

  it("a failing draft push keeps the vault unlocked and names the failure", async () => {
    const { s, order } = steps({
      editorFlush: async () => {
        throw new Error("Draft limit reached");
      },
    });
    await expect(lockWorkspace(true, s)).resolves.toBe("flush-failed");
    expect(order).toEqual([`error:${DRAFT_FLUSH_FAILED}Draft limit reached`]);
    expect(s.dropWorkspace).not.toHaveBeenCalled();
    expect(s.callLock).not.toHaveBeenCalled();
    expect(s.markLocked).not.toHaveBeenCalled();
  });

  it("the core's vault-locked event always returns to the gateway, without flushing or calling vault_lock", async () => {
    const flush = vi.fn(async () => {
      throw new Error("would fail");
    });
    const { s, order } = steps({ editorFlush: flush });
    await expect(lockWorkspace(false, s)).resolves.toBe("locked");
    expect(flush).not.toHaveBeenCalled();
    expect(order).toEqual(["drop", "locked"]);
  });

  it("a failing vault_lock shows its sentence and ends the sequence", async () => {
    const { s, order } = steps({
      callLock: async () => {
        throw new Error("Lock failed");
      },
    });
    await expect(lockWorkspace(true, s)).resolves.toBe("lock-failed");
    expect(order).toEqual(["drop", "error:Lock failed"]);
  });
});
