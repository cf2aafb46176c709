import { describe, expect, it } from "vitest";
import { movedUnrefreshed, refreshFailed, saveFailed } from "../../../src/screens/editor/documents";
import { pushFailed } from "../../../src/screens/editor/drafts";

const ADVICE = "Your edits are still here. Use Compare with server to inspect the current file.";

describe("sentences composed of the core's and the page's", () => {
  it.each([
    ["No space left on device", `No space left on device. ${ADVICE}`],
    // The core's advice to reload would drop the edits; the page's advice to compare takes its place.
    ["Save conflict: remote file changed; reload before saving", `Save conflict: remote file changed. ${ADVICE}`],
    ["Save outcome is uncertain; reload the remote file before retrying", `Save outcome is uncertain. ${ADVICE}`],
    ["Administrator save timed out; compare with server before retrying", `Administrator save timed out. ${ADVICE}`],
    [
      "Administrator save was not confirmed. Enter a sudo password if required, or check sudo permission and /usr/bin/python3 availability. Your edits are kept; compare with server before retrying",
      `Administrator save was not confirmed. Enter a sudo password if required, or check sudo permission and /usr/bin/python3 availability. ${ADVICE}`,
    ],
    [
      "Connection lost; your local edits are kept. Save outcome may be uncertain; compare with server before retrying",
      `Connection lost. Save outcome may be uncertain. ${ADVICE}`,
    ],
    ["Save conflict: remote file changed; compare with server before saving", `Save conflict: remote file changed. ${ADVICE}`],
  ])("a failed save: %s", (sentence, shown) => {
    expect(saveFailed(sentence)).toBe(shown);
  });

  it("a core sentence that ends with its own full stop gets no second one", () => {
    const core = "Draft recovery could not be saved to disk: Saved editor drafts exceed 1 MiB. Encrypted recovery remains available until this app exits.";
    expect(pushFailed(core)).toBe(
      "Recovery drafts could not be saved: Draft recovery could not be saved to disk: Saved editor drafts exceed 1 MiB. Encrypted recovery remains available until this app exits. Keep the app open or save your files to the server.",
    );
    for (const text of [pushFailed(core), saveFailed(core), refreshFailed(core), movedUnrefreshed("/b", core)])
      expect(text).not.toMatch(/\.\./);
  });
});
