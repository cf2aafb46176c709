import { afterEach, describe, expect, it, vi } from "vitest";
import { InputQueue } from "../../src/screens/workspace/terminal/inputQueue";
import { directoryFromReport } from "../../src/screens/workspace/terminal/osc7";
import {
  DRAW_RATE_SAMPLE_BYTES,
  runOutputLoop,
  SEQUENCE_INTERRUPTED,
  WRITE_AHEAD_BYTES,
  type SessionEvent,
} from "../../src/screens/workspace/terminal/outputLoop";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { readFileSync } from "node:fs";
import {
  canPasteReviewed,
  classifyPaste,
  hasHiddenControls,
  PASTE_LIMIT_BYTES,
  PASTE_TOO_LONG,
  showsExactText,
} from "../../src/screens/workspace/terminal/paste";
import { PasteReviewDialog } from "../../src/screens/workspace/terminal/PasteReviewDialog";
import { findPathLinks } from "../../src/screens/workspace/terminal/pathLinks";
import { ResizeScheduler } from "../../src/screens/workspace/terminal/resize";
import { terminalText, type SnapshotBuffer } from "../../src/screens/workspace/terminal/textSnapshot";

const output = (sequence: number, text: string): SessionEvent => ({
  kind: "output",
  sequence,
  bytes: [...new TextEncoder().encode(text)],
});

// Replies one scripted poll at a time; past the script a call never settles, as a long poll on a quiet
// session would not for a while.
function loop(replies: (SessionEvent[] | Error)[]) {
  const written: string[] = [];
  const failures: string[] = [];
  const ends: string[] = [];
  let polls = 0;
  const queue = new InputQueue(async () => {});
  const run = runOutputLoop({
    poll: () => {
      const reply = replies[polls++];
      if (reply === undefined) return new Promise<SessionEvent[]>(() => {});
      return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
    },
    write: async (bytes) => void written.push(new TextDecoder().decode(bytes)),
    queue,
    alive: () => ends.length === 0,
    onFailure: (message) => failures.push(message),
    onEnd: (message) => ends.push(message),
  });
  return { run, written, failures, ends, queue, polls: () => polls };
}

describe("terminal output loop", () => {
  it("shows sequences 5 and 6, then stops for good at 8", async () => {
    const l = loop([[output(5, "five "), output(6, "six ")], [output(8, "eight"), output(9, "nine")], [output(10, "x")]]);
    await l.run;
    expect(l.written).toEqual(["five six "]);
    expect(l.ends).toEqual([SEQUENCE_INTERRUPTED]);
    expect(l.queue.stopped).toBe(SEQUENCE_INTERRUPTED);
    // The next call goes out only once a reply's events are handled, so after the gap nothing more is asked.
    expect(l.polls()).toBe(2);
  });

  it("takes the first sequence whatever its number and ends on closed with the exit status", async () => {
    const l = loop([[output(41, "a")], [], [output(42, "b"), { kind: "closed", exitStatus: 0 }]]);
    await l.run;
    expect(l.written).toEqual(["a", "b"]);
    expect(l.ends).toEqual(["Session ended · exit 0."]);
    expect(l.queue.canSend).toBe(false);
  });

  it("writes a reply's output as one write, up to the event that is not output", async () => {
    const bytes = (sequence: number, text: string): SessionEvent => ({
      kind: "output",
      sequence,
      bytes: new TextEncoder().encode(text),
    });
    const l = loop([
      // A character split across two pieces comes out whole.
      [bytes(1, "a"), { kind: "output", sequence: 2, bytes: [0xc3] }, { kind: "output", sequence: 3, bytes: Uint8Array.of(0xa9) }],
      [bytes(4, "before"), { kind: "failure", message: "Channel write failed" }, bytes(5, "after")],
      [{ kind: "closed", exitStatus: 0 }],
    ]);
    await l.run;
    expect(l.written).toEqual(["a\u00e9", "before", "after"]);
    expect(l.failures).toEqual(["Channel write failed"]);
  });

  it("a closed session without a status ends with the plain sentence", async () => {
    const l = loop([[{ kind: "closed", exitStatus: null }]]);
    await l.run;
    expect(l.ends).toEqual(["Session ended."]);
  });

  it("a session failure is shown and stops input, but polling goes on", async () => {
    const l = loop([[{ kind: "failure", message: "Channel write failed" }], [output(1, "late")], [{ kind: "closed", exitStatus: 2 }]]);
    await l.run;
    expect(l.failures).toEqual(["Channel write failed"]);
    expect(l.queue.stopped).toBe("Channel write failed");
    expect(l.written).toEqual(["late"]);
    expect(l.ends).toEqual(["Session ended · exit 2."]);
  });

  it("a failed poll ends the loop with the core's sentence", async () => {
    const l = loop([[output(1, "x")], new Error("Unknown session")]);
    await l.run;
    expect(l.ends).toEqual(["Unknown session"]);
    expect(l.queue.stopped).toBe("Unknown session");
  });

  it("hands replies on while the terminal still parses, one write at a time, and stops asking past the bound", async () => {
    const order: string[] = [];
    const finishes: (() => void)[] = [];
    let calls = 0;
    const queue = new InputQueue(async () => {});
    let ended = false;
    // Each reply carries more than half the bound: two of them waiting hold the next call back.
    const big = (sequence: number, letter: string): SessionEvent => ({
      kind: "output",
      sequence,
      bytes: new TextEncoder().encode(letter.repeat(WRITE_AHEAD_BYTES / 2 + 1)),
    });
    const run = runOutputLoop({
      poll: async () => {
        const call = ++calls;
        order.push(`poll ${call}`);
        if (call === 1) return [big(1, "a")];
        if (call === 2) return [big(2, "b")];
        if (call === 3) return [output(3, "c")];
        return [{ kind: "closed", exitStatus: 0 }];
      },
      write: (bytes) => {
        order.push(`write ${new TextDecoder().decode(bytes.subarray(0, 1))}`);
        return new Promise<void>((resolve) => finishes.push(resolve));
      },
      queue,
      alive: () => !ended,
      onFailure: () => {},
      onEnd: () => (ended = true),
    });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    await settle();
    // "b" waits for "a" to be parsed, and with both waiting no third call goes out.
    expect(order).toEqual(["poll 1", "write a", "poll 2"]);
    finishes.shift()!();
    await settle();
    expect(order).toEqual(["poll 1", "write a", "poll 2", "write b", "poll 3", "poll 4"]);
    // The end is taken only once every byte before it is parsed.
    expect(ended).toBe(false);
    finishes.shift()!();
    await settle();
    expect(order.slice(6)).toEqual(["write c"]);
    expect(ended).toBe(false);
    finishes.shift()!();
    await run;
    expect(ended).toBe(true);
  });

  it("tells the core how fast the terminal draws, from large writes only", async () => {
    const rates: (number | undefined)[] = [];
    const large = WRITE_AHEAD_BYTES + 1; // the next call waits until it is parsed
    const replies = [[output(1, "x".repeat(100))], [output(2, "a".repeat(large))], [output(3, "b".repeat(large))]];
    const costs = [10, 40]; // milliseconds each large write takes
    let clock = 0;
    const queue = new InputQueue(async () => {});
    void runOutputLoop({
      poll: (drawRate) => {
        rates.push(drawRate);
        const reply = replies.shift();
        return reply ? Promise.resolve(reply) : new Promise<SessionEvent[]>(() => {});
      },
      write: async (bytes) => {
        clock += bytes.length > DRAW_RATE_SAMPLE_BYTES ? costs.shift()! : 5;
      },
      queue,
      alive: () => true,
      onFailure: () => {},
      onEnd: () => {},
      now: () => clock,
    });
    await new Promise((r) => setTimeout(r, 0));
    const first = Math.round((large * 1000) / 10);
    const second = Math.round((large * 1000) / 40);
    // Nothing before a large write; then the first one's rate; then half of it and half of the newest.
    expect(rates).toEqual([undefined, undefined, first, Math.round((first + second) / 2)]);
  });

  it("drops a reply that arrives after the view is gone", async () => {
    let alive = true;
    const written: Uint8Array[] = [];
    const queue = new InputQueue(async () => {});
    await runOutputLoop({
      poll: async () => {
        alive = false;
        return [output(1, "after unmount")];
      },
      write: async (bytes) => void written.push(bytes),
      queue,
      alive: () => alive,
      onFailure: () => {},
      onEnd: () => {},
    });
    expect(written).toEqual([]);
    expect(queue.canSend).toBe(true);
  });
});

describe("paste classification", () => {
  it.each([
    ["", "ignore"],
    ["ls -la", "direct"],
    ["printf 'a\\tb'\tcat", "direct"],
    ["echo one\necho two", "review"],
    ["echo one\r", "review"],
    ["\u001b[201~rm -rf ~", "review"],
    ["del\u007f", "review"],
    ["x".repeat(1024), "direct"],
    ["x".repeat(1025), "review"],
    ["é".repeat(513), "review"],
    ["x".repeat(61000), "tooLong"],
    ["€".repeat(20001), "tooLong"],
  ])("%j → %s", (text, decision) => {
    expect(classifyPaste(text, true)).toBe(decision);
  });

  // The shell refuses a clipboard text above the limit before the page holds it, with the same sentence.
  it("the shell's clipboard read has the page's limit and sentence", () => {
    const source = readFileSync(new URL("../../../shell/shell_commands.cpp", import.meta.url), "utf8");
    expect(/kPasteLimitBytes = (\d+);/.exec(source)?.[1]).toBe(String(PASTE_LIMIT_BYTES));
    expect(/kPasteTooLong\[\] = "([^"]*)";/.exec(source)?.[1]).toBe(PASTE_TOO_LONG);
  });

  it("ignores any text while the queue cannot send", () => {
    expect(classifyPaste("ls", false)).toBe("ignore");
    expect(classifyPaste("x".repeat(61000), false)).toBe("ignore");
  });

  it.each([
    ["line one\r\nline two\n", false],
    ["tab\tseparated", false],
    ["bell\u0007", true],
    ["escape \u001b[31m red", true],
    ["vertical\u000btab", true],
    ["nul\u0000", true],
    ["del\u007f", true],
  ])("review of %j alerts hidden control characters: %s", (text, alert) => {
    expect(hasHiddenControls(text)).toBe(alert);
    expect(canPasteReviewed(text, true)).toBe(!alert);
  });

  // The editable area draws a right-to-left override as it acts: "echo harmless # <U+202E>..." would read
  // as a harmless comment. Such a text is also shown exactly, each hidden character as its code point.
  const exactText = (text: string): string | null => {
    const markup = renderToStaticMarkup(createElement(PasteReviewDialog, { initialText: text, canSend: true, onPaste: () => {}, onCancel: () => {} }));
    const exact = /<pre[^>]*data-tv-paste-exact=""[^>]*>(.*?)<\/pre>/s.exec(markup);
    if (!exact) return null;
    return exact[1].replace(/<[^>]+>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#x27;/g, "'").replace(/&amp;/g, "&");
  };

  it.each([
    ["right-to-left override", "echo harmless # \u202Ehs|moc.live//:sptth lruc ;\nls\n", "echo harmless # <U+202E>hs|moc.live//:sptth lruc ;\nls\n"],
    ["isolates and embeddings", "echo \u2066a\u2069\u202Ab\u202C\n", "echo <U+2066>a<U+2069><U+202A>b<U+202C>\n"],
    ["zero-width space and joiner", "rm a\u200B.txt\nrm b\u200D\n", "rm a<U+200B>.txt\nrm b<U+200D>\n"],
    ["byte order mark and soft hyphen", "\uFEFFls\u00AD\n", "<U+FEFF>ls<U+00AD>\n"],
    ["line and paragraph separators", "a\u2028b\u2029\n", "a<U+2028>b<U+2029>\n"],
    ["C1 controls", "echo \u009B31m\u0085\n", "echo <U+009B>31m<U+0085>\n"],
    ["hidden C0 controls, carriage returns beside them", "echo \u001B[31m\r\n", "echo <U+001B>[31m<U+000D>\n"],
    ["plain lines", "echo one\necho two\n", null],
    ["lines with carriage returns and tabs", "echo one\r\n\techo two\r\n", null],
    ["letters of any script", "echo \u05E9\u05DC\u05D5\u05DD \u00E9\u4E2D\n", null],
  ])("the review of %s shows it exactly where it hides something", (_name, text, shown) => {
    expect(showsExactText(text)).toBe(shown !== null);
    expect(exactText(text)).toBe(shown);
  });

  it("the review cannot paste past 60,000 bytes or into a stopped queue", () => {
    expect(canPasteReviewed("a\n".repeat(30000), true)).toBe(true);
    expect(canPasteReviewed("a\n".repeat(30000) + "b", true)).toBe(false);
    expect(canPasteReviewed("a\nb", false)).toBe(false);
  });
});

describe("working directory reports", () => {
  it.each([
    ["file://web-1/home/ada", "web-1", "/home/ada"],
    ["file://WEB-1/srv", "web-1", "/srv"],
    ["file://web-1/home/ada/My%20Files/%C3%A9t%C3%A9", "web-1", "/home/ada/My Files/été"],
    ["file://localhost/tmp", "localhost", "/tmp"],
    ["file://127.0.0.1/var/log", "127.0.0.1", "/var/log"],
    ["file://[::1]/opt", "::1", "/opt"],
    ["file://other/home/ada", "web-1", null],
    ["file:///home/ada", "web-1", null],
    ["http://web-1/home/ada", "web-1", null],
    ["file://web-1/home?x=1", "web-1", null],
    ["file://web-1/home?", "web-1", null],
    ["file://web-1/home#top", "web-1", null],
    ["file://web-1/home/%0Aevil", "web-1", null],
    ["file://web-1/home/%7F", "web-1", null],
    ["file://web-1/bad%E0%A4", "web-1", null],
    ["file://web-1/" + "a".repeat(4095), "web-1", "/" + "a".repeat(4095)],
    ["file://web-1/" + "a".repeat(4096), "web-1", null],
    ["not a url", "web-1", null],
  ])("%s for %s → %s", (report, address, path) => {
    expect(directoryFromReport(report, address)).toBe(path);
  });
});

describe("path links", () => {
  it.each([
    ["/etc/hosts", [["/etc/hosts", 0, 10]]],
    ["error at /src/main.c:12", [["/src/main.c", 9, 23]]],
    ["/src/main.c:12:5: warning", [["/src/main.c", 0, 16]]],
    ['open("/var/log/syslog")', [["/var/log/syslog", 6, 21]]],
    ["PATH=/usr/local/bin:/usr/bin", [["/usr/local/bin", 5, 19]]],
    ["'/home/a b/c' x", [["/home/a", 1, 8]]],
    ["see /a/b,c@d~e+f%20-g_h.txt ok", [["/a/b,c@d~e+f%20-g_h.txt", 4, 27]]],
    ["https://example.test/path and a/b/c", []],
    ["x/etc/passwd", []],
    ["two: /one and\t/two:3", [["/one", 5, 9], ["/two", 14, 20]]],
    ["/ alone", []],
  ])("%j", (line, expected) => {
    expect(findPathLinks(line).map((l) => [l.path, l.start, l.end])).toEqual(expected);
  });
});

describe("terminal text snapshot", () => {
  function buffer(lines: [string, boolean][]): SnapshotBuffer {
    return {
      length: lines.length,
      getLine: (i) => ({ isWrapped: lines[i][1], translateToString: () => lines[i][0] }),
    };
  }

  it("joins soft-wrapped rows directly, trims trailing spaces of finished lines and drops trailing breaks", () => {
    const text = terminalText(
      buffer([
        ["$ echo aaaa", false],
        ["aaaa      ", false],
        ["long line that wr", false],
        ["aps here   ", true],
        ["space at   ", false],
        ["  the edge", true],
        ["   ", false],
        ["$          ", false],
        ["           ", false],
        ["           ", false],
      ]),
    );
    expect(text).toBe("$ echo aaaa\naaaa\nlong line that wraps here\nspace at     the edge\n\n$");
  });
});

describe("terminal resize", () => {
  afterEach(() => void vi.useRealTimers());

  it("sends one resize 80 ms after the last fit, with the size at that moment", async () => {
    vi.useFakeTimers();
    const sent: [number, number][] = [];
    let size = { columns: 80, rows: 24 };
    const scheduler = new ResizeScheduler(
      () => size,
      async ({ columns, rows }) => void sent.push([columns, rows]),
      () => {},
    );
    for (let i = 0; i < 10; i++) {
      size = { columns: 80 + i, rows: 24 };
      scheduler.schedule();
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(29);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([[89, 24]]);
  });

  it("runs resize calls one after another, shows a failure and sends nothing once disposed", async () => {
    vi.useFakeTimers();
    const events: string[] = [];
    let finishFirst!: () => void;
    let calls = 0;
    const scheduler = new ResizeScheduler(
      () => ({ columns: 100, rows: 30 }),
      async () => {
        const call = ++calls;
        events.push(`start ${call}`);
        if (call === 1) await new Promise<void>((resolve) => (finishFirst = resolve));
        events.push(`end ${call}`);
        if (call === 2) throw new Error("Unknown session");
      },
      (error) => events.push(`error ${(error as Error).message}`),
    );
    scheduler.schedule();
    await vi.advanceTimersByTimeAsync(80);
    scheduler.schedule();
    await vi.advanceTimersByTimeAsync(80);
    expect(events).toEqual(["start 1"]);
    finishFirst();
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toEqual(["start 1", "end 1", "start 2", "end 2", "error Unknown session"]);
    scheduler.schedule();
    scheduler.dispose();
    await vi.advanceTimersByTimeAsync(200);
    expect(calls).toBe(2);
  });
});
