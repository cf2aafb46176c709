import { describe, expect, it } from "vitest";
import type { Host, IdentityInfo } from "../../src/api/records";
import { cutUtf8, utf8Length } from "../../src/shared/text";
import {
  LIMITS,
  addButtonLabel,
  formFor,
  hostFormProblem,
  importFileTooLarge,
  newHost,
  previewTarget,
  quickConnectRequest,
  quickModes,
  saveHostArgs,
  shareAfterModeChange,
  shareOffered,
  splitTags,
  toggleSelection,
  type HostForm,
  type ImportPreview,
} from "../../src/screens/hosts/rules";

const identities: IdentityInfo[] = [
  { id: "i1", name: "Deploy key", kind: "privateKey", syncSecret: true },
  { id: "i2", name: "Root password", kind: "password", syncSecret: false },
];
const host = (change: Partial<Host> = {}): Host => ({ ...newHost(), label: "Web", address: "web.example.net", username: "ops", ...change });
const form = (change: Partial<HostForm> = {}, hostChange: Partial<Host> = {}): HostForm => ({ ...formFor(host(hostChange), identities), ...change });

describe("host editor: credential rules", () => {
  it.each<[string, Partial<HostForm>, unknown]>([
    ["saved mode never sends a credential", { mode: "saved", secret: "typed" }, null],
    ["an empty password sends none", { mode: "password", secret: "" }, null],
    ["an empty key sends none even with a passphrase", { mode: "privateKey", secret: "", passphrase: "pp" }, null],
    ["a password", { mode: "password", secret: "s3cret" }, { kind: "password", secret: "s3cret", passphrase: "" }],
    ["a key and its passphrase", { mode: "privateKey", secret: "KEY", passphrase: "pp" }, { kind: "privateKey", secret: "KEY", passphrase: "pp" }],
  ])("%s", (_, change, credential) => {
    expect(saveHostArgs(form(change), 9).credential).toEqual(credential);
  });

  it("shares as the check says, against the revision the editor opened with", () => {
    expect(saveHostArgs(form({ share: true }), 41).shareCredential).toEqual({ enabled: true, expectedRevision: 41 });
  });

  it.each<[string, Partial<Host>, "saved" | "privateKey", boolean]>([
    ["a host with an identity starts on it and its share setting", { identityId: "i1" }, "saved", true],
    ["an identity that is not shared", { identityId: "i2" }, "saved", false],
    ["a host without one starts on a new key, not shared", { identityId: null }, "privateKey", false],
  ])("%s", (_, change, mode, share) => {
    const f = formFor(host(change), identities);
    expect([f.mode, f.share]).toEqual([mode, share]);
  });

  it.each<["saved" | "privateKey" | "password", string | null, boolean]>([
    ["saved", "i1", true],
    ["saved", "i2", false],
    ["saved", null, false],
    ["password", "i1", false],
    ["privateKey", "i1", false],
  ])("after switching to %s with identity %s the share check is %s", (mode, id, share) => {
    expect(shareAfterModeChange(mode, identities, id)).toBe(share);
  });

  it.each<["saved" | "privateKey" | "password", string | null, boolean]>([
    ["saved", null, false],
    ["saved", "i2", true],
    ["password", null, true],
    ["privateKey", null, true],
  ])("the share check in %s mode with identity %s is offered: %s", (mode, id, offered) => {
    expect(shareOffered(mode, id)).toBe(offered);
  });
});

describe("host editor: the record sent", () => {
  it("trims, splits tags and keeps every field", () => {
    const f = form({ tagsText: " work, ,production ,", portText: "2222" }, { label: "  Web ", address: " a.example ", username: " ops ", id: "h1", version: 3, notes: " n " });
    expect(saveHostArgs(f, 1).host).toEqual({
      id: "h1", version: 3, label: "Web", address: "a.example", port: 2222, username: "ops",
      identityId: null, groupId: null, tags: ["work", "production"], notes: " n ",
    });
  });

  it("a new host starts on port 22; an empty port is sent as null (inherit)", () => {
    expect(formFor(newHost(), identities).portText).toBe("22");
    expect(saveHostArgs(form({ portText: "" }), 1).host.port).toBeNull();
  });

  it.each<[string, Partial<HostForm>, Partial<Host>, boolean]>([
    ["a complete host", {}, {}, true],
    ["no label", {}, { label: "  " }, false],
    ["no address", {}, { address: "" }, false],
    ["no username and no group", {}, { username: "" }, false],
    ["no username with a group", {}, { username: "", groupId: "g1" }, true],
    ["port 0", { portText: "0" }, {}, false],
    ["port 65535", { portText: "65535" }, {}, true],
    ["port 65536", { portText: "65536" }, {}, false],
    ["port 22.5", { portText: "22.5" }, {}, false],
    ["a label of 128 bytes", {}, { label: "é".repeat(64) }, true],
    ["a label of 130 bytes", {}, { label: "é".repeat(65) }, false],
    ["notes of 16385 bytes", {}, { notes: "x".repeat(16385) }, false],
  ])("%s may be sent: %s", (_, change, hostChange, ok) => {
    expect(hostFormProblem(form(change, hostChange)) === "").toBe(ok);
  });

  it.each([
    ["plain text", "a".repeat(200), LIMITS.label, 128],
    ["two-byte letters stop on a whole letter", "é".repeat(100), LIMITS.label, 128],
    ["three-byte letters", "€".repeat(100), LIMITS.label, 126],
    ["an emoji is never split", "a" + "😀".repeat(40), LIMITS.label, 125],
    ["an address", "ü".repeat(200), LIMITS.address, 252],
    ["notes", "€".repeat(6000), LIMITS.notes, 16383],
  ])("cutting %s keeps at most the limit in bytes", (_, text, limit, bytes) => {
    const cut = cutUtf8(text, limit);
    expect(utf8Length(cut)).toBe(bytes);
    expect(text.startsWith(cut)).toBe(true);
    expect(cut).not.toMatch(/[\ud800-\udbff]$/);
  });

  it("splits tags at commas, trimmed, empty pieces dropped", () => {
    expect(splitTags("")).toEqual([]);
    expect(splitTags(" a ,b,, c d ,")).toEqual(["a", "b", "c d"]);
  });
});

describe("quick connect", () => {
  it("offers the saved identity only when there are identities", () => {
    expect(quickModes([])).toEqual(["password", "privateKey"]);
    expect(quickModes(identities)[0]).toBe("saved");
  });

  it.each([
    ["saved", { identityId: "i1", credential: null }],
    ["password", { identityId: null, credential: { kind: "password", secret: "pw", passphrase: "" } }],
    ["privateKey", { identityId: null, credential: { kind: "privateKey", secret: "pw", passphrase: "" } }],
  ] as const)("%s mode hands over the target trimmed with a numeric port", (mode, rest) => {
    expect(quickConnectRequest(" ::1 ", " me ", "2200", mode, "i1", "pw", "")).toEqual({
      target: { address: "::1", username: "me", port: 2200 },
      ...rest,
    });
  });
});

describe("import selection", () => {
  const preview: ImportPreview = {
    revision: 5,
    entries: [
      { host: host({ label: "a" }), blocked: null, warnings: [] },
      { host: host({ label: "b" }), blocked: "Unsupported setting: ProxyCommand %h", warnings: [] },
      { host: host({ label: "c" }), blocked: "", warnings: ["Ignored: IdentityFile"] },
    ],
  };

  it.each<[string, number[], number, boolean, number[]]>([
    ["ticking an entry", [], 2, true, [2]],
    ["ticks stay in index order", [2], 0, true, [0, 2]],
    ["ticking twice keeps one", [0], 0, true, [0]],
    ["unticking", [0, 2], 0, false, [2]],
    ["a blocked entry is never ticked", [], 1, true, []],
    ["a blocked index smuggled in is dropped", [1], 1, true, []],
    ["an index outside the preview", [], 7, true, []],
    ["an empty reason is not blocked", [], 2, true, [2]],
  ])("%s", (_, before, index, checked, after) => {
    expect(toggleSelection(before, preview, index, checked)).toEqual(after);
  });

  it.each([
    [0, "Add 0 reviewed hosts"],
    [1, "Add 1 reviewed host"],
    [2, "Add 2 reviewed hosts"],
  ])("%i checked reads %s", (count, label) => {
    expect(addButtonLabel(count)).toBe(label);
  });

  it.each([
    ["openssh", 262144, false],
    ["openssh", 262145, true],
    ["json", 262145, false],
    ["json", 8388608, false],
    ["json", 8388609, true],
  ] as const)("a %s file of %i bytes is refused: %s", (format, size, refused) => {
    expect(importFileTooLarge(format, size)).toBe(refused);
  });

  it("shows user, address and port, 22 when absent", () => {
    expect(previewTarget(host({ port: null }))).toBe("ops@web.example.net:22");
    expect(previewTarget(host({ username: "", port: 2222 }))).toBe("web.example.net:2222");
  });
});
