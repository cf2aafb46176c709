// Screen tests of the core's refusals that used to go unseen: each is the core's sentence, shown where the
// screen shows its failures, and kept there by whatever the screen does next.
import { installAgentCore } from "./agents.mjs";
import { installSyncCore } from "./sync.mjs";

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

  // A folder of 80 files for the files panel, and a core that refuses what the panel asks beyond listing it
  // (installed before the page's scripts).
  function longFolder({ folder, refusals }) {
    const names = Array.from({ length: 80 }, (_, i) => `report-${String(i + 1).padStart(3, "0")}.txt`);
    const entry = (name) => ({ name, size: 2048, directory: false, symlink: false, modified: 1765000000, permissions: 0o100644 });
    const commands = {
      session_directory: () => folder,
      file_realpath: ({ path }) => {
        if (path === "." || path === folder) return folder;
        if (names.some((name) => path === `${folder}/${name}`)) return path;
        throw refusals.realpath;
      },
      file_list: ({ path }) => {
        if (path !== folder) throw refusals.list;
        return { entries: names.map(entry), truncated: false };
      },
      file_download_save: () => {
        throw refusals.download;
      },
      file_upload_pick: () => {
        if (uploads-- > 0) return { name: "first.txt", bytes: 2048 };
        throw refusals.upload;
      },
    };
    let uploads = refusals.uploadsAccepted ?? 0;
    window.__overlay(commands);
  }
  const folder = "/srv/data";
  const refusals = {
    // The core's text of the server's status, whose message repeats the code's text.
    realpath: "No such file: No such file",
    list: "Remote path is not a directory",
    download: "File exceeds this operation's download limit",
    upload: "Uploads are limited to regular files up to 16 MiB",
  };
  const connected = {
    id: "s1", hostId: "h1", label: "Build runner", address: "10.20.0.14", username: "ci", port: 22,
    status: "connected", error: null, prompt: null,
  };
  const goTo = (path) => async (panel) => {
    await panel.getByLabel("Remote directory").fill(path);
    await panel.getByRole("button", { name: "Open directory" }).click();
  };
  // Whether the panel's error line is on screen and not under the panel's sticky top.
  const seen = (page) =>
    page.evaluate(() => {
      const line = document.querySelector(".files-panel [role=alert]");
      if (!line) return false;
      const box = line.getBoundingClientRect();
      const side = document.querySelector(".workspace__side").getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + Math.min(box.width / 2, 40), box.top + box.height / 2);
      return box.top >= side.top && box.bottom <= side.bottom && box.bottom <= window.innerHeight && !!hit && line.contains(hit);
    });

  // The error line follows the 80 entries: a refusal of what the user asked for used to land there out of
  // sight, so the panel looked as if nothing had happened. A status whose message repeats its code's text
  // is said once.
  const panelCases = [
    ["a typed folder that does not exist", "No such file", goTo("/srv/missing")],
    ["a typed path that names a file", refusals.list, goTo(`${folder}/report-080.txt`)],
    ["a download over the limit", refusals.download, (panel) => panel.getByRole("button", { name: "Download", exact: true }).first().click()],
    ["an upload the core refuses", refusals.upload, (panel) => panel.getByRole("button", { name: "Upload", exact: true }).click()],
  ];
  for (const [name, sentence, act] of panelCases) {
    test(`files panel under a long listing: ${name} shows the core's sentence in view`, async () => {
      const page = await open({
        shell: { ...unlockedVault, sessions: [connected] },
        before: scripted(longFolder, { folder, refusals }),
      });
      const panel = page.getByRole("region", { name: "Remote files" });
      await panel.locator(".file-row", { hasText: "report-001.txt" }).waitFor();
      await act(panel);
      await panel.getByRole("alert").getByText(sentence, { exact: true }).waitFor();
      await page.waitForFunction(() => {
        const line = document.querySelector(".files-panel [role=alert]");
        return !!line && line.getBoundingClientRect().bottom <= document.querySelector(".workspace__side").getBoundingClientRect().bottom;
      }).catch(() => {});
      check(await seen(page), `"${sentence}" is out of view`);
      if (sentence === refusals.download) await shot(page, "files-download-refused-in-view");
      await close(page);
    });
  }
  test("files panel: an upload's refusal replaces the previous upload's notice", async () => {
    const page = await open({
      shell: { ...unlockedVault, sessions: [connected] },
      before: scripted(longFolder, { folder, refusals: { ...refusals, uploadsAccepted: 1 } }),
    });
    const panel = page.getByRole("region", { name: "Remote files" });
    await panel.locator(".file-row", { hasText: "report-001.txt" }).waitFor();
    const upload = panel.getByRole("button", { name: "Upload", exact: true });
    await upload.click();
    await panel.getByText("Uploaded first.txt · 2.0 KiB.").waitFor();
    await upload.click();
    await panel.getByRole("alert").getByText(refusals.upload, { exact: true }).waitFor();
    check((await panel.getByText("Uploaded first.txt").count()) === 0, "the first upload's notice stays under the refusal");
    await close(page);
  });


  // Whether a dialog's error line is on screen, not scrolled away inside the dialog.
  const lineInView = (page) =>
    page.evaluate(() => {
      const line = document.querySelector("dialog[open] [role=alert]");
      if (!line) return false;
      const box = line.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + Math.min(box.width / 2, 40), box.top + box.height / 2);
      return box.top >= 0 && box.bottom <= window.innerHeight && !!hit && line.contains(hit);
    });
  async function openTool(page, label) {
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("button", { name: "Show hosts" }).click();
    const tool = sidebar.getByRole("button", { name: label });
    if (!(await tool.isVisible())) await sidebar.getByText("Tools & integrations").click();
    await tool.click();
    return page.getByRole("dialog", { name: label });
  }
  // Thirty saved results: the oldest card's "View result" is far below the dialog's error line.
  const results = Array.from({ length: 30 }, (_, i) => ({
    id: `j${i + 1}`, hostId: "h1", hostLabel: "Build runner", address: "10.20.0.14", action: { kind: "execute", command: `uptime # ${i + 1}` },
    state: "completed", createdAt: 1765000000 + i * 60, result: { stdout: "up 3 days", stderr: "", exitStatus: 0, truncated: false },
    sessionId: null, error: "", historical: true, origin: "agent",
  }));
  // Refuses agent_job as the core does for a saved request that is gone (installed once the agent core is).
  function refuseJobs(sentence) {
    const invoke = window.__tolvane.invoke;
    window.__tolvane.invoke = (cmd, args) => (cmd === "agent_job" ? new Promise((_, reject) => setTimeout(() => reject(sentence), 5)) : invoke(cmd, args));
  }
  const pending = [
    { requestId: "1".repeat(32), accountId: "x", vaultId: "b".repeat(32), deviceId: "d".repeat(32), signingPublicKey: "e".repeat(64), exchangePublicKey: "f".repeat(64), expiresAt: 1900000000 },
  ];
  const fingerprint = "9c046dc6d69b31bffb4793687567180574a100aa9ed64276625648fc2fe30965";

  // Thirty commands: the last one's star is far below the library's error line.
  const checks = Array.from({ length: 30 }, (_, i) => ({
    id: `c${i + 1}`, label: `Check ${String(i + 1).padStart(2, "0")}`, command: `systemctl status unit-${i + 1}`, tags: [], kind: "command",
    project: "", environment: "", hostId: null, favorite: false, notes: "", steps: [],
  }));

  // Dialogs whose error line sits above the control that failed: the refusal used to stay out of sight.
  const dialogCases = [
    {
      name: "agent access: a saved result that is gone",
      sentence: "Request not found",
      tool: "Agent access",
      install: (page) => page.evaluate(installAgentCore, { jobs: results }).then(() => page.evaluate(refuseJobs, "Request not found")),
      act: async (dialog) => {
        const last = dialog.getByRole("button", { name: "View result" }).last();
        await last.scrollIntoViewIfNeeded();
        await last.click();
      },
    },
    {
      name: "sync: an approval the core refuses",
      sentence: "Compare the exact enrollment fingerprint on the new device",
      tool: "Your sync service",
      install: (page) =>
        page.evaluate(installSyncCore, {
          view: { signedIn: true, stage: "Ready to sync" }, pending,
          refuse: { approve: "Compare the exact enrollment fingerprint on the new device" },
        }),
      act: async (dialog) => {
        await dialog.getByText("Pair another device").click();
        await dialog.getByRole("button", { name: "Load approval requests" }).click();
        const request = dialog.locator(".sync-request");
        await request.getByLabel("Fingerprint shown on that device").fill(fingerprint);
        await request.getByRole("button", { name: "Approve compared device" }).scrollIntoViewIfNeeded();
        await request.getByRole("button", { name: "Approve compared device" }).click();
      },
    },
    {
      name: "library: a favourite the vault cannot take",
      sentence: "Vault exceeds size limit",
      tool: "Commands & notes",
      snapshot: { ...hostsSnapshot, snippets: checks },
      shell: { snippetRefusal: "Vault exceeds size limit" },
      install: async () => {},
      act: async (dialog) => {
        const star = dialog.getByRole("button", { name: "Favourite Check 30" });
        await star.scrollIntoViewIfNeeded();
        await star.click();
      },
    },
  ];
  for (const { name, sentence, tool, install, act, snapshot = hostsSnapshot, shell = {} } of dialogCases) {
    test(`${name}: the core's sentence is brought into view`, async () => {
      const page = await open({ shell: { ...unlockedVault, snapshot, ...shell }, before: (p) => p.setViewportSize({ width: 1320, height: 640 }) });
      await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
      await install(page);
      const dialog = await openTool(page, tool);
      await act(dialog);
      await dialog.getByRole("alert").getByText(sentence, { exact: true }).waitFor();
      await page.waitForFunction(() => {
        const line = document.querySelector("dialog[open] [role=alert]");
        const box = line?.getBoundingClientRect();
        return !!box && box.top >= 0 && box.bottom <= window.innerHeight;
      }).catch(() => {});
      check(await lineInView(page), `"${sentence}" is out of view`);
      await close(page);
    });
  }
}
