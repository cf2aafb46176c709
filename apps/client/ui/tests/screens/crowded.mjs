// Screen tests of a crowded workspace: a small window with the editor open, a saved 16-tab layout opened at
// once, and tabs of the same host or of same-named files told apart.
export function register({ test, check, shot, close, open, hostsSnapshot, unlockedVault }) {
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

  test("crowded: at 900 × 600 with the editor open the terminal keeps a usable height and every editor action is reachable", async () => {
    const page = await open({
      shell: { ...unlockedVault, sessions: [row("s1")], files },
      before: async (p) => {
        await p.setViewportSize({ width: 900, height: 600 });
        await p.addInitScript(`(${filesCore})(${JSON.stringify({ folder })})`);
      },
    });
    await page.locator(".files-panel .file-row", { hasText: "nginx.conf" }).click();
    await page.getByRole("textbox", { name: `Edit ${folder}/nginx.conf` }).waitFor();
    await page.locator(".xterm").first().waitFor();
    await page.waitForTimeout(300);
    const room = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const stage = box(document.querySelector(".editor-stage"));
      const terminal = box(document.querySelector(".pane-area"));
      const code = box(document.querySelector(".editor-stage .cm-editor"));
      const actions = [...document.querySelectorAll(".editor-stage__toolbar button")].map((button) => {
        const r = box(button);
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const whole = r.left >= stage.left - 0.5 && r.right <= stage.right + 0.5 && r.bottom <= window.innerHeight;
        return { name: button.textContent.trim(), reachable: whole && !!hit && button.contains(hit) };
      });
      return { terminal: Math.round(terminal.height), code: Math.round(code.height), actions };
    });
    await shot(page, "crowded-900x600-editor");
    check(room.terminal >= 200, `terminal ${room.terminal} px high`);
    check(room.code >= 96, `editor text ${room.code} px high`);
    const names = room.actions.map((a) => a.name);
    check(names.some((n) => n.startsWith("Save as administrator")), `actions: ${names}`);
    check(room.actions.every((a) => a.reachable), `cut off: ${room.actions.filter((a) => !a.reachable).map((a) => a.name)}`);
    await shot(page, "crowded-900x600-editor");
    await close(page);
  });
}
