// Screen tests of the long lists that draw only the rows in view: 2,000 saved hosts in the sidebar and a
// folder of 2,000 entries in the files panel keep their order, keyboard reach, selection and the place of
// each row for a screen reader.
export function register({ test, check, shot, close, open, hostsSnapshot, unlockedVault }) {
  const connected = {
    id: "s1", hostId: "h1", label: "Build runner", address: "10.20.0.14", username: "ci", port: 22,
    status: "connected", error: null, prompt: null,
  };
  const label = (i) => `host-${String(i + 1).padStart(4, "0")}`;
  const manyHosts = {
    ...hostsSnapshot,
    hosts: Array.from({ length: 2000 }, (_, i) => ({
      id: `h${i}`, version: 1, label: label(i), address: `10.2.${Math.floor(i / 250)}.${i % 250}`, port: i % 7 ? null : 2200,
      username: "ops", identityId: null, groupId: null, tags: [], notes: "",
    })),
  };
  // The drawn rows: their labels in document order and their places as a screen reader is told them.
  const drawnHosts = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll(".sidebar__hosts .host-row")].map((row) => ({
        label: row.querySelector(".host-row__label").textContent,
        place: `${row.getAttribute("aria-posinset")}/${row.getAttribute("aria-setsize")}`,
      })),
    );
  const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  test("2,000 saved hosts: the rows in view are drawn, in order, each with its place in the whole list", async () => {
    const page = await open({ shell: { ...unlockedVault, snapshot: manyHosts } });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.locator(".connections-sidebar.is-expanded").waitFor();
    await frames(page);
    let rows = await drawnHosts(page);
    check(rows.length > 5 && rows.length < 100, `drawn at the top: ${rows.length}`);
    check(rows.every((row, n) => row.label === label(n) && row.place === `${n + 1}/2000`), JSON.stringify(rows.slice(0, 3)));
    // The scroll range is the whole list's: at its end the last host is drawn, right after the one before.
    await page.evaluate(() => {
      const list = document.querySelector(".sidebar__hosts");
      list.scrollTop = list.scrollHeight;
    });
    await frames(page);
    rows = await drawnHosts(page);
    const tail = rows.slice(-2).map((row) => row.label);
    check(JSON.stringify(tail) === JSON.stringify([label(1998), label(1999)]) && rows.length < 100, JSON.stringify(tail));
    const lastInView = await page.evaluate(() => {
      const frame = document.querySelector(".sidebar__hosts").getBoundingClientRect();
      const rect = [...document.querySelectorAll(".sidebar__hosts .host-row")].at(-1).getBoundingClientRect();
      return rect.bottom <= frame.bottom + 0.5 && rect.top >= frame.top;
    });
    check(lastInView, "the last row is not in view at the end of the list");
    await shot(page, "sidebar-2000-hosts-end");
    // Searching still filters the whole list.
    await sidebar.getByRole("searchbox", { name: "Search connections" }).fill("host-1500");
    await frames(page);
    rows = await drawnHosts(page);
    check(rows.length === 1 && rows[0].label === "host-1500" && rows[0].place === "1/1", JSON.stringify(rows));
    await close(page);
  });

  test("2,000 saved hosts: Tab walks the rows past the drawn ones, and a focused row stays drawn while scrolled away", async () => {
    const page = await open({ shell: { ...unlockedVault, snapshot: manyHosts } });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("button", { name: "Show hosts" }).click();
    await sidebar.getByRole("button", { name: /^host-0001/ }).focus();
    const drawnAtStart = (await drawnHosts(page)).length;
    const seen = [];
    // Each row has two stops: the row itself and its "•••".
    for (let n = 0; n < drawnAtStart + 10; n++) {
      seen.push(await page.evaluate(() => document.activeElement.closest(".host-row")?.querySelector(".host-row__label").textContent));
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
    }
    check(seen.every((text, n) => text === label(n)), `reached by Tab: ${seen.filter((t, n) => t !== label(n)).slice(0, 3)}`);
    // Shift+Tab walks back.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    const back = await page.evaluate(() => document.activeElement.closest(".host-row")?.querySelector(".host-row__label").textContent);
    check(back === label(seen.length - 1), `Shift+Tab: ${back}`);
    // Scrolled far away, the focused row is still in the document and keeps focus.
    await page.evaluate(() => {
      const list = document.querySelector(".sidebar__hosts");
      list.scrollTop = list.scrollHeight;
    });
    await frames(page);
    const still = await page.evaluate(() => document.activeElement.closest(".host-row")?.querySelector(".host-row__label").textContent);
    check(still === back, `focus after scrolling away: ${still}`);
    await close(page);
  });

  test("files panel: a folder of 2,000 entries draws the rows in view, keeps their order, the selection and an open menu", async () => {
    const work = "/home/ci/work";
    const page = await open({
      shell: { ...unlockedVault, sessions: [connected] },
      before: (p) => p.addInitScript(`(${bigFolderCore})(${JSON.stringify({ work })})`),
    });
    const rows = page.locator(".files-panel .file-row");
    await rows.first().waitFor();
    await frames(page);
    const drawn = () =>
      page.evaluate(() =>
        [...document.querySelectorAll(".files-panel .file-row")].map((row) => ({
          name: row.querySelector(".file-row__name").textContent,
          place: `${row.getAttribute("aria-posinset")}/${row.getAttribute("aria-setsize")}`,
        })),
      );
    const name = (n) => (n === 0 ? "sub" : `file-${String(n).padStart(4, "0")}.txt`);
    let now = await drawn();
    check(now.length > 5 && now.length < 120, `drawn at the top: ${now.length}`);
    check(now.every((row, n) => row.name === name(n) && row.place === `${n + 1}/2000`), JSON.stringify(now.slice(0, 3)));
    // The menu of a row stays open (and drawn) while the list scrolls far from it.
    await rows.nth(3).getByRole("button", { name: "File actions" }).click();
    await page.getByRole("menuitem", { name: `Rename ${name(3)}` }).waitFor();
    await page.evaluate(() => (document.querySelector(".workspace__side").scrollTop = 1e6));
    await frames(page);
    now = await drawn();
    check(now.at(-1).name === name(1999) && now.some((row) => row.name === name(3)), `after scrolling: ${now.at(-1).name}`);
    check((await page.getByRole("menuitem", { name: `Rename ${name(3)}` }).count()) === 1, "the open menu went away");
    await shot(page, "files-2000-entries-end");
    // Opening a file near the end marks its row selected.
    await page.getByRole("button", { name: "File actions", expanded: true }).click(); // scrolls back to it
    await page.evaluate(() => (document.querySelector(".workspace__side").scrollTop = 1e6));
    await frames(page);
    await page.locator(".files-panel .file-row__open", { hasText: name(1990) }).click();
    await page.locator(".files-panel .file-row.is-selected", { hasText: name(1990) }).waitFor();
    await close(page);
  });
}

// A connected session whose working folder holds one folder and 1,999 files.
function bigFolderCore({ work }) {
  const shell = window.__tolvane;
  const entry = (name, directory = false) => ({ name, size: directory ? null : 1234, directory, symlink: false, modified: 0, permissions: 33188 });
  const entries = [entry("sub", true), ...Array.from({ length: 1999 }, (_, n) => entry(`file-${String(n + 1).padStart(4, "0")}.txt`))];
  const commands = {
    session_events: () => new Promise(() => {}),
    session_input: () => null,
    session_resize: () => null,
    session_directory: () => work,
    file_realpath: ({ path }) => (path === "." ? work : path),
    file_list: () => ({ entries, truncated: false }),
    file_read_text: ({ path }) => ({ path, text: "hello\n", revision: "r1", lineEnding: "lf" }),
  };
  const invoke = shell.invoke;
  shell.invoke = (cmd, args) => (commands[cmd] ? Promise.resolve(commands[cmd](args ?? {})) : invoke(cmd, args));
}
