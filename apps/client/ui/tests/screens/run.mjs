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
context.setDefaultTimeout(5000);

const failures = [];
const tests = [];
// TOLVANE_SCREENS_MATCH runs only the tests whose name contains it.
const only = process.env.TOLVANE_SCREENS_MATCH ?? "";
const test = (name, fn) => name.includes(only) && tests.push({ name, fn });
function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Opens the page with the given shell configuration (or none) and appearance; collects page errors and
// policy violations, which fail the test.
async function open({ shell = null, appearance = "light" } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript((value) => {
    localStorage.setItem("tolvane-ssh.appearance", value);
  }, appearance);
  if (shell) await page.addInitScript(`(${fakeShell})(${JSON.stringify(shell)})`);
  await page.goto(server.url + "/");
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
async function close(page) {
  const problems = page.problems;
  await page.close();
  check(problems.length === 0, problems.join("\n"));
}

// The recovery key text the core makes: "recovery-v1:<vault id>:<secret>" in lowercase hex.
const RECOVERY_KEY_FORM = /^recovery-v1:[0-9a-f]{32}:[0-9a-f]{64}$/;

// The rows a text area's text wraps into, as the text area lays them out: shrunk to one row, it grows by
// a row with each character that starts one.
function keyRows(area) {
  const [text, shown] = [area.value, area.rows];
  area.rows = 1;
  const rows = [];
  let height = 0;
  for (let end = 1; end <= text.length; end++) {
    area.value = text.slice(0, end);
    if (area.scrollHeight > height) rows.push("");
    height = Math.max(height, area.scrollHeight);
    rows[rows.length - 1] += text[end - 1];
  }
  area.value = text;
  area.rows = shown;
  return rows;
}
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
