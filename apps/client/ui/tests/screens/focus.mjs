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
  // The terminal's module held back until the test lets it load, so its view mounts when the test says:
  // what a slow machine does by chance.
  const holdTerminalModule = async (page) => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/assets\/TerminalView-[^/]*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    return release;
  };
  // Once a terminal view's effects have run: its pane's heading takes the palette an effect reports (in
  // the same pass as its focus), and a React pass and two frames later everything of that mount is done.
  const terminalSettled = async (page) => {
    await page.waitForFunction(() => !!document.querySelector(".pane")?.style.getPropertyValue("--tv-pane-bg"));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  const frames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

  test("focus: a terminal that shows late takes no focus from a Files row or the path field", async () => {
    for (const where of ["row", "path"]) {
      let release;
      const page = await open({
        shell: { ...unlockedVault, sessions: [row()] },
        before: async (p) => {
          await p.addInitScript(`(${foldersCore})()`);
          release = await holdTerminalModule(p);
        },
      });
      const panel = page.getByRole("region", { name: "Remote files" });
      const openRow = (name) => panel.locator(".file-row__open", { hasText: name });
      await openRow("www").waitFor();
      let expected;
      if (where === "row") {
        await openRow("www").focus();
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => document.activeElement?.textContent?.startsWith("index.html"));
        expected = "index.html";
      } else {
        await panel.getByRole("textbox", { name: "Remote directory" }).click();
        expected = "Remote directory";
      }
      release();
      await page.locator(".pane .xterm").waitFor();
      await terminalSettled(page);
      const now = await focused(page);
      check(now.startsWith(expected), `${where}: once the terminal showed, focus on "${now}", not "${expected}"`);
      if (where === "path") {
        await page.keyboard.type("/tmp");
        check((await panel.getByRole("textbox", { name: "Remote directory" }).inputValue()).endsWith("/tmp"), "the path field lost the keys");
      }
      await close(page);
    }
  });

  // A saved host with a key: its row connects without a prompt, and the test says when it connects or fails.
  function connectingCore() {
    const shell = window.__tolvane;
    const invoke = shell.invoke;
    shell.invoke = async (cmd, args) => {
      const reply = await invoke(cmd, args);
      if (cmd === "session_start") {
        const started = window.__tolvaneTest.state.sessions.find((session) => session.id === reply);
        Object.assign(started, { status: "connecting", prompt: null });
      }
      return reply;
    };
    window.__settleSession = (patch) => Object.assign(window.__tolvaneTest.state.sessions.at(-1), patch);
  }
  const keyedSnapshot = {
    ...hostsSnapshot,
    identities: [{ id: "i1", name: "Deploy key", kind: "privateKey", syncSecret: false }],
    hosts: hostsSnapshot.hosts.map((host) => (host.id === "h1" ? { ...host, identityId: "i1" } : host)),
  };
  for (const [moveOn, outcome] of [
    [false, "connected"],
    [true, "connected"],
    [true, "failed"],
  ]) {
    const name = `focus: a host that ${outcome === "connected" ? "connects while its terminal loads" : "fails to connect"} ${moveOn ? "leaves focus in the search the user went to" : "hands focus to its terminal"}`;
    test(name, async () => {
      let release;
      const page = await open({
        shell: { ...unlockedVault, snapshot: keyedSnapshot },
        before: async (p) => {
          await p.addInitScript(`(${connectingCore})()`);
          release = await holdTerminalModule(p);
        },
      });
      const aside = page.getByRole("complementary", { name: "Connections sidebar" });
      const search = aside.getByRole("searchbox", { name: "Search connections" });
      await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
      await page.getByRole("button", { name: "Show hosts" }).click();
      await aside.locator(".host-row__open", { hasText: "Build runner" }).click();
      await page.getByRole("heading", { name: "Opening a secure connection…" }).waitFor();
      if (moveOn) await search.click();
      await page.evaluate((status) => window.__settleSession({ status, error: status === "failed" ? "Connection refused" : null }), outcome);
      if (outcome === "failed") {
        await page.getByText("Connection failed", { exact: true }).waitFor();
        await frames(page);
      } else {
        release();
        await page.locator(".pane .xterm").waitFor();
        await terminalSettled(page);
      }
      if (moveOn) {
        const now = await focused(page);
        check(now === "Search connections", `focus on "${now}", not in the search`);
        await page.keyboard.type("mail");
        check((await search.inputValue()) === "mail", "the search lost the keys");
      } else {
        check(await inTerminal(page), `focus after connecting: ${await focused(page)}`);
      }
      release();
      await close(page);
    });
  }

  test("focus: a folder whose listing answers late leaves focus in the path field the user clicked", async () => {
    const page = await open({
      shell: { ...unlockedVault, sessions: [row()] },
      before: async (p) => {
        await p.addInitScript(`(${foldersCore})()`);
        // The listing of "www" waits until the test lets it answer.
        await p.addInitScript(() => {
          const shell = window.__tolvane;
          const invoke = shell.invoke;
          let release;
          const held = new Promise((resolve) => (release = resolve));
          window.__answerListing = release;
          shell.invoke = async (cmd, args) => {
            if (cmd === "file_list" && args?.path === "/srv/www") await held;
            return invoke(cmd, args);
          };
        });
      },
    });
    const panel = page.getByRole("region", { name: "Remote files" });
    const openRow = (name) => panel.locator(".file-row__open", { hasText: name });
    const path = panel.getByRole("textbox", { name: "Remote directory" });
    await page.locator(".pane .xterm").waitFor();
    await terminalSettled(page);
    await openRow("www").focus();
    await page.keyboard.press("Enter");
    await path.click();
    await page.evaluate(() => window.__answerListing());
    await openRow("index.html").waitFor();
    await frames(page);
    const now = await focused(page);
    check(now === "Remote directory", `focus on "${now}", not in the path field`);
    await close(page);
  });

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
