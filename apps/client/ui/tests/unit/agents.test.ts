import { describe, expect, it } from "vitest";
import {
  accessLine,
  approvalLine,
  attentionJobs,
  connectionSettings,
  exitLine,
  kindLabel,
  matchesSearch,
  pendingCount,
  recentJobs,
  requestText,
  resultNote,
  shownConnection,
  stateLabel,
  toggleHost,
  ENDED_CARD_MS,
  requestEnd,
  requestPieces,
  requestSize,
  steadyCards,
  type AgentStatus,
  type Job,
  type ShownCard,
} from "../../src/screens/agents/agents";

function job(patch: Partial<Job>): Job {
  return {
    id: "j",
    hostId: "0123456789abcdef0123456789abcdef",
    hostLabel: "web",
    address: "10.0.0.5",
    action: { kind: "execute", sessionId: "s", command: "uptime", timeoutSeconds: 30 },
    state: "completed",
    createdAt: 100,
    result: null,
    sessionId: null,
    error: "",
    historical: false,
    origin: "agent",
    ...patch,
  };
}

const status = (patch: Partial<AgentStatus>): AgentStatus => ({
  revision: 1,
  enabled: true,
  endpoint: "http://127.0.0.1:4000/mcp",
  config: { hostIds: [], readFiles: false, readLibrary: false },
  jobs: [],
  ...patch,
});

describe("job lists", () => {
  const jobs = [
    job({ id: "run", state: "running", createdAt: 5 }),
    job({ id: "old", state: "completed", createdAt: 1 }),
    job({ id: "pend", state: "pending", createdAt: 3 }),
    job({ id: "saved-pending", state: "pending", historical: true, createdAt: 9 }),
    job({ id: "new", state: "denied", createdAt: 7 }),
  ];

  it("puts live pending requests before running ones and the rest newest first", () => {
    expect(attentionJobs(jobs).map((j) => j.id)).toEqual(["pend", "run"]);
    expect(recentJobs(jobs).map((j) => j.id)).toEqual(["saved-pending", "new", "old"]);
  });

  it("counts only live pending requests", () => {
    expect(pendingCount(jobs)).toBe(1);
    expect(approvalLine(0)).toBe("No approval needed right now");
    expect(approvalLine(1)).toBe("1 request needs your approval");
    expect(approvalLine(3)).toBe("3 requests need your approval");
    expect(accessLine(false)).toBe("Agent access is off. Saved results remain available after access ends.");
  });
});

describe("request cards", () => {
  it.each([
    [job({ origin: "user" }), "your command", "uptime"],
    [job({}), "command", "uptime"],
    [job({ action: { kind: "connect", hostId: "0123456789abcdef0123456789abcdef" } }), "connection", "Connect to 10.0.0.5"],
    [
      job({ action: { kind: "saveNote", hostId: "0123456789abcdef0123456789abcdef", label: "Disk", notes: "full" } }),
      "note",
      "Disk\nfull",
    ],
  ])("names the kind and the request text (%#)", (record, kind, text) => {
    expect(kindLabel(record)).toBe(kind);
    expect(requestText(record)).toBe(text);
  });

  it.each([
    ["pending", "Waiting for your approval"],
    ["unknown", "Completion unknown"],
    ["cancelled", "Cancelled"],
  ] as const)("shows state %s", (state, label) => {
    expect(stateLabel(state)).toBe(label);
  });

  it("searches host label, address, request text and state ignoring case", () => {
    const record = job({ hostLabel: "Web-1", action: { kind: "execute", sessionId: "s", command: "journalctl -u nginx", timeoutSeconds: 30 }, state: "failed" });
    for (const needle of ["web-1", "10.0.0", "NGINX", "Failed", ""]) expect(matchesSearch(record, needle)).toBe(true);
    expect(matchesSearch(record, "postgres")).toBe(false);
  });
});

describe("connection settings", () => {
  it("is the mcpServers object indented by two spaces", () => {
    const text = connectionSettings({ endpoint: "http://127.0.0.1:4000/mcp", token: "tok" });
    expect(JSON.parse(text)).toEqual({ mcpServers: { "tolvane-ssh": { url: "http://127.0.0.1:4000/mcp", headers: { Authorization: "Bearer tok" } } } });
    expect(text.split("\n")[1]).toBe('  "mcpServers": {');
  });

  it("is forgotten once access is off or the endpoint changed", () => {
    const kept = { endpoint: "http://127.0.0.1:4000/mcp", token: "tok" };
    expect(shownConnection(status({}), kept)).toBe(kept);
    expect(shownConnection(status({ enabled: false }), kept)).toBeNull();
    expect(shownConnection(status({ endpoint: "http://127.0.0.1:4001/mcp" }), kept)).toBeNull();
    expect(shownConnection(null, kept)).toBeNull();
  });

  it("grants and withdraws a host once", () => {
    const config = { hostIds: ["a"], readFiles: true, readLibrary: false };
    expect(toggleHost(toggleHost(config, "a", true), "b", true).hostIds).toEqual(["a", "b"]);
    expect(toggleHost(config, "a", false)).toEqual({ hostIds: [], readFiles: true, readLibrary: false });
  });
});

describe("a result saved as a note", () => {
  it("writes the request, host, state, exit and both streams", () => {
    const record = job({ result: { state: "completed", stdout: "up 3 days", stderr: "", exitStatus: 0, truncated: false } });
    const { snippet, cut } = resultNote(record);
    expect(cut).toBe(false);
    expect(snippet.notes).toBe("uptime\n\nHost: web · 10.0.0.5\nState: completed\nExit: 0\n\nstdout:\nup 3 days\n\nstderr:\n");
    expect(snippet).toMatchObject({ id: "", kind: "note", label: "Result · web", command: "", tags: ["agent-result"], hostId: record.hostId });
    expect(exitLine(record)).toBe("Exit status: 0 · completed");
  });

  it("cuts at 64000 UTF-8 bytes without half a character, and keeps only a well-formed host id", () => {
    const record = job({ hostId: "not-an-id", result: { state: "unknown", stdout: "é".repeat(40000), stderr: "", exitStatus: null, truncated: true } });
    const { snippet, cut } = resultNote(record);
    expect(cut).toBe(true);
    expect(new TextEncoder().encode(snippet.notes).length).toBeLessThanOrEqual(64000);
    expect(new TextEncoder().encode(snippet.notes).length).toBeGreaterThan(63998);
    expect(snippet.notes.includes("\ufffd")).toBe(false);
    expect(snippet.hostId).toBeNull();
    expect(exitLine(record)).toBe("Exit status: unknown · completed · output truncated");
  });
});

describe("the cards needing attention", () => {
  const a = job({ id: "a", state: "pending" });
  const b = job({ id: "b", state: "pending" });
  const c = job({ id: "c", state: "running" });
  const ids = (cards: ShownCard[]) => cards.map((card) => `${card.job.id}${card.ended ? "!" : ""}`);

  it("keeps a request that left the list in its place, ended, for a moment", () => {
    const first = steadyCards([], [a, b, c], [a, b, c], 1000);
    expect(ids(first)).toEqual(["a", "b", "c"]);
    const cancelled = { ...a, state: "cancelled" as const };
    const second = steadyCards(first, [b, c], [cancelled, b, c], 2000);
    expect(ids(second)).toEqual(["a!", "b", "c"]);
    expect([second[0].job.state, second[0].outcome]).toEqual(["pending", "cancelled"]);
    // Later refreshes keep it where it was, timed from when it left.
    expect(ids(steadyCards(second, [b, c], [cancelled, b, c], 2000 + ENDED_CARD_MS - 1))).toEqual(["a!", "b", "c"]);
    expect(ids(steadyCards(second, [b, c], [cancelled, b, c], 2000 + ENDED_CARD_MS))).toEqual(["b", "c"]);
  });

  it("keeps several ended cards at their places, also one that vanished altogether", () => {
    const first = steadyCards([], [a, b, c], [a, b, c], 0);
    expect(ids(steadyCards(first, [b], [b], 10))).toEqual(["a!", "b", "c!"]);
    expect(ids(steadyCards(first, [], [], 10))).toEqual(["a!", "b!", "c!"]);
  });
});

describe("a request's size and blank runs", () => {
  it.each([
    ["", "0 lines · 0 bytes"],
    ["uptime", "1 line · 6 bytes · longest line 6 characters"],
    ["uptime\n", "1 line · 7 bytes · longest line 6 characters"],
    ["a\nb", "2 lines · 3 bytes · longest line 1 character"],
    ["echo é", "1 line · 7 bytes · longest line 6 characters"],
    ["echo harmless" + "\n".repeat(300) + "echo HIDDEN-BELOW", "301 lines · 330 bytes · longest line 17 characters"],
    // One line wrapped far down reads as one line: its length tells.
    ["echo a" + " ".repeat(7000) + "; echo B", "1 line · 7014 bytes · longest line 7014 characters"],
    // Characters, not UTF-16 units.
    ["x\n😀😀", "2 lines · 10 bytes · longest line 2 characters"],
  ])("states the size of %j", (text, size) => {
    expect(requestSize(text)).toBe(size);
  });

  it.each([
    ["a\n\n\nb", [{ kind: "text", text: "a\n\n\nb" }]],
    ["a\n\n\n\nb", [{ kind: "text", text: "a\n" }, { kind: "blank", lines: 3 }, { kind: "text", text: "\nb" }]],
    ["echo harmless" + "\n".repeat(300) + "echo HIDDEN-BELOW", [{ kind: "text", text: "echo harmless\n" }, { kind: "blank", lines: 299 }, { kind: "text", text: "\necho HIDDEN-BELOW" }]],
    ["a\n \n\t\n  \t\nb", [{ kind: "text", text: "a\n" }, { kind: "blank", lines: 3 }, { kind: "text", text: "\nb" }]],
    ["a" + "\n".repeat(5), [{ kind: "text", text: "a\n" }, { kind: "blank", lines: 4 }, { kind: "text", text: "\n" }]],
    ["\n\n\nx", [{ kind: "blank", lines: 3 }, { kind: "text", text: "\nx" }]],
    ["cat <<EOF\n\n\nEOF\n", [{ kind: "text", text: "cat <<EOF\n\n\nEOF\n" }]],
  ])("shows %j with long blank runs as one mark", (text, pieces) => {
    expect(requestPieces(text)).toEqual(pieces);
  });

  // Lines of characters that draw nothing are blank however they were padded.
  it.each([
    ["ideographic space", "\u3000"],
    ["no-break space", "\u00a0"],
    ["braille blank", "\u2800"],
    ["Hangul choseong filler", "\u115f"],
    ["Hangul jungseong filler", "\u1160"],
    ["Hangul filler", "\u3164"],
    ["halfwidth Hangul filler", "\uffa0"],
    ["em and thin spaces", "\u2003\u2009"],
    ["zero-width space and joiner", "\u200b\u200d"],
    ["word joiner and byte-order mark", "\u2060\ufeff"],
    ["carriage return", "\r"],
    ["Mongolian vowel separator", "\u180e"],
    ["variation selector", "\ufe0f"],
    ["tag space", "\u{e0020}"],
    ["musical null notehead", "\u{1d159}"],
    ["a mixture with tabs", " \t\u3000\u2800\u3164 "],
  ])("collapses 2,000 lines of %s between two commands", (_name, blank) => {
    const text = "echo harmless\n" + `${blank}\n`.repeat(2000) + "echo HIDDEN-BELOW";
    expect(requestPieces(text)).toEqual([
      { kind: "text", text: "echo harmless\n" },
      { kind: "blank", lines: 2000 },
      { kind: "text", text: "\necho HIDDEN-BELOW" },
    ]);
    expect(requestEnd(text)).toBe("echo HIDDEN-BELOW");
  });

  it.each([
    ["a\u3000b", "a\u3000b"],
    ["\u3164x", "\u3164x"],
  ])("keeps %j, which shows something, as a line", (line, shown) => {
    const text = `echo a\n${line}\n${line}\n${line}\necho b`;
    expect(requestPieces(text)).toEqual([{ kind: "text", text: `echo a\n${shown}\n${shown}\n${shown}\necho b` }]);
  });

  it.each([
    ["", null],
    ["\n\u3000\n", null],
    ["uptime", "uptime"],
    ["echo A\necho B\n", "echo B"],
    // Blank lines and blanks after the end do not hide it.
    ["echo A\necho B" + "\u3000\u2800 ".repeat(500) + "\n\u3164\n".repeat(40), "echo B"],
    // Of a long line its end.
    ["echo a" + " ".repeat(7000) + "; echo HIDDEN-END", "…" + " ".repeat(47) + "; echo HIDDEN-END"],
    ["x".repeat(64), "x".repeat(64)],
    ["😀".repeat(65), "…" + "😀".repeat(64)],
  ])("ends %j with %j", (text, end) => {
    expect(requestEnd(text)).toBe(end);
  });
});
