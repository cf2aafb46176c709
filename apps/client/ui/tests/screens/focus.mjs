// Screen tests of where focus goes when the control that had it goes away (an AI ask, its Cancel, a
// failed connection), and of the footer's session states, which read as sentences.
import { installAgentCore } from "./agents.mjs";

export function register({ test, check, close, open, unlockedVault, hostsSnapshot }) {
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

  // Keys alone, the pointer away from the sidebar: hovering plays no part.
  const inTerminal = (page, pane) =>
    page.waitForFunction((name) => {
      const a = document.activeElement;
      return !!a?.closest(".pane .xterm") && (!name || a.closest(".pane")?.getAttribute("aria-label") === name);
    }, pane, { timeout: 5000 }).then(() => true, () => false);

  test("focus: after K and Enter on a host the sidebar collapses as the new terminal takes the keys", async () => {
    const snapshot = { ...hostsSnapshot, identities: [{ id: "i1", name: "Deploy key", kind: "privateKey", syncSecret: false }],
                       hosts: hostsSnapshot.hosts.map((host) => (host.id === "h1" ? { ...host, identityId: "i1" } : host)) };
    const page = await open({ shell: { ...unlockedVault, snapshot } });
    const aside = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.mouse.move(1200, 700);
    await page.keyboard.press("Control+Shift+K");
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Search connections");
    await page.keyboard.type("build");
    for (let i = 0; i < 12 && !(await page.evaluate(() => !!document.activeElement?.closest(".host-row"))); i += 1)
      await page.keyboard.press("Tab");
    check((await focused(page)).startsWith("Build runner"), `Tab reached "${await focused(page)}", not the host`);
    await page.keyboard.press("Enter");
    const review = page.getByRole("dialog", { name: "Verify this server" });
    await review.waitFor();
    check((await aside.getAttribute("data-expanded")) === "true", "the dialog over it collapsed the sidebar");
    await review.getByRole("button", { name: "Trust & connect" }).focus();
    await page.keyboard.press("Enter");
    check(await inTerminal(page), `focus after connecting: ${await focused(page)}`);
    await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "false", null, { timeout: 3000 }).catch(() => {});
    check((await aside.getAttribute("data-expanded")) === "false", "the expanded sidebar covers the new terminal");
    await close(page);
  });

  test('focus: "Split pane" from its menu hands focus to the new pane', async () => {
    const page = await open({ shell: { ...unlockedVault, sessions: [row(), row({ id: "s2", hostId: "h2", label: "Mail relay" })] } });
    await page.locator(".pane .xterm").first().waitFor();
    await page.getByText("Session actions", { exact: true }).click();
    await page.getByRole("button", { name: "Split pane" }).click();
    check(await inTerminal(page, "Pane 2: Mail relay"), `focus after the split: ${await focused(page)}`);
    check((await page.getByRole("tab", { selected: true }).innerText()).includes("Mail relay"), "the new pane is not the active one");
    await close(page);
  });

  // The files panel over a folder tree of the fake core: "/srv" holds the folders "www" and "empty".
  function foldersCore() {
    const shell = window.__tolvane;
    const invoke = shell.invoke;
    const tree = { "/srv": ["empty/", "www/"], "/srv/empty": [], "/srv/www": ["index.html", "site.css"] };
    const entry = (name) => ({ name: name.replace(/\/$/, ""), size: 64, directory: name.endsWith("/"), symlink: false, modified: 1765000000, permissions: 0o100644 });
    const commands = {
      session_directory: () => "/srv",
      file_realpath: ({ path }) => (path === "." ? "/srv" : path.replace(/\/[^/]+\/\.\.$/, "")),
      file_list: ({ path }) => ({ entries: (tree[path] ?? []).map(entry), truncated: false }),
    };
    shell.invoke = (cmd, args) => (commands[cmd] ? Promise.resolve(commands[cmd](args ?? {})) : invoke(cmd, args));
  }
  test("focus: Enter on a folder in Files moves focus to its first row, or to the way up when it is empty", async () => {
    const page = await open({ shell: { ...unlockedVault, sessions: [row()] }, before: (p) => p.addInitScript(`(${foldersCore})()`) });
    const panel = page.getByRole("region", { name: "Remote files" });
    const openRow = (name) => panel.locator(".file-row__open", { hasText: name });
    for (const [folder, next] of [["www", "index.html"], ["empty", "Parent directory"]]) {
      await openRow(folder).waitFor();
      await openRow(folder).focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction((text) => {
        const a = document.activeElement;
        return !!a && (a.getAttribute("aria-label") ?? a.textContent).startsWith(text);
      }, next, { timeout: 3000 }).catch(() => {});
      const now = await focused(page);
      check(now.startsWith(next), `after opening ${folder}: focus on "${now}", not "${next}"`);
      if (folder === "www") await panel.getByRole("button", { name: "Parent directory" }).click();
    }
    await close(page);
  });
}
