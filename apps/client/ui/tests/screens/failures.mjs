// Screen tests of the core's refusals that used to go unseen: each is the core's sentence, shown where the
// screen shows its failures, and kept there by whatever the screen does next.
export function register({ test, check, shot, close, open, hostsSnapshot, unlockedVault }) {
  // Lays scripted commands over the fake shell's (installed before the page's scripts): each is recorded and
  // answers after a moment, a thrown sentence as the core's refusal.
  function overlayCommands() {
    window.__overlay = (commands) => {
      const invoke = window.__tolvane.invoke;
      window.__tolvane.invoke = (cmd, args) => {
        if (!commands[cmd]) return invoke(cmd, args);
        window.__tolvaneTest.calls.push({ cmd, args });
        return new Promise((resolve, reject) =>
          setTimeout(() => {
            try {
              resolve(commands[cmd](args ?? {}));
            } catch (sentence) {
              reject(sentence);
            }
          }, 5),
        );
      };
    };
  }
  const scripted = (script, config) => async (page) => {
    await page.addInitScript(overlayCommands);
    await page.addInitScript(`(${script})(${JSON.stringify(config)})`);
  };

  // Sessions the test starts and connects one step at a time, and a core that cannot close them (installed
  // before the page's scripts). With `autoStart` each start answers at once, as the core's does.
  function heldSessions({ autoStart, closeRefusal }) {
    const gate = { rows: [], waiting: [] };
    gate.start = () => gate.waiting.shift()?.();
    gate.connect = (id) => Object.assign(gate.rows.find((row) => row.id === id), { status: "connected" });
    window.__gate = gate;
    const hosts = () => window.__tolvaneTest.state.snapshot.hosts;
    const commands = {
      session_start: ({ hostId }) =>
        new Promise((resolve) => {
          const begin = () => {
            const host = hosts().find((h) => h.id === hostId);
            const id = `s${gate.rows.length + 1}`;
            gate.rows.push({ id, hostId, label: host.label, address: host.address, username: host.username, port: 22, status: "connecting", error: null, prompt: null });
            resolve(id);
          };
          if (autoStart) begin();
          else gate.waiting.push(begin);
        }),
      session_views: () => JSON.parse(JSON.stringify(gate.rows)),
      session_events: () => new Promise(() => {}),
      session_close: () => {
        throw closeRefusal;
      },
    };
    window.__overlay(commands);
  }

  const pair = {
    id: "l2", label: "Pair", activeTab: 0, panes: null, tree: null, orientation: "columns", ratio: 50,
    tabs: [{ hostId: "h1", title: "Build runner" }, { hostId: "h2", title: "Mail relay" }],
  };
  const refusal = "Session not found";
  const errorLine = (page) => page.locator(".workspace__error");

  async function openPair(page) {
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.locator('summary[aria-label="Workspace options"]').click();
    await page.getByRole("button", { name: "Workspaces (1)" }).click();
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await page.getByRole("dialog", { name: "Open Pair" }).getByRole("button", { name: "Open selected hosts" }).click();
  }

  // Two ways a layout opening meets a session the core cannot close: the page said nothing of the first,
  // and the opening's own summary wiped the second once the other tabs had connected.
  const cases = [
    {
      name: "a start that completes after Stop opening workspace",
      autoStart: false,
      act: async (page) => {
        await page.waitForFunction(() => window.__gate.waiting.length === 1);
        await page.getByRole("button", { name: "Stop opening workspace" }).click();
        await page.getByText("Opening workspace…").waitFor({ state: "detached" });
        await page.evaluate(() => window.__gate.start());
        await page.waitForFunction(() => window.__tolvaneTest.calls.some((call) => call.cmd === "session_close"));
      },
    },
    {
      name: "a tab closed while the other still connects",
      autoStart: true,
      act: async (page) => {
        await page.waitForFunction(() => window.__gate.rows.length === 2);
        await page.evaluate(() => window.__gate.connect("s1"));
        await page.getByRole("button", { name: "Close Build runner" }).click();
        await errorLine(page).getByText(refusal, { exact: true }).waitFor();
        await page.evaluate(() => window.__gate.connect("s2"));
        await page.getByText("Opening workspace…").waitFor({ state: "detached" });
      },
    },
  ];
  for (const { name, autoStart, act } of cases) {
    test(`layout opening: ${name} that the core cannot close says the core's sentence`, async () => {
      const page = await open({
        shell: { ...unlockedVault, snapshot: { ...hostsSnapshot, layouts: [pair] } },
        before: scripted(heldSessions, { autoStart, closeRefusal: refusal }),
      });
      await openPair(page);
      await act(page);
      await errorLine(page).getByText(refusal, { exact: true }).waitFor();
      // The next rounds of the session list leave it where it is.
      const seen = await page.evaluate(() => window.__tolvaneTest.calls.filter((call) => call.cmd === "session_views").length);
      await page.waitForFunction(
        (before) => window.__tolvaneTest.calls.filter((call) => call.cmd === "session_views").length >= before + 3,
        seen,
      );
      check((await errorLine(page).innerText()) === refusal, `the error line reads "${await errorLine(page).innerText()}"`);
      await shot(page, `layout-opening-close-refused-${autoStart ? "tab" : "late-start"}`);
      await close(page);
    });
  }
}
