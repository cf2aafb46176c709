// Screen tests of a crowded workspace: a small window with the editor open, a saved 16-tab layout opened at
// once, and tabs of the same host or of same-named files told apart.
export function register({ test, check, shot, writeShot, close, open, hostsSnapshot, unlockedVault }) {
  const row = (id, patch = {}) => ({
    id, hostId: "h1", label: "Build runner", address: "10.20.0.14", username: "ci", port: 22,
    status: "connected", error: null, prompt: null, ...patch,
  });
  // A folder of the fake core's files for the files panel (installed before the page's scripts).
  function filesCore({ folder }) {
    const shell = window.__tolvane;
    const invoke = shell.invoke;
    const entry = (name) => ({ name, size: 120, directory: false, symlink: false, modified: 1765000000, permissions: 0o100644 });
    const commands = {
      session_directory: () => folder,
      file_realpath: ({ path }) => (path === "." ? folder : path),
      file_list: ({ path }) => ({
        entries: Object.keys(window.__tolvaneTest.files()).filter((p) => p.startsWith(path + "/")).map((p) => entry(p.slice(path.length + 1))),
        truncated: false,
      }),
    };
    shell.invoke = (cmd, args) => (commands[cmd] ? Promise.resolve(commands[cmd](args ?? {})) : invoke(cmd, args));
  }
  const folder = "/etc/nginx";
  const files = { [`${folder}/nginx.conf`]: Array.from({ length: 80 }, (_, i) => `# line ${i + 1}`).join("\n") + "\n" };

  // Small windows with a file open: the editor's text and the terminal both keep rows to work in, nothing
  // is pushed under the footer, and every editor action can be reached. A 1280 × 800 laptop at 125 % (a
  // 1024 × 640 window) lays the page out in 819 × 512 CSS pixels, about as an 820 × 520 window at 100 %.
  const smallWindows = [
    { name: "900x600", width: 900, height: 600, scale: 1, terminalPx: 200, rows: 6 },
    { name: "1024x640-125", width: 819, height: 512, scale: 1.25, terminalPx: 0, rows: 4 },
    { name: "820x520", width: 820, height: 520, scale: 1, terminalPx: 0, rows: 4 },
  ];
  for (const size of smallWindows) {
    test(`crowded: at ${size.name} with a file open the editor's text and the terminal both keep rows, every editor action reachable`, async () => {
      const page = await open({
        shell: { ...unlockedVault, sessions: [row("s1")], files },
        before: async (p) => {
          await p.setViewportSize({ width: size.width, height: size.height });
          // The desktop's scale: device pixels per CSS pixel, as the screenshot shows it.
          const cdp = await p.context().newCDPSession(p);
          await cdp.send("Emulation.setDeviceMetricsOverride", {
            width: size.width, height: size.height, deviceScaleFactor: size.scale, mobile: false,
          });
          p.metricsSession = cdp;
          await p.addInitScript(`(${filesCore})(${JSON.stringify({ folder })})`);
        },
      });
      await page.locator(".files-panel .file-row", { hasText: "nginx.conf" }).click();
      await page.getByRole("textbox", { name: `Edit ${folder}/nginx.conf` }).waitFor();
      await page.locator(".xterm").first().waitFor();
      await page.waitForTimeout(400);
      const room = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const stage = box(document.querySelector(".editor-stage"));
        const terminal = box(document.querySelector(".pane-area"));
        const footer = box(document.querySelector(".workspace__footer"));
        const line = box(document.querySelector(".editor-stage .cm-line"));
        const code = box(document.querySelector(".editor-stage .cm-scroller"));
        const rows = document.querySelector(".xterm-rows")?.children.length ?? 0;
        // A tool bar that scrolls sideways brings each action into view, as focus moving to it does.
        const actions = [...document.querySelectorAll(".editor-stage__toolbar button")].map((button) => {
          button.scrollIntoView({ block: "nearest", inline: "nearest" });
          const r = box(button);
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          const whole = r.left >= stage.left - 0.5 && r.right <= stage.right + 0.5 && r.bottom <= window.innerHeight;
          return { name: button.textContent.trim(), reachable: whole && !!hit && button.contains(hit) };
        });
        return {
          ratio: devicePixelRatio, inner: [innerWidth, innerHeight], terminal: Math.round(terminal.height),
          clear: terminal.bottom <= footer.top + 0.5 && footer.bottom <= innerHeight + 0.5,
          code: Math.round(code.height), lines: code.height / line.height, rows, actions,
        };
      });
      // At the desktop's scale, as the user sees it.
      const picture = await page.metricsSession.send("Page.captureScreenshot", { format: "png" });
      writeShot(`crowded-${size.name}-editor`, Buffer.from(picture.data, "base64"));
      check(room.inner[0] === size.width && room.inner[1] === size.height && room.ratio === size.scale, `window ${room.inner} at ${room.ratio}`);
      check(room.lines >= 5, `editor text ${room.code} px high (${room.lines.toFixed(1)} lines)`);
      check(room.rows >= size.rows && room.terminal >= size.terminalPx, `terminal ${room.rows} rows, ${room.terminal} px high`);
      check(room.clear, "the terminals run under the footer or the footer out of the window");
      const names = room.actions.map((a) => a.name);
      check(names.some((n) => n.startsWith("Save as administrator")), `actions: ${names}`);
      check(room.actions.every((a) => a.reachable), `cut off: ${room.actions.filter((a) => !a.reachable).map((a) => a.name)}`);
      await page.metricsSession.detach();
      await close(page);
    });
  }

  // Sessions that stay "connecting" until the test lets each one connect (installed before the page's
  // scripts): session_start answers at once, as the core does.
  function gatedSessions() {
    const shell = window.__tolvane;
    const invoke = shell.invoke;
    const gate = { rows: [], release: (index) => Object.assign(gate.rows[index], { status: "connected" }) };
    window.__gate = gate;
    const hosts = () => window.__tolvaneTest.state.snapshot.hosts;
    const commands = {
      session_start: ({ hostId }) => {
        const host = hosts().find((h) => h.id === hostId);
        const id = `s${gate.rows.length + 1}`;
        gate.rows.push({ id, hostId, label: host.label, address: host.address, username: host.username, port: 22, status: "connecting", error: null, prompt: null });
        return id;
      },
      session_views: () => JSON.parse(JSON.stringify(gate.rows)),
      session_events: () => new Promise(() => {}),
    };
    shell.invoke = (cmd, args) => {
      if (!commands[cmd]) return invoke(cmd, args);
      window.__tolvaneTest.calls.push({ cmd, args });
      return new Promise((resolve) => setTimeout(() => resolve(commands[cmd](args ?? {})), 5));
    };
  }
  const sixteenHosts = Array.from({ length: 16 }, (_, i) => ({
    id: `h${i + 1}`, version: 1, label: `node-${String(i + 1).padStart(2, "0")}`, address: `10.30.0.${i + 1}`, port: null,
    username: "ops", identityId: "i1", groupId: null, tags: [], notes: "",
  }));
  const leaf = (tab) => ({ type: "leaf", tab });
  const split = (orientation, first, second) => ({ type: "split", orientation, ratio: 50, first, second });
  const sixteenLayout = {
    id: "l16", label: "Fleet", tabs: sixteenHosts.map((h) => ({ hostId: h.id, title: h.label })), activeTab: 0, panes: null,
    tree: split("columns", split("rows", leaf(0), leaf(1)), split("rows", leaf(2), leaf(3))), orientation: "columns", ratio: 50,
  };

  // A vault with the sixteen hosts and their layout, the layout opened with every host chosen; the sessions'
  // starts wait at the gate until a test releases them.
  const openFleetLayout = async () => {
    const snapshot = {
      ...hostsSnapshot, hosts: sixteenHosts, layouts: [sixteenLayout],
      identities: [{ id: "i1", name: "Fleet key", kind: "privateKey", syncSecret: false }],
    };
    const page = await open({ shell: { ...unlockedVault, snapshot }, before: (p) => p.addInitScript(`(${gatedSessions})()`) });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.locator('summary[aria-label="Workspace options"]').click();
    await page.getByRole("button", { name: "Workspaces (1)" }).click();
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await page.getByRole("dialog", { name: "Open Fleet" }).getByRole("button", { name: "Open selected hosts" }).click();
    return page;
  };

  test("crowded: a saved 16-tab layout starts its tabs together, eight at a time, and shows each pane as it connects", async () => {
    const page = await openFleetLayout();
    // Eight tabs connect at once, none waiting for another: more would meet OpenSSH's limit on
    // unauthenticated connections. Each one that connects lets the next start.
    await page.waitForFunction(() => window.__gate.rows.length === 8, null, { timeout: 5000 }).catch(() => {});
    await page.waitForTimeout(600);
    check((await page.evaluate(() => window.__gate.rows.length)) === 8, "not eight tabs connecting at once");
    await page.getByRole("tab").nth(7).waitFor();
    await page.getByText("Opening a secure connection…", { exact: true }).first().waitFor();
    // The first two panes of the template show as soon as they connect, while the rest still connect.
    await page.evaluate(() => (window.__gate.release(0), window.__gate.release(2)));
    await page.waitForFunction(() => window.__gate.rows.length === 10);
    await page.waitForFunction(() => document.querySelectorAll(".pane:not([hidden]) .pane__heading").length === 2);
    check(await page.getByText("Opening workspace…").isVisible(), "the opening ended early");
    const headings = await page.locator(".pane:not([hidden]) .pane__heading").allInnerTexts();
    check(headings.join("|").includes("node-01") && headings.join("|").includes("node-03"), headings.join("|"));
    await shot(page, "crowded-layout-opening");
    // The rest connect as they come.
    for (let started = 10; started < 16; started = await page.evaluate(() => window.__gate.rows.length)) {
      await page.evaluate(() => window.__gate.rows.forEach((_, i) => window.__gate.release(i)));
      await page.waitForFunction((n) => window.__gate.rows.length > n, started);
    }
    await page.evaluate(() => window.__gate.rows.forEach((_, i) => window.__gate.release(i)));
    await page.getByText("Opening workspace…").waitFor({ state: "detached" });
    check((await page.locator(".pane:not([hidden]) .pane__heading").count()) === 4, "the template's four panes");
    check((await page.getByRole("tab").count()) === 16, "sixteen tabs");
    check((await page.getByRole("tab", { selected: true }).innerText()).includes("node-01"), "the template's active tab");
    await close(page);
  });

  test("crowded: stopping a 16-tab layout while its tabs connect closes every one of them and starts no more", async () => {
    const page = await openFleetLayout();
    await page.waitForFunction(() => window.__gate.rows.length === 8);
    await page.evaluate(() => window.__gate.release(1));
    await page.getByRole("button", { name: "Stop opening workspace" }).click();
    await page.getByText("Opening workspace…").waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__tolvaneTest.calls.filter((c) => c.cmd === "session_close").length >= 7, null, { timeout: 5000 }).catch(() => {});
    const closedIds = await page.evaluate(() => window.__tolvaneTest.calls.filter((c) => c.cmd === "session_close").map((c) => c.args.id));
    // The one that had connected may already be settled and stays; every other started is closed once, and
    // nothing starts after the stop.
    const startedIds = await page.evaluate(() => window.__gate.rows.map((r) => r.id));
    check(startedIds.length <= 9, `started after the stop: ${startedIds}`);
    const others = startedIds.filter((id) => id !== "s2");
    check(others.every((id) => closedIds.filter((one) => one === id).length === 1), `closed: ${closedIds}`);
    await close(page);
  });

  test("crowded: two tabs of one host and two same-named files on two hosts are told apart", async () => {
    const mail = { id: "s2", hostId: "h2", label: "Mail relay", address: "mail.example.net", username: "root", port: 2222, status: "connected", error: null, prompt: null };
    const page = await open({
      shell: { ...unlockedVault, sessions: [row("s1"), row("s3"), mail], files },
      before: (p) => p.addInitScript(`(${filesCore})(${JSON.stringify({ folder })})`),
    });
    await page.getByRole("tab").nth(2).waitFor();
    const sessionTabs = page.getByRole("tablist", { name: "Sessions" }).getByRole("tab");
    check(
      JSON.stringify(await sessionTabs.allTextContents()) === JSON.stringify(["Build runner", "Build runner (2)", "Mail relay"]),
      JSON.stringify(await sessionTabs.allTextContents()),
    );
    // The number stays in view however narrow the tab: it is what tells the two apart.
    await page.getByRole("tab", { name: "Build runner (2)" }).waitFor();
    await page.getByRole("button", { name: "Close Build runner (2)" }).waitFor();
    await page.locator(".files-panel .file-row", { hasText: "nginx.conf" }).dblclick();
    await page.getByRole("textbox", { name: `Edit ${folder}/nginx.conf` }).waitFor();
    check((await page.getByRole("tablist", { name: "Open remote files" }).getByRole("tab").allInnerTexts()).join("|") === "nginx.conf", "a unique file's tab changed");
    await page.getByRole("tab", { name: "Mail relay" }).click();
    await page.getByRole("tab", { name: "Mail relay", selected: true }).waitFor();
    await page.waitForTimeout(300);
    await page.locator(".files-panel .file-row", { hasText: "nginx.conf" }).dblclick();
    const editorTabs = page.getByRole("tablist", { name: "Open remote files" }).getByRole("tab");
    await editorTabs.nth(1).waitFor();
    const shown = (await editorTabs.allInnerTexts()).map((text) => text.replace(/\s+/g, " ").trim());
    check(JSON.stringify(shown) === JSON.stringify(["nginx.conf · Build runner", "nginx.conf · Mail relay"]), JSON.stringify(shown));
    await page.getByRole("button", { name: "Close nginx.conf · Mail relay" }).waitFor();
    await shot(page, "crowded-same-names");
    await close(page);
  });
}
