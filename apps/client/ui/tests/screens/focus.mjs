// Screen tests of where focus goes when the control that had it goes away (an AI ask, its Cancel, a
// failed connection), and of the footer's session states, which read as sentences.
import { installAgentCore } from "./agents.mjs";

export function register({ test, check, close, open, unlockedVault }) {
  // The focused element's name, or "body" when focus fell to the page.
  const focused = (page) =>
    page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return "body";
      return a.getAttribute("aria-label") ?? (a.labels?.[0]?.textContent?.trim() || a.textContent.trim());
    });
  const focusIs = async (page, name) => {
    await page.waitForFunction((n) => {
      const a = document.activeElement;
      const text = a && a !== document.body ? (a.getAttribute("aria-label") ?? (a.labels?.[0]?.textContent?.trim() || a.textContent.trim())) : "body";
      return text === n;
    }, name, { timeout: 3000 }).catch(() => {});
    const now = await focused(page);
    check(now === name, `focus on "${now}", not "${name}"`);
  };
  const settings = { configured: true, provider: "anthropic", baseUrl: "https://api.anthropic.com/v1", model: "claude", hasKey: true };
  async function openAi(config) {
    const page = await open({ shell: unlockedVault });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.evaluate(installAgentCore, { settings, ...config });
    await page.getByRole("button", { name: "Show hosts" }).click();
    await sidebar.getByText("Tools & integrations").click();
    await sidebar.getByRole("button", { name: "Your AI" }).click();
    return page.getByRole("dialog", { name: "Your AI" });
  }

  test("focus: an AI ask hands focus to Cancel, a cancel back to Send, an answer to its first step", async () => {
    let ai = await openAi({ holdAsk: true });
    let page = ai.page();
    await ai.getByLabel("Your question").fill("Why is the disk full?");
    await ai.getByRole("button", { name: "Send to anthropic" }).click();
    await ai.getByText("Waiting for your AI provider…").waitFor();
    await focusIs(page, "Cancel request");
    await page.keyboard.press("Enter");
    await ai.getByText("The AI request was cancelled.").waitFor();
    await focusIs(page, "Send to anthropic");
    await close(page);

    for (const [mode, answer, next] of [
      ["explain", "The journal fills /var.", "Save response as note"],
      ["command", "```\ndu -sh /var/log\n```", "Command to review"],
    ]) {
      ai = await openAi({ answer });
      page = ai.page();
      await ai.getByLabel("Task").selectOption(mode);
      await ai.getByLabel("Your question").fill("Why is the disk full?");
      await ai.getByRole("button", { name: "Send to anthropic" }).click();
      await ai.getByText("AI output can be wrong. Review commands before sending them to a server.").waitFor();
      await focusIs(page, next);
      await close(page);
    }
  });

  const row = (patch) => ({
    id: "s1", hostId: "h1", label: "Build runner", address: "10.20.0.14", username: "ci", port: 22,
    status: "connected", error: null, prompt: null, ...patch,
  });
  const footer = (page) => page.locator(".workspace__footer span").first().innerText();

  test("focus: a rejected server key leaves focus on the failed tab's Close tab; the footer says what happened", async () => {
    const prompt = { algorithm: "ssh-ed25519", fingerprint: "SHA256:newnewnewnewnewnewnewnewnewnewnewnewnewnew", previous: [] };
    const page = await open({ shell: { ...unlockedVault, sessions: [row({ status: "hostKey", prompt })] } });
    const review = page.getByRole("dialog", { name: "Verify this server" });
    await review.waitFor();
    check((await footer(page)) === "Verify the server key", await footer(page));
    await review.getByRole("button", { name: "Reject" }).click();
    await page.getByText("Connection failed", { exact: true }).waitFor();
    await focusIs(page, "Close tab");
    check((await footer(page)) === "Connection failed.", await footer(page));
    await close(page);
  });

  const lost = "Connection lost: no answer from the server";
  for (const [status, said, error = null] of [
    ["connecting", "Opening a secure connection…"],
    ["closed", "Session ended."],
    ["closed", "Connection lost.", lost],
    ["connected", "Connected · SSH"],
  ]) {
    test(`focus: the footer reads a ${status} session${error ? " with a reason" : ""} as "${said}"`, async () => {
      const page = await open({ shell: { ...unlockedVault, sessions: [row({ status, error })] } });
      await page.getByRole("tab").first().waitFor();
      await page.waitForFunction((text) => document.querySelector(".workspace__footer span")?.textContent === text, said, { timeout: 3000 }).catch(() => {});
      check((await footer(page)) === said, await footer(page));
      await close(page);
    });
  }
}
