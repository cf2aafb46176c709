// Screen tests: the built interface in Debian's Chromium (through playwright-core, no browser download),
// served on 127.0.0.1 with a scripted stand-in for the shell. Screenshots go to build/ui-screens/.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serve } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../../../dist");
const shots = resolve(here, "../../../../../build/ui-screens");
const fakeShell = readFileSync(join(here, "fake-shell.js"), "utf8").trim().replace(/;\s*$/, "");
const CHROMIUM = process.env.TOLVANE_CHROMIUM ?? "/usr/bin/chromium";

if (!existsSync(join(dist, "index.html"))) {
  console.error(`screens: no interface build in ${dist}; run npm run build first`);
  process.exit(1);
}
mkdirSync(shots, { recursive: true });

const hostsSnapshot = {
  hosts: [
    { id: "h1", version: 1, label: "Build runner", address: "10.20.0.14", port: null, username: "ci", identityId: null, groupId: "g1", tags: ["ci"], notes: "" },
    { id: "h2", version: 1, label: "Mail relay", address: "mail.example.net", port: 2222, username: "root", identityId: null, groupId: null, tags: [], notes: "" },
    { id: "h3", version: 1, label: "Postgres primary", address: "db-1.internal", port: 22, username: "postgres", identityId: null, groupId: "g2", tags: ["db"], notes: "" },
    { id: "h4", version: 1, label: "<img src=x onerror=alert(1)>", address: "edge.example.net", port: null, username: "ops", identityId: null, groupId: null, tags: [], notes: "" },
  ],
  groups: [
    { id: "g1", label: "Staging", parentId: null, username: null, port: null, identityId: null },
    { id: "g2", label: "Production", parentId: null, username: null, port: null, identityId: null },
  ],
  identities: [],
  snippets: [{ id: "s1", label: "Disk usage", command: "df -h", tags: [], kind: "command", project: "", environment: "", hostId: null, favorite: false, notes: "", steps: [] }],
  layouts: [],
  revision: 7,
};

const userData = mkdtempSync(join(tmpdir(), "tolvane-ui-chromium-"));
const server = await serve(dist);
const context = await chromium.launchPersistentContext(userData, {
  executablePath: CHROMIUM,
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-dev-shm-usage",
  ],
  viewport: { width: 1320, height: 840 },
});
// A bound for a wait that never ends, not a speed target: on this shared machine a page's start alone (its
// scripts, the lazy workspace chunk, the first render) took up to 3.3 s, with 4 hosts as with 200.
context.setDefaultTimeout(15000);

const failures = [];
const tests = [];
// TOLVANE_SCREENS_MATCH runs only the tests whose name contains it; TOLVANE_SCREENS_GROUP only those of one
// file ("run" for this one's own, else the file's name without ".mjs").
const only = process.env.TOLVANE_SCREENS_MATCH ?? "";
const onlyGroup = process.env.TOLVANE_SCREENS_GROUP ?? "";
let group = "run";
const test = (name, fn) => name.includes(only) && (!onlyGroup || onlyGroup === group) && tests.push({ name, fn });
function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Opens the page (or another document of the build, at `path`) with the given shell configuration (or
// none) and appearance, after `before(page)`; collects page errors and policy violations, which fail the
// test.
async function open({ shell = null, appearance = "light", path = "/", before = null } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  // `appearance` null: nothing chosen yet (the pages share one storage, so an earlier choice is removed).
  await page.addInitScript((value) => {
    if (value === null) localStorage.removeItem("tolvane-ssh.appearance");
    else localStorage.setItem("tolvane-ssh.appearance", value);
  }, appearance);
  if (shell) await page.addInitScript(`(${fakeShell})(${JSON.stringify(shell)})`);
  if (before) await before(page);
  await page.goto(server.url + path);
  page.problems = problems;
  return page;
}
const calls = (page) => page.evaluate(() => window.__tolvaneTest.calls.map((c) => c.cmd));
const callArgs = (page, name) =>
  page.evaluate((n) => window.__tolvaneTest.calls.filter((c) => c.cmd === n).map((c) => c.args), name);
async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}
// A screenshot taken otherwise (at a device scale of the test's own), written beside the others.
const writeShot = (name, png) => writeFileSync(join(shots, `${name}.png`), png);
async function close(page) {
  const problems = page.problems;
  await page.close();
  check(problems.length === 0, problems.join("\n"));
}

// The recovery key text the core makes: "recovery-v1:<vault id>:<secret>" in lowercase hex.
const RECOVERY_KEY_FORM = /^recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}$/;

// The rows a text area's text wraps into (shared with the WebDriver acceptance run), as a function whose
// text the page is given.
const keyRows = new Function(`${readFileSync(join(here, "../key-rows.js"), "utf8")}\nreturn keyRows;`)();
const selectedWhole = (area) => area.selectionStart === 0 && area.selectionEnd === area.value.length;

const fresh = { vaultExists: false, locked: true, snapshot: null };
const lockedVault = { vaultExists: true, locked: true, snapshot: hostsSnapshot };
const unlockedVault = { vaultExists: true, locked: false, snapshot: hostsSnapshot };
const heading = (page) => page.locator("#gateway-heading");

test("the page carries the document attributes and keeps to the policy", async () => {
  const page = await open({ shell: fresh });
  const attrs = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    classes: document.documentElement.className,
    theme: document.documentElement.dataset.tvTheme,
    title: document.title,
    color: document.querySelector('meta[name="theme-color"]')?.getAttribute("content"),
    viewport: document.querySelector('meta[name="viewport"]')?.getAttribute("content"),
    icon: document.querySelector('link[rel="icon"]')?.getAttribute("href"),
    inline: document.querySelectorAll("script:not([src]), style").length,
  }));
  check(attrs.lang === "en" && attrs.classes.includes("tv-system") && attrs.theme === "light", JSON.stringify(attrs));
  check(attrs.title === "Tolvane SSH" && attrs.color === "#171b23" && attrs.icon === "/favicon.svg", JSON.stringify(attrs));
  check(attrs.viewport === "width=device-width, initial-scale=1.0, viewport-fit=cover", attrs.viewport);
  await heading(page).waitFor();
  const order = await calls(page);
  check(order[0] === "startup_status" && !order.includes("vault_snapshot"), `calls: ${order}`);
  await close(page);
});

test("in a plain browser the gateway shows the notice and sends nothing", async () => {
  const page = await open();
  await page.getByText("Browser preview · open the native app to create or unlock a vault.").waitFor();
  check((await heading(page).textContent()) === "Create your private workspace", "heading");
  check(await page.getByRole("button", { name: "Create encrypted vault" }).isDisabled(), "submit enabled");
  await close(page);
});

for (const appearance of ["light", "dark"]) {
  test(`creating a vault (${appearance})`, async () => {
    const page = await open({ shell: fresh, appearance });
    await heading(page).waitFor();
    check((await heading(page).textContent()) === "Create your private workspace", "heading");
    check((await page.evaluate(() => document.documentElement.dataset.tvTheme)) === appearance, "theme");
    await shot(page, `gateway-create-${appearance}`);

    await page.getByLabel("Vault passphrase (required)", { exact: true }).fill("correct horse battery staple");
    await page.getByLabel("Repeat passphrase (required)", { exact: true }).fill("correct horse battery stapler");
    await page.getByRole("button", { name: "Create encrypted vault" }).click();
    await page.getByText("The passphrases do not match.").waitFor();
    check(!(await calls(page)).includes("vault_create"), "vault_create was sent despite the mismatch");
    check((await page.getByLabel("Vault passphrase (required)", { exact: true }).inputValue()) === "correct horse battery staple", "input lost");
    if (appearance === "light") await shot(page, "gateway-mismatch-light");

    await page.getByLabel("Repeat passphrase (required)", { exact: true }).fill("correct horse battery staple");
    await page.getByRole("button", { name: "Create encrypted vault" }).click();
    const dialog = page.getByRole("dialog", { name: "Keep your recovery key safe" });
    await dialog.waitFor();
    check((await callArgs(page, "vault_create"))[0].password === "correct horse battery staple", "create args");
    const openWorkspace = dialog.getByRole("button", { name: "Open workspace" });
    check(await openWorkspace.isDisabled(), "Open workspace enabled before the check");
    await page.keyboard.press("Escape");
    await dialog.getByRole("button", { name: "Close dialog" }).click();
    check(await dialog.isVisible(), "the dialog was dismissed before the check");
    const key = await dialog.getByRole("textbox", { name: "Recovery key" }).inputValue();
    check(RECOVERY_KEY_FORM.test(key), `key ${key}`);
    await dialog.getByRole("button", { name: "Save recovery key" }).click();
    await dialog.getByText("Recovery key saved to /home/user/Documents/brindmark-recovery-key.txt").waitFor();
    check((await callArgs(page, "vault_save_recovery_key"))[0].key === key, "save args");
    await shot(page, `recovery-key-${appearance}`);

    await dialog.getByLabel("I have stored my recovery key safely.").check();
    check(!(await openWorkspace.isDisabled()), "Open workspace still disabled");
    await openWorkspace.click();
    await dialog.waitFor({ state: "detached" });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await sidebar.getByRole("button", { name: "Lock vault" }).waitFor();
    check(!(await page.content()).includes(key), "the recovery key stayed in the page");
    await page.getByRole("heading", { name: "Add your first connection" }).waitFor();
    await close(page);
  });

  test(`main layout with hosts (${appearance})`, async () => {
    const page = await open({ shell: { ...unlockedVault, pending: 2 }, appearance });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    const order = await calls(page);
    check(order[0] === "startup_status" && order[1] === "vault_snapshot", `calls ${order}`);
    await page.getByRole("button", { name: "Show hosts" }).click();
    await sidebar.getByText("Mail relay").waitFor();
    await sidebar.getByText("root@mail.example.net:2222").waitFor();
    await sidebar.getByText("postgres@db-1.internal", { exact: true }).waitFor();
    // Untrusted labels are text, never markup.
    await sidebar.getByText("<img src=x onerror=alert(1)>").waitFor();
    check((await page.locator("aside img[src='x']").count()) === 0, "a host label was rendered as markup");
    await sidebar.getByText("Review agent requests").waitFor();
    await shot(page, `main-layout-${appearance}`);
    await sidebar.getByText("Tools & integrations").click();
    await sidebar.getByText("2 pending").waitFor();

    await sidebar.getByRole("searchbox", { name: "Search connections" }).fill("no such host");
    await sidebar.getByText("No matching hosts. Try a different name or address.").waitFor();
    await sidebar.getByRole("searchbox", { name: "Search connections" }).fill("");
    await sidebar.getByRole("button", { name: "Staging" }).click();
    check((await sidebar.locator(".host-row").count()) === 1, "group filter");
    await close(page);
  });
}

test("the hosts toggle opens and closes the rail; narrow windows get an overlay with a backdrop", async () => {
  const page = await open({ shell: unlockedVault });
  const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.mouse.move(900, 400);
  const expanded = () => sidebar.getAttribute("data-expanded");
  check((await expanded()) === "false", "the sidebar starts as a rail");
  const toggle = page.getByRole("button", { name: "Show hosts" });
  await toggle.click();
  await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "true");
  // The expanded sidebar lies over the toggle; its own button collapses it and hands focus back.
  await sidebar.getByRole("button", { name: "Collapse connections" }).click();
  await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "false");
  check(await toggle.evaluate((button) => button === document.activeElement), "focus did not return to the toggle");
  // Away from where the expanded sidebar reaches, so hovering plays no part in what follows.
  await page.mouse.move(900, 400);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "true");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "false");
  await page.keyboard.press("Control+Shift+K");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Search connections");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "false");

  await page.setViewportSize({ width: 700, height: 800 });
  await page.waitForFunction(() => document.querySelector("aside")?.hidden === true);
  check((await page.locator("main.workspace").boundingBox()).x === 0, "the narrow workspace keeps room for a rail");
  await toggle.click();
  const backdrop = page.getByRole("button", { name: "Close host list" });
  await backdrop.waitFor();
  await sidebar.getByText("Mail relay").waitFor();
  await shot(page, "main-layout-narrow-light");
  await backdrop.click({ position: { x: 650, y: 400 } });
  await backdrop.waitFor({ state: "detached" });
  await close(page);
});

test("Collapse connections holds under a pointer left where it clicked, until the pointer leaves the sidebar", async () => {
  const page = await open({ shell: unlockedVault });
  const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  const expanded = () => sidebar.getAttribute("data-expanded");
  const frames = (n) => page.evaluate((count) => new Promise((resolve) => {
    const next = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
    next(count);
  }), n);
  await page.mouse.move(900, 400);
  // The browser itself tells the sidebar of the pointer once the button has gone from under it, a frame
  // or so later, while the sidebar still narrows; each round gives it that chance again.
  for (let round = 0; round < 3; round += 1) {
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "true");
    const box = await sidebar.getByRole("button", { name: "Collapse connections" }).boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await frames(20);
    check((await expanded()) === "false", `round ${round + 1}: the sidebar opened again under the pointer that collapsed it`);
    // Once the pointer has left, hovering opens the rail as before.
    await page.mouse.move(900, 400);
    await page.mouse.move(20, 300);
    await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "true");
    await page.mouse.move(900, 400);
    await page.waitForFunction(() => document.querySelector("aside")?.dataset.expanded === "false");
  }
  await close(page);
});

// Every control the rail shows, by name, with its box, marked so that it can be found again; and the
// workspace's box.
const railGeometry = (page) =>
  page.evaluate(() => {
    const aside = document.querySelector("aside").getBoundingClientRect();
    const box = (element) => {
      const { x, y, width, height } = element.getBoundingClientRect();
      return { x, y, width, height };
    };
    const controls = [...document.querySelectorAll("aside button, aside summary")]
      .filter((element) => element.checkVisibility({ visibilityProperty: true }))
      .filter((element) => element.getBoundingClientRect().width > 0 && element.getBoundingClientRect().x < aside.right)
      .map((element, index) => {
        element.dataset.probe = String(index);
        return { name: element.getAttribute("aria-label") ?? element.textContent.trim(), probe: index, ...box(element) };
      });
    return { controls, workspace: box(document.querySelector("main.workspace")), height: innerHeight };
  });
const probed = (page, probe) =>
  page.evaluate((n) => {
    const { y, height } = document.querySelector(`[data-probe="${n}"]`).getBoundingClientRect();
    return { y, height };
  }, probe);
const settled = (page, state) =>
  page.waitForFunction(
    (want) => {
      const aside = document.querySelector("aside");
      return aside?.dataset.expanded === want && aside.getAnimations().length === 0;
    },
    state,
  );

test("hovering the rail moves no button and no part of the workspace; a rail click hits first time", async () => {
  const page = await open({ shell: { ...unlockedVault, pending: 2 } });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.locator("aside details").evaluate((details) => (details.open = true));
  await page.mouse.move(900, 400);
  await settled(page, "false");
  await shot(page, "main-layout-rail-light");
  const rail = await railGeometry(page);
  const names = rail.controls.map((control) => control.name);
  for (const name of ["Add host", "Search connections", "All hosts", "Quick connect", "Staging", "New group",
    "Commands & notes", "Export encrypted vault", "Workspace settings", "Lock vault"]) {
    check(names.some((n) => n.startsWith(name)), `the rail does not show ${name}: ${names}`);
  }
  // The bottom group stands at the bottom of the rail, where the expanded sidebar has it.
  const lock = rail.controls.find((control) => control.name.startsWith("Lock vault"));
  check(lock.y + lock.height > rail.height - 80, `Lock vault stands at ${lock.y} of ${rail.height}`);

  await page.mouse.move(26, 300);
  await settled(page, "true");
  await shot(page, "main-layout-hovered-light");
  const workspace = await page.locator("main.workspace").boundingBox();
  check(JSON.stringify(workspace) === JSON.stringify(rail.workspace), "the workspace moved or resized on hover");
  for (const control of rail.controls) {
    const centre = { x: control.x + control.width / 2, y: control.y + control.height / 2 };
    const hit = await page.evaluate(({ x, y }) => {
      const element = document.elementFromPoint(x, y)?.closest("button, summary, label");
      return element?.getAttribute("aria-label") ?? element?.textContent.trim();
    }, centre);
    // The rail's search button gives way to the search field in the same place.
    const want = control.name === "Search connections" ? /^Search connections|^Ctrl/ : control.name;
    check(hit === control.name || (want instanceof RegExp && want.test(hit ?? "")), `${control.name}: ${hit} under the pointer`);
    const now = await probed(page, control.probe);
    if (now.height > 0) check(Math.abs(now.y - control.y) < 0.5, `${control.name} moved from ${control.y} to ${now.y}`);
  }

  // A raw press and release where the rail showed "Lock vault", the pointer coming from the workspace.
  await page.mouse.move(900, 400);
  await settled(page, "false");
  await page.mouse.move(lock.x + lock.width / 2, lock.y + lock.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await heading(page).getByText("Welcome back").waitFor();
  await close(page);
});

// Focus and automation bring an element into view by scrolling whatever clips it. Were the rail a
// scroll box, a host's "•••" brought into view while the sidebar opens would slide back as it widens,
// out from under a pointer that had just pressed it.
test("the sidebar never scrolls sideways: a row's button brought into view while it opens stays put", async () => {
  const page = await open({ shell: unlockedVault });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.mouse.move(900, 400);
  await settled(page, "false");
  const more = page.locator('aside [aria-label="Edit Mail relay"]');
  const place = () => more.evaluate((button) => button.getBoundingClientRect().x);
  const before = await place();
  const scrolled = await more.evaluate((button) => {
    button.scrollIntoView({ block: "nearest", inline: "nearest" });
    return button.closest("aside").scrollLeft;
  });
  check(scrolled === 0, `the rail scrolled ${scrolled} px sideways to show a row's button`);
  await page.getByRole("button", { name: "Show hosts" }).click();
  const midway = await more.evaluate((button) => {
    button.scrollIntoView({ block: "nearest", inline: "nearest" });
    return button.closest("aside").scrollLeft;
  });
  check(midway === 0, `the opening sidebar scrolled ${midway} px sideways`);
  await settled(page, "true");
  check((await place()) === before, `the row's button moved from ${before} to ${await place()}`);
  await close(page);
});

test("the search placeholder and every host row can be read whole", async () => {
  const page = await open({ shell: unlockedVault });
  const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.keyboard.press("Control+Shift+K");
  const search = sidebar.getByRole("searchbox", { name: "Search connections" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Search connections");
  const fits = await search.evaluate((input) => {
    input.value = input.placeholder;
    const whole = input.scrollWidth <= input.clientWidth;
    input.value = "";
    return whole;
  });
  check(fits, "the placeholder is cut");
  const row = sidebar.getByRole("button", { name: /^Mail relay/ });
  check((await row.getAttribute("title")) === "Mail relay\nroot@mail.example.net:2222", "the row's full text");
  // The port stays visible beside a cut address.
  const port = await row.evaluate((button) => {
    const target = button.querySelector(".host-row__target");
    const address = target.querySelector(".host-row__address");
    return { shown: target.getBoundingClientRect().right <= button.getBoundingClientRect().right, cut: address.scrollWidth > address.clientWidth, text: target.textContent };
  });
  check(port.shown && port.text === "root@mail.example.net:2222", JSON.stringify(port));
  await close(page);
});

test("appearance system follows the colour scheme without reloading", async () => {
  const page = await open({ shell: fresh, appearance: "system" });
  await heading(page).waitFor();
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.tvTheme === "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.tvTheme === "light");
  check(await page.evaluate(() => localStorage.getItem("tolvane-ssh.appearance") === "system"), "storage changed");
  await close(page);
});

test("the recovery key selects all when focused by a click or by Tab and fills its five rows evenly", async () => {
  const page = await open({ shell: fresh });
  await page.getByLabel("Vault passphrase (required)", { exact: true }).fill("correct horse battery staple");
  await page.getByLabel("Repeat passphrase (required)", { exact: true }).fill("correct horse battery staple");
  await page.getByRole("button", { name: "Create encrypted vault" }).click();
  const dialog = page.getByRole("dialog", { name: "Keep your recovery key safe" });
  const area = dialog.getByRole("textbox", { name: "Recovery key" });
  await area.waitFor();
  const rows = await area.evaluate(keyRows);
  const length = Math.ceil(rows.join("").length / 5);
  check(rows.length === 5 && rows.every((row, i) => row.length === length || i === 4), `rows ${JSON.stringify(rows)}`);

  await dialog.getByRole("button", { name: "Close dialog" }).focus();
  await page.keyboard.press("Tab");
  check(await area.evaluate((a) => a === document.activeElement), "Tab did not reach the key");
  await page.waitForFunction(() => document.activeElement.selectionEnd === document.activeElement.value.length);
  await page.waitForTimeout(100);
  check(await area.evaluate(selectedWhole), "Tab: the key is not selected whole");

  await dialog.getByText("This key can unlock your vault").click();
  await area.evaluate((a) => a.setSelectionRange(0, 0));
  await area.click();
  await page.waitForTimeout(100);
  check(await area.evaluate(selectedWhole), "click: the key is not selected whole");
  await close(page);
});

for (const [what, shell] of [["creating", fresh], ["unlocking", { vaultExists: true, locked: true, snapshot: hostsSnapshot }]]) {
  test(`at the minimum window size the gateway shows the card's top with the focused field (${what})`, async () => {
    const page = await open({ shell });
    await page.setViewportSize({ width: 360, height: 520 });
    await page.reload();
    await page.waitForFunction(() => document.activeElement?.matches("input[type=password]"));
    await page.waitForTimeout(200);
    const view = await page.evaluate(() => {
      const field = document.activeElement.getBoundingClientRect();
      const card = document.querySelector(".gateway__card").getBoundingClientRect();
      return { field: [field.top, field.bottom], card: card.top, height: innerHeight };
    });
    check(view.field[0] >= 0 && view.field[1] <= view.height && view.card >= 0, JSON.stringify(view));
    await shot(page, `gateway-minimum-${what}-light`);
    await close(page);
  });
}

test("locking from the sidebar returns to the gateway; passphrase and recovery key both unlock", async () => {
  const page = await open({ shell: unlockedVault });
  const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.getByRole("button", { name: "Show hosts" }).click();
  await sidebar.getByRole("button", { name: "Lock vault" }).click();
  await heading(page).getByText("Welcome back").waitFor();
  check((await calls(page)).includes("vault_lock"), "vault_lock not sent");

  await page.getByLabel("Vault passphrase (required)", { exact: true }).fill("wrong passphrase!");
  await page.getByRole("button", { name: "Unlock vault" }).click();
  await page.getByRole("alert").getByText("Incorrect secret or damaged vault").waitFor();
  // The clicked button was disabled during the call; focus comes back to the field for another try.
  await page.waitForFunction(() => document.activeElement?.matches("input[type=password]"));
  check(await page.getByLabel("Vault passphrase (required)", { exact: true }).evaluate((input) => input === document.activeElement), "focus is not on the passphrase");
  await shot(page, "gateway-unlock-error-light");
  await page.getByLabel("Vault passphrase (required)", { exact: true }).fill("correct horse battery staple");
  await page.getByRole("button", { name: "Unlock vault" }).click();
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  const unlock = (await callArgs(page, "vault_unlock")).at(-1);
  check(unlock.recovery === false && unlock.secret === "correct horse battery staple", JSON.stringify(unlock));

  // The shortcut locks too.
  await page.keyboard.press("Control+Shift+L");
  await heading(page).getByText("Welcome back").waitFor();
  await page.getByRole("button", { name: "Forgot passphrase?" }).click();
  await heading(page).getByText("Forgot your passphrase?").waitFor();
  check(await page.evaluate(() => document.activeElement?.id === "gateway-heading"), "focus not on the heading");
  await page.getByRole("button", { name: "Use my recovery key" }).click();
  const recoveryKey = await page.evaluate(() => window.__tolvaneTest.state.recoveryKey);
  await page.getByLabel("Recovery key (required)", { exact: true }).fill(recoveryKey);
  check((await page.getByLabel("Recovery key (required)", { exact: true }).getAttribute("autocomplete")) === "off", "autocomplete");
  await shot(page, "gateway-recovery-light");
  await page.getByRole("button", { name: "Unlock with recovery key" }).click();
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  check((await callArgs(page, "vault_unlock")).at(-1).recovery === true, "recovery flag");
  await close(page);
});

test("the core's vault-locked event returns the page to the gateway", async () => {
  const page = await open({ shell: unlockedVault });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.evaluate(() => {
    window.__tolvaneTest.state.locked = true;
    window.__tolvaneTest.emit("vault-locked");
  });
  await heading(page).getByText("Welcome back").waitFor();
  check(!(await calls(page)).includes("vault_lock"), "the event must not call vault_lock");
  await close(page);
});

test("trusted input reports activity; synthetic input does not", async () => {
  const page = await open({ shell: unlockedVault });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.evaluate(() => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    window.dispatchEvent(new PointerEvent("pointerdown"));
  });
  await page.waitForTimeout(50);
  check(!(await calls(page)).includes("workspace_activity"), "synthetic events reported activity");
  await page.mouse.move(400, 300);
  await page.mouse.move(420, 310);
  await page.waitForFunction(() => window.__tolvaneTest.calls.some((c) => c.cmd === "workspace_activity"));
  await close(page);
});

test("restoring refuses a file over 8 MiB before reading it and accepts one of exactly 8 MiB", async () => {
  const page = await open({ shell: fresh });
  await page.getByRole("button", { name: "Restore an existing vault" }).click();
  await heading(page).getByText("Bring your vault home.").waitFor();
  const submit = page.getByRole("button", { name: "Restore encrypted vault" });
  check(await submit.isDisabled(), "restore enabled before a file is chosen");
  const file = page.getByLabel("Encrypted vault file");
  const big = join(userData, "big.json");
  const exact = join(userData, "exact.json");
  writeFileSync(big, Buffer.alloc(8388609, 0x20));
  writeFileSync(exact, Buffer.alloc(8388608, 0x20));
  await file.setInputFiles(big);
  await page.getByText("Vault file exceeds 8 MiB.").waitFor();
  check(await submit.isDisabled(), "an oversized file was taken");
  await file.setInputFiles(exact);
  await page.waitForFunction(() => !document.querySelector(".error"));
  await submit.waitFor();
  await page.waitForFunction(
    () => [...document.querySelectorAll("button")].find((b) => b.textContent === "Restore encrypted vault")?.disabled === false,
    null,
    { timeout: 15000 },
  );
  await page.getByLabel("Use a recovery key").check();
  await page.getByLabel("Recovery key (required)", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Upload recovery file" }).waitFor();
  await shot(page, "gateway-restore-light");
  await close(page);
});

test("cancelling the recovery file chooser changes nothing", async () => {
  const page = await open({ shell: { ...lockedVault, recoveryFileCancelled: true } });
  await page.getByRole("button", { name: "Forgot passphrase?" }).click();
  await page.getByRole("button", { name: "Use my recovery key" }).click();
  await page.getByRole("button", { name: "Upload recovery file" }).click();
  await page.waitForFunction(() => window.__tolvaneTest.calls.some((c) => c.cmd === "vault_use_recovery_file"));
  await page.waitForTimeout(50);
  check((await page.locator(".error").count()) === 0, "an error was shown");
  check((await heading(page).textContent()) === "Unlock with your recovery key", "mode changed");
  check((await callArgs(page, "vault_use_recovery_file"))[0].backup === null, "backup must be null outside restore");
  await close(page);
});

test("starting afresh needs its confirmation, then offers creation and shows the archived path", async () => {
  const page = await open({ shell: lockedVault });
  await page.getByRole("button", { name: "Forgot passphrase?" }).click();
  await page.getByRole("button", { name: "I don’t have my recovery key" }).click();
  await heading(page).getByText("Start with a new vault").waitFor();
  const submit = page.getByRole("button", { name: "Back up vault and start fresh" });
  check(await submit.isDisabled(), "start fresh enabled without confirmation");
  await page.getByLabel("I understand my new vault will start empty.").check();
  await submit.click();
  await page.getByText("Your old vault is backed up.").waitFor();
  await page.getByText("/home/user/.local/share/app.tolvane.ssh/vault-backup-1YXJ1o.json").waitFor();
  check((await heading(page).textContent()) === "Create your private workspace", "not offering creation");
  check((await callArgs(page, "vault_archive_locked"))[0].confirmed === true, "archive args");
  await shot(page, "gateway-archived-light");
  await close(page);
});

test("a refused quit keeps the app open with the core's sentence", async () => {
  const page = await open({ shell: unlockedVault });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  await page.evaluate(() => window.__tolvaneTest.emit("app-close-requested"));
  await page.getByText("Keep the app open: Editor recovery has not been saved to disk. Unlock the vault, then save or discard the recovered edits before quitting.").waitFor();
  await close(page);
});

// The host library's dialogs against the fake core.
const sidebarOf = (page) => page.getByRole("complementary", { name: "Connections sidebar" });
const hostLabels = (page) => page.locator("aside .host-row__label").allTextContents();
async function openUnlocked(shell = unlockedVault) {
  const page = await open({ shell });
  await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
  return page;
}
async function openFromSidebar(page, name) {
  await page.getByRole("button", { name: "Show hosts" }).click();
  await sidebarOf(page).getByRole("button", { name, exact: true }).click();
}

test("a new host with a password is saved and listed; limits are bytes", async () => {
  const page = await openUnlocked();
  await openFromSidebar(page, "Add host");
  const dialog = page.getByRole("dialog", { name: "New host" });
  await dialog.waitFor();
  const label = dialog.getByLabel("Label (required)");
  check(await label.evaluate((input) => input === document.activeElement), "Label is not focused first");
  check((await dialog.getByLabel("Port").inputValue()) === "22", "a new host does not start on port 22");
  check((await dialog.getByLabel("Identity").inputValue()) === "privateKey", "a host without identity must start on the key");
  // 100 two-byte letters are cut at 128 bytes, on a whole letter.
  await label.fill("é".repeat(100));
  check((await label.inputValue()) === "é".repeat(64), "the label was not cut to 128 bytes");
  await label.fill("Staging web");
  await dialog.getByLabel("Address (required)").fill(" web.staging.example ");
  await dialog.getByLabel("Username (required)").fill("deploy");
  await dialog.getByLabel("Identity").selectOption("password");
  await dialog.getByLabel("Password", { exact: true }).fill("hunter2-hunter2");
  const share = dialog.getByLabel("Share this saved credential with approved devices");
  check(!(await share.isChecked()), "sharing must start off");
  await dialog.getByLabel("Tags").fill("web, , staging");
  await shot(page, "host-editor-new-light");
  await dialog.getByRole("button", { name: "Save host" }).click();
  await dialog.waitFor({ state: "detached" });
  const [args] = await callArgs(page, "vault_save_host");
  check(args.host.id === "" && args.host.version === 0 && args.host.address === "web.staging.example" && args.host.port === 22, JSON.stringify(args.host));
  check(JSON.stringify(args.host.tags) === '["web","staging"]', JSON.stringify(args.host.tags));
  check(JSON.stringify(args.credential) === '{"kind":"password","secret":"hunter2-hunter2","passphrase":""}', JSON.stringify(args.credential));
  check(args.shareCredential.enabled === false && args.shareCredential.expectedRevision === 7, JSON.stringify(args.shareCredential));
  check((await hostLabels(page)).includes("Staging web"), "the saved host is not in the sidebar");
  check(!(await page.content()).includes("hunter2"), "the password stayed in the page");

  // An empty password field and an empty port: no credential, the port inherited.
  await page.getByRole("button", { name: "Add a host" }).click();
  const second = page.getByRole("dialog", { name: "New host" });
  await second.getByLabel("Label (required)").fill("Inherits");
  await second.getByLabel("Address (required)").fill("db.example");
  await second.getByLabel("Group").selectOption({ label: "Staging" });
  check((await second.getByLabel("Username").getAttribute("placeholder")) === "Inherit from group", "username placeholder with a group");
  await second.getByLabel("Port").fill("");
  check((await second.getByLabel("Port").getAttribute("placeholder")) === "Inherited / 22", "port placeholder");
  await second.getByLabel("Identity").selectOption("password");
  await second.getByRole("button", { name: "Save host" }).click();
  await second.waitFor({ state: "detached" });
  const inherited = (await callArgs(page, "vault_save_host"))[1];
  check(inherited.credential === null && inherited.host.port === null && inherited.host.groupId === "g1", JSON.stringify(inherited));
  await close(page);
});

test("a refused save keeps the form and fetches the snapshot", async () => {
  const page = await openUnlocked();
  await openFromSidebar(page, "Add host");
  const dialog = page.getByRole("dialog", { name: "New host" });
  await dialog.getByLabel("Label (required)").fill("Late");
  await dialog.getByLabel("Address (required)").fill("late.example");
  await dialog.getByLabel("Username (required)").fill("me");
  // Another device changed the vault since the editor opened.
  await page.evaluate(() => (window.__tolvaneTest.state.snapshot.revision += 1));
  await dialog.getByRole("button", { name: "Save host" }).click();
  await dialog.getByText("Vault changed; reopen the editor or preview before saving").waitFor();
  check((await dialog.getByLabel("Label (required)").inputValue()) === "Late", "the form lost its input");
  const order = await calls(page);
  check(order.lastIndexOf("vault_snapshot") > order.indexOf("vault_save_host"), `no snapshot fetch after the failure: ${order}`);
  await close(page);
});

test("editing bumps the version; deleting asks first and removes the host", async () => {
  const page = await openUnlocked();
  await openFromSidebar(page, "Edit Mail relay");
  const editor = page.getByRole("dialog", { name: "Edit host" });
  await editor.waitFor();
  check((await editor.getByLabel("Port").inputValue()) === "2222", "port not shown");
  await editor.getByLabel("Port").fill("70000");
  await editor.getByRole("button", { name: "Save host" }).click();
  await editor.getByText("Enter a port from 1 to 65535, or leave it empty to inherit.").waitFor();
  check(!(await calls(page)).includes("vault_save_host"), "an invalid port was sent");
  await editor.getByLabel("Port").fill("2200");
  await editor.getByRole("button", { name: "Save host" }).click();
  await editor.waitFor({ state: "detached" });
  check((await callArgs(page, "vault_save_host"))[0].host.version === 1, "the held version was not sent");
  const saved = await page.evaluate(() => window.__tolvaneTest.state.snapshot.hosts.find((h) => h.id === "h2"));
  check(saved.version === 2 && saved.port === 2200, JSON.stringify(saved));

  await openFromSidebar(page, "Edit Mail relay");
  await page.getByRole("dialog", { name: "Edit host" }).getByRole("button", { name: "Delete host" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete Mail relay?" });
  await confirm.getByText("This removes the host and its unused saved credential from your encrypted library.").waitFor();
  await shot(page, "host-delete-light");
  await confirm.getByRole("button", { name: "Keep host" }).click();
  await page.getByRole("dialog", { name: "Edit host" }).getByRole("button", { name: "Delete host" }).click();
  await page.getByRole("dialog", { name: "Delete Mail relay?" }).getByRole("button", { name: "Delete host" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  const [removed] = await callArgs(page, "vault_delete_host");
  check(removed.id === "h2" && removed.version === 2, JSON.stringify(removed));
  check(!(await hostLabels(page)).includes("Mail relay"), "the deleted host is still listed");
  await close(page);
});

test("a saved identity carries its share setting; changing mode clears the secret", async () => {
  const identities = [
    { id: "i1", name: "Deploy key", kind: "privateKey", syncSecret: true },
    { id: "i2", name: "Root password", kind: "password", syncSecret: false },
  ];
  const snapshot = { ...hostsSnapshot, identities, hosts: [{ ...hostsSnapshot.hosts[0], identityId: "i1" }] };
  const page = await openUnlocked({ ...unlockedVault, snapshot });
  await openFromSidebar(page, "Edit Build runner");
  const editor = page.getByRole("dialog", { name: "Edit host" });
  check((await editor.getByLabel("Identity", { exact: true }).inputValue()) === "saved", "a host with an identity starts on it");
  const share = editor.getByLabel("Share this saved credential with approved devices");
  check(await share.isChecked(), "share check must follow the identity");
  await editor.getByRole("combobox", { name: "Saved identity" }).selectOption({ label: "Root password · Password" });
  check(!(await share.isChecked()), "share check must follow the chosen identity");
  await editor.getByRole("combobox", { name: "Saved identity" }).selectOption({ label: "Inherit / ask when connecting" });
  check((await share.count()) === 0, "share check offered without an identity");
  await editor.getByLabel("Identity", { exact: true }).selectOption("privateKey");
  await editor.getByLabel("Private key").fill("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA");
  await editor.getByText("Credentials are encrypted in your vault.", { exact: false }).waitFor();
  await shot(page, "host-editor-key-light");
  await editor.getByLabel("Identity", { exact: true }).selectOption("password");
  check((await editor.getByLabel("Password", { exact: true }).inputValue()) === "", "the typed key survived a mode change");
  await close(page);
});

test("a group is created; quick connect without identities offers the session-only modes", async () => {
  const page = await openUnlocked();
  await openFromSidebar(page, "New group");
  const group = page.getByRole("dialog", { name: "New group" });
  await group.getByLabel("Name (required)").fill("Edge");
  await group.getByLabel("Parent group").selectOption({ label: "Production" });
  await group.getByLabel("Default username").fill(" admin ");
  await group.getByRole("button", { name: "Save group" }).click();
  await group.waitFor({ state: "detached" });
  const [sent] = await callArgs(page, "vault_save_group");
  check(JSON.stringify(sent.group) === '{"id":"","label":"Edge","parentId":"g2","username":"admin","port":null,"identityId":null}', JSON.stringify(sent));

  await page.getByRole("main").getByRole("button", { name: "Quick connect" }).click();
  const quick = page.getByRole("dialog", { name: "Quick connect" });
  const modes = await quick.getByLabel("Authentication").locator("option").allTextContents();
  check(JSON.stringify(modes) === '["Session-only password","Session-only OpenSSH key"]', JSON.stringify(modes));
  check((await quick.getByLabel("Port (required)").inputValue()) === "22", "quick connect port");
  await quick.getByLabel("Address (required)").fill(" ::1 ");
  await quick.getByLabel("Username (required)").fill("tester");
  await quick.getByLabel("Password", { exact: true }).fill("one-time");
  await shot(page, "quick-connect-light");
  await quick.getByRole("button", { name: "Connect once" }).click();
  await quick.waitFor({ state: "detached" });
  const [request] = await callArgs(page, "session_quick_start");
  check(JSON.stringify(request) === '{"target":{"address":"::1","username":"tester","port":22},"identityId":null,"credential":{"kind":"password","secret":"one-time","passphrase":""}}', JSON.stringify(request));
  await close(page);
});

test("a refused quick connect stays open with the sentence", async () => {
  const page = await openUnlocked({ ...unlockedVault, quickStartRefusal: "Connection refused" });
  await page.getByRole("main").getByRole("button", { name: "Quick connect" }).click();
  const quick = page.getByRole("dialog", { name: "Quick connect" });
  await quick.getByLabel("Address (required)").fill("127.0.0.1");
  await quick.getByLabel("Username (required)").fill("tester");
  await quick.getByRole("button", { name: "Connect once" }).click();
  await quick.getByText("Connection refused").waitFor();
  await close(page);
});

const OPENSSH_CONFIG = [
  "Host web",
  "  HostName web.example.net",
  "  User deploy",
  "  IdentityFile ~/.ssh/id_ed25519",
  "Host jump",
  "  HostName %h.jump.example",
  "Host db",
  "  HostName db.example.net",
  "  Port 2201",
  "",
].join("\n");

async function openImport(page) {
  await page.getByRole("button", { name: "Show hosts" }).click();
  await sidebarOf(page).getByText("Tools & integrations").click();
  await sidebarOf(page).getByRole("button", { name: "Import / export hosts" }).click();
  const dialog = page.getByRole("dialog", { name: "Move your host library" });
  await dialog.waitFor();
  return dialog;
}

test("import previews with nothing checked, a blocked row that cannot be ticked, and adds the one chosen", async () => {
  const page = await openUnlocked();
  const dialog = await openImport(page);
  const review = dialog.getByRole("button", { name: "Review import" });
  check(await review.isDisabled(), "review enabled with blank contents");
  await dialog.getByLabel("Or paste the file contents").fill(OPENSSH_CONFIG);
  await review.click();
  await dialog.getByText("Choose hosts to add").waitFor();
  const boxes = dialog.locator(".import-preview input[type=checkbox]");
  check((await boxes.count()) === 3, "three rows expected");
  for (let i = 0; i < 3; i++) check(!(await boxes.nth(i).isChecked()), `row ${i} starts checked`);
  check(await boxes.nth(1).isDisabled(), "the blocked row can be ticked");
  await dialog.getByText("Token and environment substitutions are unsupported").waitFor();
  await dialog.getByText("deploy@web.example.net:22").waitFor();
  await dialog.getByText("db.example.net:2201").waitFor();
  const add = dialog.getByRole("button", { name: "Add 0 reviewed hosts" });
  check(await add.isDisabled(), "add enabled with none checked");
  await boxes.nth(1).click({ force: true });
  check(!(await boxes.nth(1).isChecked()), "the blocked row was ticked");
  await boxes.nth(2).check();
  await dialog.getByRole("button", { name: "Add 1 reviewed host" }).waitFor();
  await shot(page, "import-preview-light");
  await dialog.getByRole("button", { name: "Add 1 reviewed host" }).click();
  await dialog.waitFor({ state: "detached" });
  const [args] = await callArgs(page, "vault_import_hosts");
  check(JSON.stringify(args.selected) === "[2]" && args.revision === 7 && args.format === "openssh", JSON.stringify(args));
  const labels = await hostLabels(page);
  check(labels.length === 5 && labels.includes("db"), JSON.stringify(labels));
  await close(page);
});

test("a stale preview is refused and cleared; editing the contents clears the preview", async () => {
  const page = await openUnlocked();
  const dialog = await openImport(page);
  await dialog.getByLabel("Or paste the file contents").fill(OPENSSH_CONFIG);
  await dialog.getByRole("button", { name: "Review import" }).click();
  await dialog.locator(".import-preview input[type=checkbox]").first().check();
  await page.evaluate(() => (window.__tolvaneTest.state.snapshot.revision += 1));
  await dialog.getByRole("button", { name: "Add 1 reviewed host" }).click();
  await dialog.getByText("Vault changed; reopen the editor or preview before saving").waitFor();
  check((await dialog.locator(".import-preview").count()) === 0, "the stale preview stayed");
  await dialog.getByRole("button", { name: "Review import" }).click();
  await dialog.getByText("Choose hosts to add").waitFor();
  await dialog.getByLabel("Or paste the file contents").fill(OPENSSH_CONFIG + "# edited\n");
  check((await dialog.locator(".import-preview").count()) === 0, "editing kept the preview");
  await close(page);
});

test("an OpenSSH file over 256 KiB is refused unread; a portable JSON of that size is read", async () => {
  const page = await openUnlocked();
  const dialog = await openImport(page);
  const size = 262145;
  const config = join(userData, "big.conf");
  writeFileSync(config, ("Host a\n" + " ".repeat(size)).slice(0, size));
  const portable = JSON.stringify({ format: "tolvane-ssh-hosts", version: 1, hosts: [{ label: "Big", address: "big.example", port: 22, username: "u", tags: [], notes: "" }] });
  const document = join(userData, "big.json");
  writeFileSync(document, portable + " ".repeat(size - portable.length));
  const chooser = dialog.getByLabel("Choose a file");
  check((await chooser.getAttribute("accept")) === "text/plain,.conf", "OpenSSH accept");
  await chooser.setInputFiles(config);
  await dialog.getByText("File exceeds this format’s import limit.").waitFor();
  check((await dialog.getByLabel("Or paste the file contents").inputValue()) === "", "the refused file was read");
  await dialog.getByLabel("Import format").selectOption("json");
  check((await chooser.getAttribute("accept")) === ".json,application/json", "JSON accept");
  await chooser.setInputFiles(document);
  await page.waitForFunction((n) => document.querySelector(".import-dialog textarea")?.value.length === n, size);
  check((await dialog.locator(".error").count()) === 0, "an error stayed after a good file");
  // The chooser was reset, so the same file may be picked again.
  check((await chooser.inputValue()) === "", "the chooser was not reset");
  await dialog.getByRole("button", { name: "Review import" }).click();
  await dialog.getByText("u@big.example:22").waitFor();
  await close(page);
});

test("a changed server key needs the verification check before trust; Escape rejects it", async () => {
  const changed = {
    id: "s1",
    hostId: "h2",
    label: "Mail relay",
    address: "mail.example.net",
    username: "root",
    port: 2222,
    status: "hostKey",
    error: null,
    prompt: { algorithm: "ssh-ed25519", fingerprint: "SHA256:newnewnewnewnewnewnewnewnewnewnewnewnewnew", previous: ["ssh-ed25519 SHA256:oldoldoldoldoldoldoldoldoldoldoldoldoldold"] },
  };
  const page = await open({ shell: { ...unlockedVault, sessions: [changed] } });
  const dialog = page.getByRole("dialog", { name: "The server key has changed" });
  await dialog.waitFor();
  const text = await dialog.innerText();
  check(text.includes("mail.example.net:2222") && text.includes(changed.prompt.fingerprint) && text.includes(changed.prompt.previous[0]), text);
  check(text.includes("A different key is already saved for this endpoint."), text);
  // A changed key is drawn as a warning, in the warning tokens, unlike a first-time review.
  const warning = await dialog.locator(".hostkey-dialog__warning").evaluate((e) => {
    const style = getComputedStyle(e);
    return [style.backgroundColor, style.borderTopColor, style.color, getComputedStyle(e.closest("dialog")).borderTopColor];
  });
  check(JSON.stringify(warning) === JSON.stringify(["rgb(255, 244, 221)", "rgb(189, 138, 44)", "rgb(134, 80, 0)", "rgb(189, 138, 44)"]), JSON.stringify(warning));
  const trust = dialog.getByRole("button", { name: "Trust & connect" });
  check(await trust.isDisabled(), "trust is offered before the change was verified");
  check(await dialog.getByLabel("Remember this key in my encrypted vault.").isChecked(), "remember starts off");
  await dialog.getByLabel("I verified this change with a trusted source.").check();
  check(await trust.isEnabled(), "trust stays disabled after the check");
  await shot(page, "workspace-changed-key");
  await page.keyboard.press("Escape");
  await page.getByText("Connection failed", { exact: true }).waitFor();
  const decided = await callArgs(page, "session_decide");
  check(decided.length === 1 && decided[0].allow === false && decided[0].id === "s1", JSON.stringify(decided));
  check((await calls(page)).includes("vault_snapshot"), "no snapshot adopted after the decision");
  await page.getByRole("button", { name: "Close tab" }).click();
  await page.getByText("Ready to connect").waitFor();
  await close(page);
});

test("export saves the host metadata as a download without secrets", async () => {
  const snapshot = { ...hostsSnapshot, identities: [{ id: "i1", name: "Deploy key", kind: "privateKey", syncSecret: false }] };
  const page = await openUnlocked({ ...unlockedVault, snapshot });
  const dialog = await openImport(page);
  await dialog.getByText("Saved credentials, trust decisions and sync keys are", { exact: false }).waitFor();
  await shot(page, "import-export-light");
  const [download] = await Promise.all([page.waitForEvent("download"), dialog.getByRole("button", { name: "Export host metadata" }).click()]);
  check(download.suggestedFilename() === "tolvane-ssh-hosts.json", download.suggestedFilename());
  const text = readFileSync(await download.path(), "utf8");
  const parsed = JSON.parse(text);
  check(parsed.hosts.length === 4 && !text.includes("identityId") && !text.includes("i1"), text);
  await close(page);
});

// The documents the shell serves with their first screen.
group = "startup";
(await import("./startup.mjs")).register({ test, check, calls, callArgs, shot, close, open, hostsSnapshot });
// The library's screens live in their own file.
group = "library";
(await import("./library.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });
group = "settings";
(await import("./settings.mjs")).register({ test, check, callArgs, shot, close, open, unlockedVault });
group = "sync";
(await import("./sync.mjs")).register({ test, check, callArgs, shot, close, open, unlockedVault });
group = "agents";
(await import("./agents.mjs")).register({ test, check, callArgs, shot, close, open, unlockedVault });
group = "workspace";
(await import("./workspace.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });
group = "lists";
(await import("./lists.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });
// Names and labels from a hostile server, import or sync, in every place that shows them.
group = "hostile";
(await import("./hostile.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });
// The tab bar with many tabs.
group = "tabs";
(await import("./tabs.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });
// Where focus goes next, and the footer's states.
group = "focus";
(await import("./focus.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });
// A crowded workspace: a small window, a 16-tab layout, tabs of one host.
group = "crowded";
(await import("./crowded.mjs")).register({ test, check, callArgs, shot, writeShot, close, open, hostsSnapshot, unlockedVault });
// The core's refusals that used to go unseen.
group = "failures";
(await import("./failures.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });
// What a screen reader meets, by axe-core, on every main screen and dialog.
group = "a11y";
(await import("./a11y.mjs")).register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault });

try {
  for (const { name, fn } of tests) {
    try {
      await fn();
      console.log(`ok     ${name}`);
    } catch (error) {
      failures.push(name);
      console.log(`FAILED ${name}\n       ${String(error?.message ?? error).split("\n").join("\n       ")}`);
    }
  }
} finally {
  await context.close();
  await server.close();
  rmSync(userData, { recursive: true, force: true });
}
console.log(`screens: ${tests.length - failures.length} passed, ${failures.length} failed; screenshots in ${shots}`);
process.exit(failures.length ? 1 : 0);
