import { describe, expect, it } from "vitest";
import {
  autoLockMinutes, autoLockValue, checkResultLine, lockNotices, NEVER_LOCKS, NO_NOTES, releaseNotes, STAYS_CONNECTED,
  UP_TO_DATE, versionLine, type Preferences,
} from "../../src/screens/settings/settings";

describe("auto-lock choices", () => {
  it.each([
    [5, "5"],
    [15, "15"],
    [30, "30"],
    [60, "60"],
    [null, "never"],
  ] as const)("%s minutes round-trips through the select value %s", (minutes, value) => {
    expect(autoLockValue(minutes)).toBe(value);
    expect(autoLockMinutes(value)).toBe(minutes);
  });

  it("refuses a value that is no choice instead of saving a wrong number", () => {
    expect(() => autoLockMinutes("45")).toThrow("Unknown auto-lock choice");
  });
});

describe("lock notices", () => {
  it.each<[Preferences, string[]]>([
    [{ autoLockMinutes: 15, disconnectOnLock: false }, [STAYS_CONNECTED]],
    [{ autoLockMinutes: 15, disconnectOnLock: true }, []],
    [{ autoLockMinutes: null, disconnectOnLock: true }, [NEVER_LOCKS]],
    [{ autoLockMinutes: null, disconnectOnLock: false }, [STAYS_CONNECTED, NEVER_LOCKS]],
  ])("%o shows %o", (preferences, notices) => {
    expect(lockNotices(preferences)).toEqual(notices);
  });
});

describe("update section lines", () => {
  const info = { version: "0.1.0", channel: "stable", updatesEnabled: false, websiteUrl: null, feedbackUrl: null };
  it.each([
    [null, false, "Browser preview"],
    [info, false, "Browser preview"],
    [null, true, "Loading version…"],
    [info, true, "Version 0.1.0 · stable"],
  ] as const)("version line for %o with shell %s", (reply, shell, line) => {
    expect(versionLine(reply, shell)).toBe(line);
  });

  it("says whether an update was found", () => {
    expect(checkResultLine(null)).toBe(UP_TO_DATE);
    expect(checkResultLine({ version: "0.2.0", notes: "" })).toBe("Version 0.2.0 is available.");
  });

  // The core sends an empty text when an update has no notes.
  it.each([
    ["", NO_NOTES],
    ["  \n", NO_NOTES],
    ["Faster terminal.", "Faster terminal."],
  ])("notes %o show as %o", (notes, shown) => {
    expect(releaseNotes({ version: "0.2.0", notes })).toBe(shown);
  });
});
