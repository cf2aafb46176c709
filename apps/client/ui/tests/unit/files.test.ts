import { describe, expect, it } from "vitest";
import { copyName, isSingleName, joinPath, listingsDiffer, parentOf, type FileEntry } from "../../src/screens/files/paths";
import { formatSize } from "../../src/shared/sizes";
import { isFinderShortcut, rankMatches, scoreMatch, searchLimits, walkFolders, INVALID_FOLDER } from "../../src/screens/files/finder";
import { initialTunnelForm, tunnelListener, tunnelRequest, tunnelTarget, updateTunnelForm, type TunnelView } from "../../src/screens/files/tunnels";

describe("remote paths", () => {
  it.each([
    ["/", "etc", "/etc"],
    ["/home/u", "a.txt", "/home/u/a.txt"],
    ["/home/u/", "a.txt", "/home/u/a.txt"],
  ])("joinPath(%s, %s) = %s", (dir, name, joined) => expect(joinPath(dir, name)).toBe(joined));

  it.each([["/home/u/a", "/home/u"], ["/etc", "/"], ["/", "/"]])("parentOf(%s) = %s", (p, parent) =>
    expect(parentOf(p)).toBe(parent));

  it.each([
    [null, "—"], [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KiB"], [1536, "1.5 KiB"],
    [1048575, "1024.0 KiB"], [1048576, "1.0 MiB"], [16 * 1048576, "16.0 MiB"],
  ])("formatSize(%s) = %s", (size, text) => expect(formatSize(size)).toBe(text));

  it.each([
    ["report.txt", "report copy.txt"], ["archive.tar.gz", "archive.tar copy.gz"], [".bashrc", ".bashrc copy"],
    ["Makefile", "Makefile copy"], ["a.", "a copy."],
  ])("copyName(%s) = %s", (name, copy) => expect(copyName(name)).toBe(copy));

  it.each([
    ["notes.txt", true], ["with space", true], ["ß", true], ["", false], [".", false], ["..", false],
    ["a/b", false], ["tab\there", false], ["del\u007f", false], ["nl\n", false], ["...", true],
  ])("isSingleName(%j) is %s", (name, ok) => expect(isSingleName(name)).toBe(ok));

  const entry = (name: string, extra: Partial<FileEntry> = {}): FileEntry => ({
    name, size: 1, directory: false, symlink: false, modified: 10, permissions: 0o644, ...extra,
  });
  it("a listing differs only in what a row shows", () => {
    const before = { entries: [entry("a"), entry("b")], truncated: false };
    expect(listingsDiffer(before, { entries: [entry("a"), entry("b")], truncated: false })).toBe(false);
    expect(listingsDiffer(null, before)).toBe(true);
    expect(listingsDiffer(before, { ...before, truncated: true })).toBe(true);
    expect(listingsDiffer(before, { entries: [entry("a")], truncated: false })).toBe(true);
    for (const change of [{ size: 2 }, { directory: true }, { symlink: true }, { modified: 11 }, { permissions: 0o600 }])
      expect(listingsDiffer(before, { entries: [entry("a"), entry("b", change)], truncated: false })).toBe(true);
  });
});

describe("finder scoring", () => {
  it.each([
    ["/srv/app/main.rs", "", 0], ["/srv/app/main.rs", "main.rs", 0], ["/srv/app/main.rs", " MAIN.RS ", 0],
    ["/srv/app/main.rs", "mai", 1], ["/srv/app/main.rs", "in.r", 2], ["/srv/app/main.rs", "app/m", 3],
    ["/srv/app/main.rs", "mrs", 4], ["/srv/app/main.rs", "s/a/m", 4], ["/srv/app/main.rs", "srv", 3],
    ["/srv/app/main.rs", "xyz", null], ["/srv/app/main.rs", "sapm", null],
  ])("scoreMatch(%s, %j) = %s", (path, query, score) => expect(scoreMatch(path, query)).toBe(score));

  it("ranks by score, then open documents, then listed order", () => {
    const ranked = rankMatches(
      [
        { path: "/a/old-notes.txt", open: false, item: 1 },
        { path: "/b/notes.txt", open: false, item: 2 },
        { path: "/c/notes.txt", open: true, item: 3 },
        { path: "/d/xnotes", open: true, item: 4 },
        { path: "/e/other", open: true, item: 5 },
      ],
      "notes",
    );
    expect(ranked.map((c) => c.item)).toEqual([3, 2, 4, 1]);
  });
});

// A fake remote tree: folder path → entries; `links` maps a folder path to the real path it resolves to.
function fakeTree(tree: Record<string, FileEntry[]>, links: Record<string, string> = {}) {
  const calls: string[] = [];
  let clock = 0;
  return {
    calls,
    tick: (ms: number) => (clock += ms),
    ops: {
      now: () => clock,
      realpath: async (p: string) => links[p] ?? p,
      list: async (p: string) => {
        calls.push(p);
        if (!(p in tree)) throw new Error("No such file");
        return { entries: tree[p], truncated: false };
      },
    },
  };
}
const dir = (name: string): FileEntry => ({ name, size: null, directory: true, symlink: false, modified: 0, permissions: 0o755 });
const file = (name: string): FileEntry => ({ name, size: 3, directory: false, symlink: false, modified: 0, permissions: 0o644 });

describe("walkFolders", () => {
  it("walks breadth first and records each file once", async () => {
    const t = fakeTree({ "/r": [dir("a"), file("top.txt")], "/r/a": [file("deep.txt"), dir("b")], "/r/a/b": [] });
    const result = await walkFolders("/r", t.ops);
    expect(result).toEqual({ files: ["/r/top.txt", "/r/a/deep.txt"], partial: false, skipped: 0 });
    expect(t.calls).toEqual(["/r", "/r/a", "/r/a/b"]);
  });

  it("stops after 64 folders of a tree of 100 and says the search is partial", async () => {
    const tree: Record<string, FileEntry[]> = { "/r": [] };
    for (let i = 0; i < 99; i++) {
      tree["/r"].push(dir(`d${i}`));
      tree[`/r/d${i}`] = [file(`f${i}`)];
    }
    const t = fakeTree(tree);
    const result = await walkFolders("/r", t.ops);
    expect(t.calls.length).toBe(searchLimits.folders);
    expect(result.partial).toBe(true);
    expect(result.files.length).toBe(63);
  });

  it("skips a folder reached through a link and counts it", async () => {
    const t = fakeTree({ "/r": [dir("real"), dir("alias")], "/r/real": [file("x")], "/other": [file("y")] },
                       { "/r/alias": "/other" });
    const result = await walkFolders("/r", t.ops);
    expect(result.files).toEqual(["/r/real/x"]);
    expect(result.skipped).toBe(1);
    expect(t.calls).not.toContain("/other");
  });

  it("ignores symlinks and unusable names, and counts unreadable folders as skipped", async () => {
    const link = { ...file("ln"), symlink: true };
    const t = fakeTree({ "/r": [link, file(""), file("a/b"), file("ok"), file("bad\u0001"), dir("gone")] });
    const result = await walkFolders("/r", t.ops);
    expect(result).toEqual({ files: ["/r/ok"], partial: false, skipped: 1 });
  });

  it("refuses a root the server gives back in an unusable form, and fails when the root cannot be listed", async () => {
    for (const bad of ["relative", "/a//b", "/a/./b", "/a/../b", "/a\u0007"]) {
      const t = fakeTree({});
      t.ops.realpath = async () => bad;
      await expect(walkFolders("x", t.ops)).rejects.toThrow(INVALID_FOLDER);
    }
    await expect(walkFolders("/missing", fakeTree({}).ops)).rejects.toThrow("No such file");
  });

  it("stops at the depth limit and after ten seconds", async () => {
    const tree: Record<string, FileEntry[]> = {};
    let path = "/r";
    for (let i = 0; i < 14; i++) {
      tree[path] = [dir("n")];
      path += "/n";
    }
    const deep = await walkFolders("/r", fakeTree(tree).ops);
    expect(deep.partial).toBe(true);
    const slow = fakeTree({ "/r": [dir("a"), dir("b")], "/r/a": [], "/r/b": [] });
    const list = slow.ops.list;
    slow.ops.list = async (p: string) => {
      slow.tick(6000);
      return list(p);
    };
    const timed = await walkFolders("/r", slow.ops);
    expect(timed.partial).toBe(true);
    expect(slow.calls).toEqual(["/r", "/r/a"]);
  });
});

describe("tunnel form", () => {
  it("builds the request of each kind with trimmed addresses", () => {
    expect(tunnelRequest("s", { ...initialTunnelForm, localPort: "8080", destination: " db ", destinationPort: "5432" }))
      .toEqual({ command: "tunnel_open", args: { id: "s", localPort: 8080, remoteAddress: "db", remotePort: 5432 } });
    expect(tunnelRequest("s", { ...initialTunnelForm, kind: "socks5" }))
      .toEqual({ command: "tunnel_open_socks", args: { id: "s", localPort: 0 } });
    expect(tunnelRequest("s", { ...initialTunnelForm, kind: "remote", bindAddress: " 0.0.0.0 ", allowExposure: true }))
      .toEqual({ command: "tunnel_open_remote", args: { id: "s", bindAddress: "0.0.0.0", bindPort: 0,
        deviceAddress: "127.0.0.1", devicePort: 22, allowExposure: true } });
  });

  it.each([
    [{ localPort: "65536" }], [{ localPort: "-1" }], [{ destinationPort: "0" }], [{ destination: "  " }],
    [{ kind: "remote" as const, bindPort: "x" }], [{ kind: "remote" as const, bindAddress: "" }],
  ])("refuses %j before any call", (change) => {
    expect("refusal" in tunnelRequest("s", { ...initialTunnelForm, ...change })).toBe(true);
  });

  it("clears the exposure check when the server port or destination changes, not on the local port", () => {
    const ticked = { ...initialTunnelForm, kind: "remote" as const, allowExposure: true };
    expect(updateTunnelForm(ticked, { bindPort: "8080" }).allowExposure).toBe(false);
    expect(updateTunnelForm(ticked, { destination: "10.0.0.1" }).allowExposure).toBe(false);
    expect(updateTunnelForm(ticked, { kind: "local" }).allowExposure).toBe(false);
    expect(updateTunnelForm(ticked, { localPort: "1" }).allowExposure).toBe(true);
    expect(updateTunnelForm(ticked, { bindPort: "0" }).allowExposure).toBe(true);
  });

  it("describes cards with bracketed IPv6 addresses", () => {
    const row: TunnelView = { id: "t", kind: "remote", localAddress: "::1", localPort: 9000, remoteAddress: "127.0.0.1",
      remotePort: 80, listening: true, activeConnections: 2, lastError: null };
    expect(tunnelListener(row)).toBe("Server [::1]:9000");
    expect(tunnelTarget(row)).toBe("to this device 127.0.0.1:80");
    expect(tunnelTarget({ ...row, kind: "local" })).toBe("to server 127.0.0.1:80");
    expect(tunnelTarget({ ...row, kind: "socks5" })).toBe("SOCKS5 · TCP proxy");
  });
});

describe("finder shortcut", () => {
  const agents = {
    linux: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15",
    mac: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15",
  };
  const keys = (key: string, held: string) => ({
    key, ctrlKey: held.includes("ctrl"), shiftKey: held.includes("shift"), metaKey: held.includes("meta"),
    altKey: held.includes("alt"),
  });
  it.each([
    ["linux", "P", "ctrl shift", true],
    ["linux", "p", "ctrl shift", true],
    ["linux", "p", "ctrl", false],
    ["linux", "p", "ctrl shift alt", false],
    ["linux", "p", "meta", false],
    ["mac", "p", "meta", true],
    ["mac", "p", "meta shift", false],
    ["mac", "p", "ctrl shift", false],
  ] as const)("%s: %s with %s opens the finder: %s", (system, key, held, opens) =>
    expect(isFinderShortcut(keys(key, held), agents[system])).toBe(opens));
});
