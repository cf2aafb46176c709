// Editor screen tests: the editor stage mounted as the workspace mounts it, in Debian's Chromium (through
// playwright-core), against a scripted core with a small remote file system. Screenshots go to
// build/ui-screens/editor-*.png.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { serve } from "../server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../../../../..");
const harness = join(repo, "build/ui-editor-harness");
const shots = join(repo, "build/ui-screens");
const fakeCore = readFileSync(join(here, "..", "fake-shell.js"), "utf8").trim().replace(/;\s*$/, "");
const CHROMIUM = process.env.TOLVANE_CHROMIUM ?? "/usr/bin/chromium";
const only = process.env.TOLVANE_SCREENS_MATCH ?? "";

await build({ configFile: join(here, "vite.config.mjs") });
mkdirSync(shots, { recursive: true });

const NOTES = "/home/ci/notes.txt";
const ROOT_OWNED = "/etc/app/root-owned.conf";
const CRLF_FILE = "/home/ci/settings.ini";
const MAKEFILE = "/home/ci/Makefile";
const GO_FILE = "/home/ci/main.go";
const SPACED = "/home/ci/tool.py";
const NEW_FILE = "/home/ci/new.txt";
const files = {
  [MAKEFILE]: "all: build\n\tgo build ./...",
  [GO_FILE]: "package main\n\nfunc main() {\n\tfmt.Println(1)",
  [SPACED]: "def f():\n    return 1",
  [NEW_FILE]: "",
  [NOTES]: "first line\n",
  [ROOT_OWNED]: "[main]\nport = 80\n",
  [CRLF_FILE]: "[core]\r\nbare = false\r\n",
};
const coreConfig = { files, rootOwned: [ROOT_OWNED], sudoPassword: "sudo secret" };

const server = await serve(harness);
const userData = mkdtempSync(join(tmpdir(), "tolvane-editor-chromium-"));
const context = await chromium.launchPersistentContext(userData, {
  executablePath: CHROMIUM,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage"],
  viewport: { width: 1320, height: 840 },
});
// As in ../run.mjs: a bound for a wait that never ends, not a speed target.
context.setDefaultTimeout(15000);

const tests = [];
const failures = [];
const test = (name, fn) => name.includes(only) && tests.push({ name, fn });
function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function open(config = coreConfig) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => message.type() === "error" && problems.push(`console: ${message.text()}`));
  await page.addInitScript(`(${fakeCore})(${JSON.stringify(config)})`);
  await page.goto(server.url + "/");
  page.problems = problems;
  return page;
}
async function close(page) {
  const problems = page.problems;
  await page.close();
  check(problems.length === 0, problems.join("\n"));
}
const shot = async (page, name) => {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shots, `editor-${name}.png`) });
};
const callsOf = (page, cmd) => page.evaluate((c) => window.__tolvaneTest.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const serverText = (page, path) => page.evaluate((p) => window.__tolvaneTest.files()[p], path);

async function openFile(page, path) {
  await page.getByLabel("Path to open").fill(path);
  await page.getByRole("button", { name: "Open", exact: true }).click();
  const content = page.getByRole("textbox", { name: `Edit ${path}` });
  await content.waitFor();
  return content;
}
// Puts the cursor at the end of the document and types there.
async function typeAtEnd(page, content, text) {
  await content.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text);
}
const status = (page) => page.locator(".editor-stage__state");

test("open, type and save: the server gets the text with the revision it was based on", async () => {
  const page = await open();
  const content = await openFile(page, NOTES);
  check((await page.locator(".editor-stage__status").innerText()).includes("Ln 1, Col 1"), "cursor at start");
  await typeAtEnd(page, content, "second line");
  await page.getByText("Unsaved changes", { exact: true }).first().waitFor();
  check(await page.getByRole("tab", { name: /notes\.txt/ }).getByLabel("Unsaved changes").isVisible(), "tab shows the dot");
  await shot(page, "typed");
  await page.keyboard.press("Control+s");
  await status(page).getByText("Saved to server").waitFor();
  check((await serverText(page, NOTES)) === "first line\nsecond line", `server has ${JSON.stringify(await serverText(page, NOTES))}`);
  const saves = await callsOf(page, "file_save_text");
  check(saves.length === 1 && saves[0].revision === "r1" && saves[0].id === "s1", JSON.stringify(saves));
  check((await page.locator(".editor-stage__status").innerText()).includes("Ln 2, Col 12"), "cursor after typing");
  await page.getByRole("button", { name: "Find / replace" }).click();
  await page.locator(".cm-search input[name=search]").waitFor();
  await shot(page, "saved");
  await close(page);
});

test("a change on the server under unsaved text shows the notice; comparing and accepting lets the save through", async () => {
  const page = await open();
  const content = await openFile(page, NOTES);
  await typeAtEnd(page, content, "mine");
  await page.evaluate((p) => window.__tolvaneTest.write(p, "changed on the server\n"), NOTES);
  await page
    .getByText("This file changed on the server. Your unsaved edits are kept. Use Compare with server before saving.")
    .waitFor({ timeout: 6000 });
  await page.getByRole("button", { name: "Compare with server" }).click();
  const dialog = page.getByRole("dialog", { name: "Compare notes.txt" });
  await dialog.getByText("Current server version", { exact: true }).waitFor();
  await dialog.locator(".cm-changedLine, .cm-changedText, .cm-deletedChunk").first().waitFor();
  await dialog.getByText("ci@127.0.0.1:2222").waitFor();
  await shot(page, "compare");
  await dialog.getByRole("button", { name: "Accept my version" }).click();
  await page.getByRole("button", { name: /^Save/ }).first().click();
  await status(page).getByText("Saved to server").waitFor();
  check((await serverText(page, NOTES)) === "first line\nmine", await serverText(page, NOTES));
  await close(page);
});

test("an unsaved edit survives a lock and comes back as a recovered draft that can be attached", async () => {
  const page = await open();
  const content = await openFile(page, NOTES);
  await typeAtEnd(page, content, "kept across the lock");
  await page.getByRole("button", { name: "Lock" }).click();
  await page.getByRole("button", { name: "Unlock" }).click();
  await page.getByText("Recovered draft. Connect to this server and open the same file to resume.").waitFor();
  const replaced = await callsOf(page, "editor_drafts_replace");
  check(replaced.length >= 1 && replaced.at(-1).drafts[0].text === "first line\nkept across the lock", JSON.stringify(replaced));
  check((await page.locator(".editor-stage__status").innerText()).includes("Recovery saved on this device"), "draft reads as saved");
  await shot(page, "recovered");
  await page.getByRole("button", { name: "Attach to this connection" }).click();
  await page.getByText("Recovered draft.", { exact: false }).waitFor({ state: "detached" });
  await page.getByRole("button", { name: /^Save/ }).first().click();
  await status(page).getByText("Saved to server").waitFor();
  check((await serverText(page, NOTES)) === "first line\nkept across the lock", await serverText(page, NOTES));
  await close(page);
});

test("a root-owned file: the plain save advises sudo, and the administrator save asks the password", async () => {
  const page = await open();
  const content = await openFile(page, ROOT_OWNED);
  await typeAtEnd(page, content, "workers = 4\n");
  await page.getByRole("button", { name: /^Save/ }).first().click();
  await page.getByText("Your SSH account cannot replace this file with its current permissions.", { exact: false }).waitFor();
  await page.getByRole("button", { name: "Save as administrator…" }).click();
  const dialog = page.getByRole("dialog", { name: "Save as administrator" });
  await dialog.getByText("Use sudo to replace this file on the server. Its ownership and permissions will be kept.").waitFor();
  const field = dialog.getByLabel("Sudo password (optional)");
  check((await field.getAttribute("type")) === "password" && (await field.getAttribute("spellcheck")) === "false", "password field");
  await field.fill("sudo secret");
  await shot(page, "admin-review");
  await dialog.getByRole("button", { name: "Save as administrator" }).click();
  await status(page).getByText("Saved to server").waitFor();
  const admin = await callsOf(page, "file_save_text_admin");
  check(admin.length === 1 && admin[0].password === "sudo secret" && admin[0].revision === "r1", JSON.stringify(admin));
  check((await serverText(page, ROOT_OWNED)) === "[main]\nport = 80\nworkers = 4\n", await serverText(page, ROOT_OWNED));
  // The password never reaches the drafts.
  const drafts = JSON.stringify(await callsOf(page, "editor_drafts_replace"));
  check(!drafts.includes("sudo secret"), "password in a draft");
  await close(page);
});

test("each failure's advice is given once: a refused administrator save, a save conflict, a refused draft", async () => {
  const page = await open({
    ...coreConfig,
    adminRefusal:
      "Administrator save was not confirmed. Enter a sudo password if required, or check sudo permission and /usr/bin/python3 availability. Your edits are kept; compare with server before retrying",
    conflictSentence: "Save conflict: remote file changed; reload before saving",
    draftRefusal:
      "Draft recovery could not be saved to disk: Saved editor drafts exceed 1 MiB. Encrypted recovery remains available until this app exits.",
  });
  const content = await openFile(page, ROOT_OWNED);
  await typeAtEnd(page, content, "workers = 4\n");
  await page.getByText("until this app exits. Keep the app open or save your files to the server.", { exact: false }).waitFor();
  await page.getByRole("button", { name: "Save as administrator…" }).click();
  const dialog = page.getByRole("dialog", { name: "Save as administrator" });
  const field = dialog.getByLabel("Sudo password (optional)");
  await field.waitFor();
  // The one field of the review has the first focus, not its close button.
  check(await field.evaluate((e) => document.activeElement === e), "the review did not start on its field");
  await field.fill("wrong");
  await dialog.getByRole("button", { name: "Save as administrator" }).click();
  await page.getByText("/usr/bin/python3 availability. Your edits are still here. Use Compare with server to inspect the current file.").waitFor();
  await shot(page, "advice-once");
  const text = await page.locator(".editor-stage").innerText();
  check(!text.includes("Your edits are kept") && !text.includes(".."), text);

  const notes = await openFile(page, NOTES);
  await typeAtEnd(page, notes, "more");
  await page.evaluate((path) => window.__tolvaneTest.write(path, "changed on the server\n"), NOTES);
  await page.getByRole("button", { name: /^Save/ }).first().click();
  await page.getByText("Save conflict: remote file changed. Your edits are still here. Use Compare with server to inspect the current file.").waitFor();
  check(!(await page.locator(".editor-stage").innerText()).includes("reload"), "a reload was advised beside compare");
  await close(page);
});

test("a CRLF file keeps its line endings, and pasted binary text is refused", async () => {
  const page = await open();
  const content = await openFile(page, CRLF_FILE);
  check((await page.locator(".editor-stage__status").innerText()).includes("CRLF"), "status shows CRLF");
  await content.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("filemode = true");
  await page.keyboard.press("Enter");
  await page.keyboard.insertText("page\fbreak");
  await page.getByText("This edit contains binary control characters. Paste plain UTF-8 text instead.").waitFor();
  await page.keyboard.press("Control+s");
  await status(page).getByText("Saved to server").waitFor();
  const saved = await serverText(page, CRLF_FILE);
  check(saved === "[core]\r\nbare = false\r\nfilemode = true\r\n", JSON.stringify(saved));
  await close(page);
});

// Enter and Tab at the end of each file, then the saved text: the file's own indentation, as typed.
for (const [path, typed, expected] of [
  [MAKEFILE, ["Enter", "t", "Enter", "Enter", "Tab", "x"], "all: build\n\tgo build ./...\n\tt\n\t\n\t\tx"],
  [GO_FILE, ["Enter", "x", "Enter", "}"], "package main\n\nfunc main() {\n\tfmt.Println(1)\n\tx\n}"],
  [SPACED, ["Enter", "Tab", "y"], "def f():\n    return 1\n        y"],
  [NEW_FILE, ["Tab", "z", "Enter", "w"], "  z\n  w"],
]) {
  test(`indentation from the file: Enter and Tab in ${path.split("/").pop()}`, async () => {
    const page = await open();
    const content = await openFile(page, path);
    await content.click();
    await page.keyboard.press("Control+End");
    for (const key of typed) await page.keyboard.press(key);
    await page.keyboard.press("Control+s");
    await status(page).getByText("Saved to server").waitFor();
    const saved = await serverText(page, path);
    check(saved === expected, JSON.stringify(saved));
    await close(page);
  });
}

test("closing the window with unsaved text stores the drafts before the window goes", async () => {
  const page = await open();
  const content = await openFile(page, NOTES);
  await typeAtEnd(page, content, "closing");
  await page.evaluate(() => window.__tolvaneTest.requestClose());
  await page.waitForFunction(() => window.__tolvaneTest.state.destroyed === 1);
  const order = await page.evaluate(() => window.__tolvaneTest.calls.map((c) => c.cmd));
  const push = order.lastIndexOf("editor_drafts_replace");
  check(push >= 0 && push < order.indexOf("destroyWindow"), order.join(", "));
  await close(page);
});

test("a failed open is shown and dismissed; a hidden editor comes back with its tabs", async () => {
  const page = await open();
  await page.getByLabel("Path to open").fill("/home/ci/missing.txt");
  await page.getByRole("button", { name: "Open", exact: true }).click();
  await page.getByText("Could not open /home/ci/missing.txt: No such file").waitFor();
  await page.getByRole("button", { name: "Dismiss editor message" }).click();
  await page.getByText("Could not open").waitFor({ state: "detached" });
  await openFile(page, NOTES);
  await page.getByRole("button", { name: "Hide editor; keep file tabs open" }).click();
  await page.getByRole("button", { name: "Show editor · 1 file" }).click();
  await page.getByRole("tab", { name: /notes\.txt/ }).waitFor();
  await close(page);
});

test("a preview tab is replaced until pinned; arrow keys move between tabs and keep the focus there", async () => {
  const page = await open();
  await openFile(page, NOTES);
  check(await page.locator(".editor-tab__main.is-preview").count() === 1, "a preview tab");
  await openFile(page, CRLF_FILE);
  check((await page.getByRole("tab").count()) === 1, "the preview was replaced");
  await page.getByRole("tab", { name: /settings\.ini/ }).dblclick();
  await openFile(page, NOTES);
  const tabs = page.getByRole("tab");
  check((await tabs.count()) === 2, "two tabs once the first is pinned");
  await tabs.first().focus();
  await page.keyboard.press("ArrowRight");
  check((await tabs.nth(1).getAttribute("aria-selected")) === "true", "second tab selected");
  check(await page.evaluate(() => document.activeElement?.getAttribute("role") === "tab"), "focus stays on the tabs");
  await page.keyboard.press("Home");
  check((await tabs.first().getAttribute("aria-selected")) === "true", "Home selects the first");
  await close(page);
});

test("closing a tab with unsaved text asks first; discarding drops its recovery draft", async () => {
  const page = await open();
  const content = await openFile(page, NOTES);
  await typeAtEnd(page, content, "draft");
  await page.waitForFunction(() => window.__tolvaneTest.state.drafts.length === 1);
  await page.getByRole("button", { name: "Close notes.txt" }).click();
  const dialog = page.getByRole("dialog", { name: "Close notes.txt?" });
  await dialog.getByText("This file has unsaved changes. Keep editing, or discard your changes and its recovery draft.").waitFor();
  await dialog.getByRole("button", { name: "Keep editing" }).click();
  check((await page.getByRole("tab").count()) === 1, "kept");
  await page.getByRole("button", { name: "Close notes.txt" }).click();
  await page.getByRole("dialog", { name: "Close notes.txt?" }).getByRole("button", { name: "Discard changes" }).click();
  await page.waitForFunction(() => window.__tolvaneTest.state.drafts.length === 0);
  check((await page.getByRole("tab").count()) === 0, "closed");
  check((await serverText(page, NOTES)) === "first line\n", "server untouched");
  await close(page);
});

test("axe finds no critical or serious violation in the editor: its tabs hold tabs alone", async () => {
  const page = await open();
  await openFile(page, NOTES);
  await page.getByRole("tab", { name: /notes\.txt/ }).dblclick();
  await openFile(page, CRLF_FILE);
  await page.evaluate(readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8"));
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(".editor-stage", { rules: { "label-content-name-mismatch": { enabled: true } }, resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  check(found.length === 0, found.join("\n"));
  check((await page.getByRole("tablist", { name: "Open remote files" }).getByRole("button").count()) === 0, "a button inside the tab list");
  await page.getByRole("button", { name: "Close notes.txt" }).waitFor();
  // The editor's dialogs too.
  await typeAtEnd(page, page.getByRole("textbox", { name: `Edit ${CRLF_FILE}` }), "x");
  for (const [button, title] of [["Save as administrator…", "Save as administrator"], ["Compare with server", "Compare settings.ini"]]) {
    await page.getByRole("button", { name: button }).click();
    await page.getByRole("dialog", { name: title }).waitFor();
    await page.waitForTimeout(300);
    const inDialog = await page.evaluate(async () => {
      const result = await window.axe.run("dialog[open]", { resultTypes: ["violations"] });
      return result.violations.filter((v) => v.impact === "critical" || v.impact === "serious").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" "))}`);
    });
    check(inDialog.length === 0, `${title}: ${inDialog.join("\n")}`);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: title }).waitFor({ state: "detached" });
  }
  await close(page);
});

for (const { name, fn } of tests) {
  try {
    await fn();
    console.log(`ok   editor: ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL editor: ${name}\n     ${error.message}`);
  }
}
await context.close();
await server.close();
rmSync(userData, { recursive: true, force: true });
if (failures.length > 0) process.exit(1);
