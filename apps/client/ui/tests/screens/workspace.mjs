// Screen tests of the main layout at work: the tunnels footer under both lock preferences, the sidebar with
// many groups, and where focus goes when dialogs open and close.
export function register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault }) {
  const connected = {
    id: "s1", hostId: "h1", label: "Build runner", address: "10.20.0.14", username: "ci", port: 22,
    status: "connected", error: null, prompt: null,
  };
  const footer = (page) => page.locator(".tunnels-panel__footer").innerText();
  const focused = (page) =>
    page.evaluate(() => {
      const a = document.activeElement;
      return a === document.body || !a ? "body" : a.getAttribute("aria-label") ?? a.closest("label")?.textContent?.trim() ?? a.textContent.trim();
    });

  for (const disconnectOnLock of [false, true]) {
    test(`tunnels footer: what a lock does with "disconnect on lock" ${disconnectOnLock ? "on" : "off"}`, async () => {
      const preferences = { autoLockMinutes: 15, disconnectOnLock };
      const page = await open({ shell: { ...unlockedVault, sessions: [connected], preferences } });
      await page.getByRole("button", { name: "Tunnels", exact: true }).click();
      await page.getByText("No tunnels for this connection.").waitFor();
      const stops = "Closing the connection or locking the vault stops them.";
      const stays = "Established connections and tunnels stay active while locked.";
      // Until the preferences are in, the footer says nothing about locking; their reply may come after the
      // tunnel list's.
      await page.waitForFunction(([a, b]) => {
        const text = document.querySelector(".tunnels-panel__footer")?.textContent ?? "";
        return text.includes(a) || text.includes(b);
      }, [stops, stays]);
      const text = await footer(page);
      check(text.includes(stops) === disconnectOnLock && text.includes(stays) === !disconnectOnLock, text);
      await shot(page, `tunnels-footer-${disconnectOnLock ? "disconnect" : "stay"}`);
      // A change saved in the settings reaches the footer without reopening the panel.
      await page.getByRole("button", { name: "Show hosts" }).click();
      await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: "Workspace settings" }).click();
      const settings = page.getByRole("dialog", { name: "Workspace settings" });
      await settings.getByLabel("Disconnect SSH sessions and tunnels when locked").setChecked(!disconnectOnLock);
      await settings.getByRole("button", { name: "Save settings" }).click();
      await settings.getByText("Settings saved.", { exact: true }).waitFor();
      await settings.getByRole("button", { name: "Close dialog" }).click();
      const after = await footer(page);
      check(after.includes(stops) === !disconnectOnLock && after.includes(stays) === disconnectOnLock, after);
      await close(page);
    });
  }

  // A refusal of "Open tunnel" stays in the panel (the list poll after it used to wipe it at once); a refused
  // server listener closes the session, and both the panel and the tab's banner say why.
  test("tunnels: a taken local port and a refused server listener are said where the user looks", async () => {
    const taken = "Local tunnel port could not be bound";
    const page = await open({ shell: { ...unlockedVault, sessions: [{ ...connected }], tunnelRefusal: taken } });
    await page.getByRole("button", { name: "Tunnels", exact: true }).click();
    const panel = page.getByRole("region", { name: "SSH tunnels" });
    await panel.getByText("No tunnels for this connection.").waitFor();
    await panel.getByLabel("Local port").fill("8080");
    await panel.getByRole("button", { name: "Open tunnel" }).click();
    await panel.getByRole("alert").getByText(taken, { exact: true }).waitFor();
    // Several list polls later the sentence is still there; changing the port takes it away.
    await page.waitForTimeout(2500);
    check((await panel.getByRole("alert").innerText()) === taken, "the refusal outlived the next list poll");
    await shot(page, "tunnels-port-taken");
    await panel.getByLabel("Local port").fill("8081");
    check((await panel.getByRole("alert").count()) === 0, "the refusal goes with the port it was about");

    const refused = "Server refused or did not confirm remote forwarding; SSH connection closed";
    await panel.getByLabel("Tunnel type").selectOption("remote");
    await panel.getByRole("button", { name: "Open server listener" }).click();
    await panel.getByRole("alert").getByText(refused, { exact: true }).waitFor();
    await page.locator(".tv-terminal__stopped").getByText(`Session ended. ${refused}`, { exact: true }).waitFor();
    // The session's row is closed now; the panel stays to say so, and opens nothing more.
    await page.waitForTimeout(1500);
    check((await panel.getByRole("alert").innerText()) === refused, "the panel keeps the refusal after the tab closed");
    check(await panel.getByRole("button", { name: "Open server listener" }).isDisabled(), "nothing opens on a closed session");
    await shot(page, "tunnels-remote-refused");
    await close(page);
  });

  // A server that stopped answering ends the tab as a failure: the banner says why, not "Session ended.",
  // and so does the footer.
  test("terminal: a server that stops answering is said as a failure in the closed banner", async () => {
    const lost = "Connection lost: no answer from the server";
    const page = await open({ shell: { ...unlockedVault, sessions: [{ ...connected }] } });
    await page.locator(".tv-terminal .xterm-helper-textarea").waitFor({ state: "attached" });
    await page.evaluate((message) => window.__tolvaneTest.failSession("s1", message), lost);
    const banner = page.locator(".tv-terminal__stopped");
    await banner.getByText(lost, { exact: true }).waitFor();
    check((await banner.getAttribute("role")) === "alert", "the closed banner of a failure is an alert");
    check((await banner.count()) === 1, "one line says why the session ended");
    // Later polls that only tell the end again change nothing.
    await page.waitForTimeout(1200);
    check((await banner.innerText()) === lost, await banner.innerText());
    const terminal = await page.locator(".tv-terminal").innerText();
    check(!terminal.includes("Session ended"), terminal);
    check((await page.locator(".workspace__footer span").first().innerText()) === "Connection lost.", "the footer");
    await shot(page, "terminal-server-stopped-answering");
    await close(page);
  });

  // Hosts spread over `groups` groups, two to a group and the rest without one.
  function manyGroups(groups) {
    const list = Array.from({ length: groups }, (_, i) => ({
      id: `g${i}`, label: `Group ${String(i + 1).padStart(3, "0")}`, parentId: null, username: null, port: null, identityId: null,
    }));
    const hosts = Array.from({ length: 200 }, (_, i) => ({
      id: `h${i}`, version: 1, label: `host-${String(i + 1).padStart(3, "0")}`, address: `10.1.${Math.floor(i / 250)}.${i % 250}`,
      port: null, username: "ops", identityId: null, groupId: i < 2 * groups ? `g${i % groups}` : null, tags: [], notes: "",
    }));
    return { ...hostsSnapshot, hosts, groups: list };
  }

  // What of the expanded sidebar is in view: the search field, and the host rows seen whole.
  const sidebarView = (page) =>
    page.evaluate(() => {
      const inside = (rect, frame) => rect.height > 0 && rect.top >= frame.top - 0.5 && rect.bottom <= frame.bottom + 0.5;
      const screen = { top: 0, bottom: window.innerHeight };
      const hosts = document.querySelector(".sidebar__hosts").getBoundingClientRect();
      const search = document.querySelector(".sidebar__search input").getBoundingClientRect();
      const rows = [...document.querySelectorAll(".sidebar__hosts .host-row")]
        .map((row) => row.getBoundingClientRect())
        .filter((rect) => inside(rect, hosts) && inside(rect, screen));
      const order = [...document.querySelector(".sidebar__inner").children].map((c) => c.className.split(" ")[0]);
      return { search: inside(search, screen), rows: rows.length, hostsHeight: Math.round(hosts.height), order };
    });

  for (const groups of [1, 20, 100]) {
    test(`sidebar with ${groups} group${groups === 1 ? "" : "s"}: the search field and three host rows stay in view`, async () => {
      const page = await open({ shell: { ...unlockedVault, snapshot: manyGroups(groups) } });
      const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
      await sidebar.getByRole("button", { name: "Lock vault" }).waitFor();
      if (groups === 20) await shot(page, "sidebar-rail-20-groups");
      // In the rail too the filters keep to their region: the host list and the bottom group keep their room.
      const rail = await page.evaluate(() => {
        const box = (css) => document.querySelector(css).getBoundingClientRect();
        const lock = [...document.querySelectorAll(".sidebar__bottom button")].at(-1).getBoundingClientRect();
        return { filters: box(".sidebar__filters").height, sidebar: box(".connections-sidebar").height,
          hosts: box(".sidebar__hosts").height, lockInView: lock.bottom <= window.innerHeight };
      });
      check(rail.filters <= rail.sidebar / 3 + 1 && rail.hosts >= 150 && rail.lockInView, JSON.stringify(rail));
      await page.getByRole("button", { name: "Show hosts" }).click();
      await page.locator(".connections-sidebar.is-expanded").waitFor();
      await page.waitForTimeout(300);
      const view = await sidebarView(page);
      check(view.search && view.rows >= 3, JSON.stringify(view));
      check(
        JSON.stringify(view.order) ===
          JSON.stringify(["sidebar__brand", "sidebar__heading", "sidebar__search-slot", "sidebar__filters", "sidebar__hosts", "sidebar__bottom"]),
        JSON.stringify(view.order),
      );
      // The last group is reached by scrolling the filters alone; the search field stays where it is.
      await sidebar.getByRole("button", { name: `Group ${String(groups).padStart(3, "0")}` }).scrollIntoViewIfNeeded();
      const scrolled = await sidebarView(page);
      check(scrolled.search && scrolled.rows >= 3, JSON.stringify(scrolled));
      await sidebar.getByRole("button", { name: `Group ${String(groups).padStart(3, "0")}` }).click();
      check((await sidebar.locator(".host-row").count()) === 2, "the group filter did not apply");
      await shot(page, `sidebar-${groups}-groups`);
      await close(page);
    });
  }

  test("dialogs start on their first field or primary choice, never on the close button", async () => {
    const page = await open({ shell: { vaultExists: false, locked: true, snapshot: null } });
    await page.getByLabel("Vault passphrase (required)", { exact: true }).fill("correct horse battery staple");
    await page.getByLabel("Repeat passphrase (required)", { exact: true }).fill("correct horse battery staple");
    await page.getByRole("button", { name: "Create encrypted vault" }).click();
    await page.getByRole("dialog", { name: "Keep your recovery key safe" }).waitFor();
    check((await focused(page)) === "Recovery key", `recovery key dialog: ${await focused(page)}`);
    await close(page);

    const review = {
      ...connected, status: "hostKey",
      prompt: { algorithm: "ssh-ed25519", fingerprint: "SHA256:newnewnewnewnewnewnewnewnewnewnewnewnewnew", previous: [] },
    };
    for (const [previous, first] of [[[], "Remember this key in my encrypted vault."], [["ssh-ed25519 SHA256:old"], "I verified this change with a trusted source."]]) {
      const keyPage = await open({ shell: { ...unlockedVault, sessions: [{ ...review, prompt: { ...review.prompt, previous } }] } });
      await keyPage.locator("dialog[open] .hostkey-dialog__fingerprint").waitFor();
      check((await focused(keyPage)) === first, `host-key review: ${await focused(keyPage)}`);
      // The status bar names the state in the overlay's words, not the core's identifier.
      const status = await keyPage.locator(".workspace__footer span").first().innerText();
      check(status === "Verify the server key", `status bar during the key review: ${status}`);
      await close(keyPage);
    }
  });

  test("after a credential prompt and the key review it led to, focus goes on to the new terminal; the backdrop covers the sidebar", async () => {
    const page = await open({ shell: unlockedVault });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("button", { name: "Show hosts" }).click();
    const row = sidebar.getByRole("button", { name: /^Mail relay/ });
    await row.focus();
    await page.keyboard.press("Enter");
    const prompt = page.getByRole("dialog", { name: "Connect to Mail relay" });
    await prompt.waitFor();
    check((await focused(page)) !== "Close dialog", `credential prompt: ${await focused(page)}`);
    await prompt.getByLabel("Password", { exact: true }).fill("one-time secret");
    await prompt.getByRole("button", { name: "Connect" }).click();
    const review = page.getByRole("dialog", { name: "Verify this server" });
    await review.waitFor();
    check((await focused(page)) === "Remember this key in my encrypted vault.", `key review: ${await focused(page)}`);
    // The modal's backdrop lies over everything else, the expanded sidebar included.
    const covered = await page.evaluate(() => {
      const aside = document.querySelector(".connections-sidebar").getBoundingClientRect();
      const hit = document.elementFromPoint(aside.left + aside.width / 2, aside.top + aside.height / 2);
      return !hit?.closest(".connections-sidebar");
    });
    check(covered, "the sidebar is drawn above the dialog's backdrop");
    await shot(page, "dialog-key-review-after-prompt");
    await review.getByRole("button", { name: "Trust & connect" }).click();
    await review.waitFor({ state: "detached" });
    await page
      .waitForFunction(() => !!document.activeElement?.closest(".pane .xterm"), null, { timeout: 5000 })
      .catch(() => {});
    const after = await page.evaluate(() => !!document.activeElement?.closest(".pane .xterm"));
    check(after, `focus after the review: ${await focused(page)}`);
    check((await callArgs(page, "session_decide"))[0]?.allow === true, "no decision sent");
    await close(page);
  });

  // The review's last steps (the session list, the vault snapshot) can still be under way when the user
  // has gone on to type in a field; its focus hand-over must then leave that field alone.
  test("a field typed in while the key review finishes keeps focus; the keys stay out of the terminal", async () => {
    const page = await open({ shell: unlockedVault });
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: /^Mail relay/ }).click();
    const prompt = page.getByRole("dialog", { name: "Connect to Mail relay" });
    await prompt.getByLabel("Password", { exact: true }).fill("one-time secret");
    await prompt.getByRole("button", { name: "Connect" }).click();
    const review = page.getByRole("dialog", { name: "Verify this server" });
    await review.waitFor();
    // Hold the vault snapshot the review fetches last.
    await page.evaluate(() => {
      const invoke = window.__tolvane.invoke;
      window.__heldSnapshots = [];
      window.__tolvane.invoke = (cmd, args) =>
        cmd === "vault_snapshot"
          ? new Promise((resolve, reject) => window.__heldSnapshots.push(() => invoke(cmd, args).then(resolve, reject)))
          : invoke(cmd, args);
    });
    await review.getByRole("button", { name: "Trust & connect" }).click();
    await review.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__heldSnapshots.length > 0);
    // The new terminal is on screen and took focus as it showed; then the user clicks into a field.
    await page.waitForFunction(() => !!document.activeElement?.closest(".pane .xterm"));
    const field = page.getByLabel("Remote directory");
    await field.fill("");
    await field.pressSequentially("/srv/");
    await page.evaluate(() => window.__heldSnapshots.forEach((release) => release()));
    await page.waitForFunction(() => window.__tolvaneTest.calls.filter((c) => c.cmd === "vault_snapshot").length >= 2);
    await page.waitForTimeout(100);
    check(await field.evaluate((input) => input === document.activeElement), `focus moved to ${await focused(page)}`);
    await page.keyboard.type("www");
    check((await field.inputValue()) === "/srv/www", `the field holds ${await field.inputValue()}`);
    await close(page);
  });

  test("a session's terminal is made while it connects, hidden and inert, and its pane takes that one; a rejected key leaves none behind", async () => {
    const page = await open({ shell: unlockedVault });
    const prepared = () =>
      page.evaluate(() =>
        [...document.querySelectorAll(".tv-terminal-prepared")].map((host) => ({
          inert: host.inert,
          visibility: getComputedStyle(host).visibility,
          terminal: !!host.querySelector(".xterm .xterm-rows"),
        })),
      );
    const connect = async (label) => {
      await page.getByRole("button", { name: "Show hosts" }).click();
      await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: new RegExp(`^${label}`) }).click();
      const prompt = page.getByRole("dialog", { name: `Connect to ${label}` });
      await prompt.getByLabel("Password", { exact: true }).fill("one-time secret");
      await prompt.getByRole("button", { name: "Connect" }).click();
      const review = page.getByRole("dialog", { name: "Verify this server" });
      await review.waitFor();
      await page.waitForFunction(() => !!document.querySelector(".tv-terminal-prepared .xterm-rows"));
      return review;
    };

    const review = await connect("Mail relay");
    const waiting = await prepared();
    check(JSON.stringify(waiting) === JSON.stringify([{ inert: true, visibility: "hidden", terminal: true }]), `while the key waits: ${JSON.stringify(waiting)}`);
    await page.evaluate(() => (document.querySelector(".tv-terminal-prepared .xterm").dataset.madeEarly = "yes"));
    await review.getByRole("button", { name: "Trust & connect" }).click();
    await page.locator(".pane .xterm[data-made-early=yes]").waitFor();
    check((await page.locator(".xterm").count()) === 1, "a second terminal was made for the pane");
    check((await prepared()).length === 0, "the prepared host stayed behind");
    await shot(page, "terminal-made-while-connecting");

    const second = await connect("Build runner");
    await second.getByRole("button", { name: "Reject" }).click();
    await page.getByText("Connection failed", { exact: true }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".tv-terminal-prepared"));
    check((await page.locator(".xterm").count()) === 1, "the rejected session's terminal was kept");
    await close(page);
  });

  // Listings that race: a background refresh whose reply comes after a newer listing's, and one that
  // starts after the newer reply but before the page has drawn it. Either way the newest folder stays.
  for (const race of ["stale reply last", "refresh before render"]) {
    test(`files panel: opening a folder wins over a racing refresh (${race})`, async () => {
      const work = "/home/ci/work";
      const many = `${work}/many`;
      const page = await open({
        shell: { ...unlockedVault, sessions: [connected] },
        before: (p) => p.addInitScript(`(${racingFilesCore})(${JSON.stringify({ work, many, race })})`),
      });
      await page.locator(".files-panel .file-row", { hasText: "report.txt" }).waitFor();
      if (race === "stale reply last") {
        await page.evaluate(() => {
          window.__filesCore.holdNext = true;
          window.dispatchEvent(new Event("focus"));
        });
        await page.waitForFunction(() => !!window.__filesCore.held);
      }
      await page.getByLabel("Remote directory").fill(many);
      await page.getByRole("button", { name: "Open directory" }).click();
      await page.waitForFunction(() => window.__filesCore.settled);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const names = await page.locator(".files-panel .file-row__name").allInnerTexts();
      check(names.includes("entry-000.log") && !names.includes("report.txt"), `listed after the race: ${names.slice(0, 3)}`);
      check((await page.getByLabel("Remote directory").inputValue()) === many, "the path went back");
      await close(page);
    });
  }
  // The idle lock while a download's Save dialog waits: the core answers the late choice with "Vault was
  // locked", and the page says so once it is unlocked again, not never.
  test("files panel: a download whose dialog is answered after the lock says after the unlock that nothing was saved", async () => {
    const page = await open({ shell: { ...unlockedVault, sessions: [connected] }, before: (p) => p.addInitScript(`(${heldDialogCore})()`) });
    const row = page.locator(".files-panel .file-row", { hasText: "report.txt" });
    await row.getByRole("button", { name: "Download" }).click();
    await page.waitForFunction(() => !!window.__dialogCore.answer);
    await page.evaluate(() => {
      window.__tolvaneTest.state.locked = true;
      window.__tolvaneTest.emit("vault-locked");
    });
    await page.getByLabel("Vault passphrase (required)", { exact: true }).fill("correct horse battery staple");
    await page.evaluate(() => window.__dialogCore.answer("Vault was locked"));
    await page.getByRole("button", { name: "Unlock vault" }).click();
    await page.locator(".app-error").getByText("Download of report.txt failed: Vault was locked", { exact: true }).waitFor();
    await close(page);
  });

  // The desktop's cursor settings, a time-out of one second standing for GTK's ten.
  for (const [name, cursor, blinks] of [
    ["blinks until the desktop's time-out and again on a key", { blink: true, timeout: 1 }, true],
    ["never blinks where the desktop's cursors do not", { blink: false, timeout: 10 }, false],
  ]) {
    test(`terminal at rest: the cursor ${name}; the hidden input's caret is never drawn`, async () => {
      const page = await open({ shell: { ...unlockedVault, sessions: [connected], cursor } });
      const input = page.locator(".xterm-helper-textarea");
      await page.waitForFunction(() => document.activeElement?.classList.contains("xterm-helper-textarea"));
      const caret = await input.evaluate((element) => getComputedStyle(element).caretColor);
      check(caret === "rgba(0, 0, 0, 0)" || caret === "transparent", `the hidden input's caret is ${caret}`);
      const blinking = page.locator(".xterm-cursor.xterm-cursor-blink");
      if (blinks) {
        await blinking.waitFor();
        await blinking.waitFor({ state: "detached" });
        check((await page.locator(".xterm-cursor").count()) === 1, "the cursor went with its blinking");
        await page.keyboard.press("a");
        await blinking.waitFor();
      } else {
        await page.keyboard.press("a");
        await page.waitForFunction(() => window.__tolvaneTest.calls.some((c) => c.cmd === "session_input"));
        await page.locator(".xterm-cursor").waitFor();
        check((await blinking.count()) === 0, "the cursor blinks");
      }
      await close(page);
    });
  }
}

// A connected session's files: the work folder and its folder "many". The listing of "many" is answered
// first; then the racing refresh's listing of the work folder is answered (held back since before), or a
// refresh is started before the page renders (microtasks only, so no render can come between).
function racingFilesCore({ work, many, race }) {
  const shell = window.__tolvane;
  const state = (window.__filesCore = { holdNext: false, held: null, followUp: false, settled: false });
  const entry = (name, directory = false) => ({ name, size: directory ? null : 0, directory, symlink: false, modified: 0, permissions: 33188 });
  const listing = (path) =>
    path === many
      ? Array.from({ length: 150 }, (_, n) => entry(`entry-${String(n).padStart(3, "0")}.log`))
      : [entry("many", true), entry("report.txt")];
  const list = ({ path }) =>
    new Promise((resolve) => {
      const answer = () => resolve({ entries: listing(path), truncated: false });
      if (path === work && state.holdNext) {
        state.holdNext = false;
        state.held = answer;
        return;
      }
      setTimeout(async () => {
        answer();
        if (state.followUp) state.settled = true;
        if (path !== many) return;
        if (race === "stale reply last") {
          setTimeout(() => (state.held(), (state.settled = true)), 20);
          return;
        }
        for (let i = 0; i < 100; i++) await null;
        state.followUp = true;
        window.dispatchEvent(new Event("focus"));
      }, 5);
    });
  const commands = {
    session_events: () => new Promise(() => {}),
    session_input: () => null,
    session_resize: () => null,
    session_directory: () => work,
    file_realpath: ({ path }) => (path === "." ? work : path),
    file_list: list,
  };
  const invoke = shell.invoke;
  shell.invoke = (cmd, args) => (commands[cmd] ? Promise.resolve(commands[cmd](args ?? {})) : invoke(cmd, args));
}

// A connected session's files, one file in its login folder, and a Save dialog that stays open until the
// test answers it with a refusal of the core's.
function heldDialogCore() {
  const shell = window.__tolvane;
  const state = (window.__dialogCore = { answer: null });
  const commands = {
    file_realpath: ({ path }) => (path === "." ? "/home/ci" : path),
    file_list: () => ({ entries: [{ name: "report.txt", size: 12, directory: false, symlink: false, modified: 0, permissions: 33188 }], truncated: false }),
    file_download_save: () => new Promise((_resolve, reject) => (state.answer = reject)),
  };
  const invoke = shell.invoke;
  shell.invoke = (cmd, args) => (commands[cmd] ? Promise.resolve(commands[cmd](args ?? {})) : invoke(cmd, args));
}
