import { afterEach, describe, expect, it } from "vitest";
import { beginStartup, loadStartup } from "../../src/frame/startup";

const snapshot = { hosts: [], groups: [], identities: [], snippets: [], layouts: [], revision: 3 };

// A stand-in for the shell's window.__tolvane recording the commands the page sends itself.
function installShell(sent?: Promise<unknown>) {
  const calls: string[] = [];
  const replies: Record<string, unknown> = {
    startup_status: { vaultExists: true, locked: true, fixtureMode: false, fixtureKind: null },
    vault_snapshot: snapshot,
  };
  const window: Record<string, unknown> = {
    __tolvane: {
      invoke: async (command: string) => {
        calls.push(command);
        return replies[command];
      },
      listen: () => () => {},
    },
  };
  if (sent) window.__tolvaneStartupStatus = sent;
  (globalThis as { window?: unknown }).window = window;
  return { calls, window };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("start-up calls", () => {
  it.each([
    ["locked", { vaultExists: true, locked: true }, [], null],
    ["unlocked", { vaultExists: true, locked: false }, ["vault_snapshot"], snapshot],
  ])("take the status the shell already asked for (%s) and never ask again", async (_name, status, calls, held) => {
    const shell = installShell(Promise.resolve(status));
    const startup = await loadStartup();
    expect(startup).toEqual({ status, snapshot: held });
    expect(shell.calls).toEqual(calls);
    expect("__tolvaneStartupStatus" in shell.window).toBe(false);
  });

  it("shows a refusal of the sent status call as the core's sentence", async () => {
    installShell(Promise.reject("Vault lock unavailable"));
    await expect(loadStartup()).rejects.toThrow(new Error("Vault lock unavailable"));
  });

  it("asks for the status itself when the shell did not, and only once", async () => {
    const shell = installShell();
    const startup = await loadStartup();
    expect(startup.status).toEqual({ vaultExists: true, locked: true });
    expect(shell.calls).toEqual(["startup_status"]);
    await loadStartup();
    expect(shell.calls).toEqual(["startup_status", "startup_status"]);
  });

  it("without the shell assumes no vault and locked", async () => {
    await expect(loadStartup()).resolves.toEqual({ status: { vaultExists: false, locked: true }, snapshot: null });
  });

  it("offers the outcome once the replies are in, and nothing before or after a failure", async () => {
    let finish!: (value: { status: { vaultExists: boolean; locked: boolean }; snapshot: null }) => void;
    const call = beginStartup(() => new Promise((resolve) => (finish = resolve)));
    expect(call.settled()).toBeUndefined();
    const outcome = { status: { vaultExists: false, locked: true }, snapshot: null };
    finish(outcome);
    await call.replies;
    expect(call.settled()).toBe(outcome);

    const failed = beginStartup(() => Promise.reject(new Error("no")));
    await expect(failed.replies).rejects.toThrow("no");
    expect(failed.settled()).toBeUndefined();
  });
});
