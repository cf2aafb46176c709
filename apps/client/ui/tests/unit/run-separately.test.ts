import { describe, expect, it } from "vitest";
import { initialMode, separatePreview } from "../../src/screens/library/preview";

describe("running a command separately", () => {
  it.each([
    ["a short command", "df -h", false, "terminal"],
    ["a command written on the spot", "", true, "separate"],
    ["a multi-line command", "cd /srv\nls", false, "separate"],
    ["a carriage return", "cd /srv\rls", false, "separate"],
    ["over 1024 bytes", "x".repeat(1025), false, "separate"],
    ["exactly 1024 bytes", "x".repeat(1024), false, "terminal"],
  ] as const)("starts %s in the right mode", (_name, command, compose, mode) => {
    expect(initialMode(command, compose)).toBe(mode);
  });

  it("takes multi-line text with line feeds only, and refuses what no shell should get", () => {
    expect(separatePreview("cd /srv\r\nls {{dir}}", { dir: "a b" })).toEqual({ shown: "cd /srv\nls 'a b'", refusal: "", prepared: "cd /srv\nls 'a b'" });
    expect(separatePreview("ls\u0007", {}).prepared).toBeNull();
    expect(separatePreview("x".repeat(8193), {}).refusal).toBe("Split this command: it exceeds the 8 KiB send limit.");
    expect(separatePreview("  ", {}).refusal).toBe("Enter a command to preview.");
  });
});
