import { describe, expect, it } from "vitest";
import {
  fitContextPaste,
  commandFromAnswer,
  configFrom,
  formComplete,
  formFrom,
  noteFromAnswer,
  providerLine,
  sendLabel,
  suggestionItem,
  withProvider,
  type AiSettings,
} from "../../src/screens/ai/ai";

const saved: AiSettings = { configured: true, provider: "openai", baseUrl: "https://api.openai.com/v1", model: "gpt-x", hasKey: true };

describe("provider choice", () => {
  it("fills the loopback URL for a compatible endpoint and restores the fixed URL on switching back, dropping the typed key", () => {
    const typed = { ...formFrom(saved), apiKey: "sk-typed", clearKey: true };
    const local = withProvider(typed, "compatible");
    expect(local).toMatchObject({ provider: "compatible", baseUrl: "http://127.0.0.1:11434/v1", apiKey: "", clearKey: false, model: "gpt-x" });
    const back = withProvider({ ...local, baseUrl: "http://127.0.0.1:8080/v1", apiKey: "local" }, "anthropic");
    expect(back).toMatchObject({ provider: "anthropic", baseUrl: "https://api.anthropic.com/v1", apiKey: "" });
  });

  it("sends a blank key as null so the saved key is kept, and a typed key as it stands", () => {
    expect(configFrom(formFrom(saved))).toEqual({ provider: "openai", baseUrl: "https://api.openai.com/v1", model: "gpt-x", apiKey: null, clearKey: false });
    expect(configFrom({ ...formFrom(saved), apiKey: " k " }).apiKey).toBe(" k ");
  });

  it.each([
    ["complete", { model: "m" }, true],
    ["blank model", { model: "  " }, false],
    ["blank URL", { model: "m", baseUrl: "" }, false],
    ["model over 128", { model: "m".repeat(129) }, false],
    ["URL over 2048", { model: "m", baseUrl: "h".repeat(2049) }, false],
    ["key over 4096", { model: "m", apiKey: "k".repeat(4097) }, false],
  ])("checks the form: %s", (_name, patch, ok) => {
    expect(formComplete({ ...formFrom(null), ...patch })).toBe(ok);
  });

  it("names the provider and where a question goes", () => {
    expect(providerLine(saved)).toBe("openai · gpt-x");
    expect(providerLine({ ...saved, provider: "compatible", model: "llama" })).toBe("OpenAI-compatible · llama");
    expect(sendLabel("anthropic")).toBe("Send to anthropic");
    expect(sendLabel("compatible")).toBe("Send to configured endpoint");
  });
});

describe("command from an answer", () => {
  it.each([
    ["one fenced block", "```bash\nsystemctl restart nginx\n```", "systemctl restart nginx"],
    ["fence without a language, trailing space", "```\nls -la\ndf -h\n```  \n", "ls -la\ndf -h"],
    ["CRLF line breaks", "```sh\r\nuptime\r\n```", "uptime"],
    ["text around the block", "Run this:\n```bash\nuptime\n```", "Run this:\n```bash\nuptime\n```"],
    ["text after the block", "```bash\nuptime\n```\nthen check", "```bash\nuptime\n```\nthen check"],
    ["two blocks", "```\na\n```\n```\nb\n```", "```\na\n```\n```\nb\n```"],
    ["plain answer", "uptime", "uptime"],
  ])("%s", (_name, answer, command) => {
    expect(commandFromAnswer(answer)).toBe(command);
  });
});

describe("saving an answer as a note", () => {
  it("cuts a 70,000-character answer to 64000 characters and drops NUL", () => {
    const note = noteFromAnswer("Why is the disk full?", `a\u0000${"x".repeat(70000)}`);
    expect(note.notes).toHaveLength(64000);
    expect(note.notes.startsWith("ax")).toBe(true);
    expect(note).toMatchObject({ id: "", kind: "note", command: "", tags: ["ai-finding"], label: "Why is the disk full?" });
  });

  it("labels with the first 128 characters of the question, control characters as spaces", () => {
    expect(noteFromAnswer("line\none\ttab\u007f", "x").label).toBe("line one tab ");
    expect(noteFromAnswer("q".repeat(200), "x").label).toBe("q".repeat(128));
    expect(noteFromAnswer("", "x").label).toBe("AI finding");
  });

  it("does not split a character outside the basic plane at the cut", () => {
    const note = noteFromAnswer("q", "😀".repeat(64001));
    expect(Array.from(note.notes)).toHaveLength(64000);
    expect(note.notes.endsWith("😀")).toBe(true);
  });

  it("hands a suggestion over as an untagged command item", () => {
    expect(suggestionItem("uptime")).toMatchObject({ id: "", kind: "command", label: "AI suggestion", command: "uptime", tags: [] });
  });
});

describe("a paste beyond the context limit", () => {
  const lines = (n: number, width = 80) => Array.from({ length: n }, (_, i) => `${String(i + 1).padStart(5, "0")} ${"x".repeat(width - 6)}`).join("\n") + "\n";

  it("keeps the whole lines that fit and says how much of the paste was kept", () => {
    const pasted = lines(5000);
    const fitted = fitContextPaste("", 0, 0, pasted)!;
    // 81 characters a line: 202 whole lines fit in 16384.
    expect(fitted.text.length).toBe(202 * 81);
    expect(fitted.text.endsWith("\n")).toBe(true);
    expect(fitted.text.split("\n").at(-2)).toMatch(/^00202 x+$/);
    expect(fitted.caret).toBe(fitted.text.length);
    expect(fitted.shortened).toBe(
      "Context shortened to the 16,384-character limit: kept the first 202 of 5,000 pasted lines (16,362 of 405,000 characters). " +
        "Only the kept part is sent; paste a shorter part to ask about the rest.",
    );
  });

  it("counts the text already there and the selection the paste replaces", () => {
    const current = "a".repeat(16000);
    expect(fitContextPaste(current, 16000, 16000, "b".repeat(384))).toBeNull();
    const over = fitContextPaste(current, 100, 16000, "line one\n" + "c".repeat(20000))!;
    expect(over.text).toBe("a".repeat(100) + "line one\n");
    expect(over.shortened).toContain("kept the first 1 of 2 pasted lines (9 of 20,009 characters)");
  });

  it("cuts one long line at the limit, never inside a character of two code units", () => {
    const pasted = "x".repeat(16383) + "😀" + "y".repeat(10);
    const fitted = fitContextPaste("", 0, 0, pasted)!;
    expect(fitted.text).toBe("x".repeat(16383));
  });
});
