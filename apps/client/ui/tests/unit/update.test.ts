import { describe, expect, it, vi } from "vitest";
import { installUpdate, UPDATE_FAILED } from "../../src/shared/update";

describe("update install sequence", () => {
  it("downloads, pushes the drafts, then installs", async () => {
    const order: string[] = [];
    await installUpdate({
      call: async (command) => void order.push(command),
      editorFlush: async () => void order.push("flush"),
      setAppError: vi.fn(),
    });
    expect(order).toEqual(["app_download_update", "flush", "app_install_update"]);
  });

  it("a failing draft push installs nothing and reports the failure to both places", async () => {
    const call = vi.fn(async () => null);
    const setAppError = vi.fn();
    await expect(
      installUpdate({
        call,
        editorFlush: async () => {
          throw new Error("Drafts could not be saved");
        },
        setAppError,
      }),
    ).rejects.toThrow(/^Drafts could not be saved$/);
    expect(call).toHaveBeenCalledTimes(1);
    expect(call).not.toHaveBeenCalledWith("app_install_update");
    expect(setAppError).toHaveBeenCalledWith(`${UPDATE_FAILED}Drafts could not be saved`);
  });
});
