import { describe, expect, it } from "vitest";
import {
  initialTarget,
  noTargetNotice,
  previewTargets,
  targetOption,
  terminalPreview,
  type ConnectedSession,
} from "../../src/screens/library/preview";
import { OVER_SEND_LIMIT, TERMINAL_SHORT_ONLY } from "../../src/screens/library/prepare";
import { WHOLE_ARGUMENT_ONLY } from "../../src/screens/library/variables";

const session = (id: string, hostId: string | null): ConnectedSession => ({ id, hostId, label: `L${id}`, address: "127.0.0.1", port: 2222 });
const sessions = [session("s1", "h1"), session("s2", "h2"), session("s3", null), session("s4", "h1")];

describe("preview targets", () => {
  it.each([
    [null, "s2", ["s1", "s2", "s3", "s4"], "s2"],
    ["h1", "s4", ["s1", "s4"], "s4"],
    // The active session is not a target: the first one is chosen.
    ["h1", "s2", ["s1", "s4"], "s1"],
    ["h9", "s1", [], ""],
  ])("linked to %s with %s active", (hostId, active, ids, chosen) => {
    const targets = previewTargets(sessions, hostId);
    expect(targets.map((t) => t.id)).toEqual(ids);
    expect(initialTarget(targets, active)).toBe(chosen);
  });

  it("names a target by label and address, and says what to connect when there is none", () => {
    expect(targetOption(sessions[0])).toBe("Ls1 · 127.0.0.1:2222");
    expect(noTargetNotice("h1")).toBe("Connect the linked host before sending this command.");
    expect(noTargetNotice(null)).toBe("Connect a host before sending this command.");
  });
});

describe("terminal preview", () => {
  it.each([
    ["printf '%s\\n' {{name}} > out.txt", { name: "a b'c" }, false, `printf '%s\\n' 'a b'"'"'c' > out.txt`, "", `printf '%s\\n' 'a b'"'"'c' > out.txt`],
    // The carriage return Enter adds is sent but not shown.
    ["uptime", {}, true, "uptime", "", "uptime\r"],
    // A refusal shows the text as it stands, and nothing can be sent.
    ["cat {{f}}.txt", { f: "x" }, false, "cat {{f}}.txt", WHOLE_ARGUMENT_ONLY, null],
    ["a\rb", {}, false, "a\rb", TERMINAL_SHORT_ONLY, null],
    ["x".repeat(9000), {}, false, "x".repeat(9000), OVER_SEND_LIMIT, null],
  ])("%#", (command, values, enter, shown, refusal, prepared) => {
    expect(terminalPreview(command, values, enter)).toEqual({ shown, refusal, prepared });
  });
});
