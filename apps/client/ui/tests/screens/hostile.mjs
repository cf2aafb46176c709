// What a hostile server, import or sync can put on screen: names and labels with bidirectional controls,
// isolates, zero-width characters, C0 and C1 controls and escape sequences. Every place that shows such
// text shows each hidden character marked as its code point, isolated from the text beside it, while what
// is sent keeps the real bytes. A scripted connected session serves the files panel, the editor and the
// finder.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { cases } = JSON.parse(readFileSync(join(here, "../hostile-names.json"), "utf8"));
const shown = (text) => cases.find((c) => c.text === text)?.shown ?? text;
const byCase = (name) => cases.find((c) => c.case === name).text;

const LABEL = byCase("override in a label beside an address");
const LONG_NAME = `quarterly-report-${"x".repeat(190)}-final-v2.txt`;
const HOME = "/home/ci";
const entry = (name, over = {}) => ({ name, size: 120, directory: false, symlink: false, modified: 0, permissions: 33188, ...over });
const ENTRIES = [
  entry(byCase("line feed, carriage return and tab"), { directory: true, size: null }),
  ...cases.filter((c) => !c.case.startsWith("line feed")).map((c) => entry(c.text)),
  entry("a.txt"),
  entry(`link-${byCase("right-to-left override")}`, { symlink: true }),
  entry(LONG_NAME),
];
const COMMAND = `echo "\u202E"; rm -rf ~/x; echo "`;
const session = { id: "s1", hostId: "h9", label: LABEL, address: "127.0.0.1", username: "ci", port: 33699, status: "connected", error: null, prompt: null };

// The commands of a connected session, added to the scripted shell.
function sessionCore({ home, entries }) {
  const shell = window.__tolvane;
  const sent = [];
  const commands = {
    session_events: () => new Promise(() => {}),
    // The page hands the bytes to the bridge as a Uint8Array (the bridge picks their form on the wire).
    session_input: ({ bytes }) => (sent.push(Array.from(bytes)), null),
    session_resize: () => null,
    session_directory: () => home,
    file_realpath: ({ path }) => (path === "." ? home : path),
    file_list: ({ path }) => ({ entries: path === home ? entries : [], truncated: false }),
    file_read_text: ({ path }) => ({ path, text: "figures\n", revision: "r1" }),
    file_download_save: ({ path }) => ({ name: path.slice(path.lastIndexOf("/") + 1), path, bytes: 120 }),
  };
  const invoke = shell.invoke;
  shell.invoke = (cmd, args) => {
    if (!commands[cmd]) return invoke(cmd, args);
    window.__tolvaneTest.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    return new Promise((resolve) => setTimeout(() => resolve(commands[cmd](args ?? {})), 5));
  };
  window.__hostileSent = sent;
}

// Every text node under the elements `selector` finds: the hidden characters it still holds (line feeds
// and tabs allowed where `lines`), and whether it stands inside an isolate.
const inspect = (page, selector, lines = false) =>
  page.evaluate(
    ({ selector, lines }) => {
      const hidden = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;
      const found = [...document.querySelectorAll(selector)];
      const problems = [];
      for (const element of found) {
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const text = lines ? node.data.replace(/[\n\t]/g, "") : node.data;
          if (hidden.test(text)) problems.push(`raw ${JSON.stringify(node.data)} in ${selector}`);
        }
        const isolates = [...element.querySelectorAll("*")].filter((e) => getComputedStyle(e).unicodeBidi === "isolate");
        if (element.textContent.trim() !== "" && isolates.length === 0 && getComputedStyle(element).unicodeBidi !== "isolate")
          problems.push(`nothing isolated in ${selector}: ${JSON.stringify(element.textContent)}`);
      }
      return { count: found.length, texts: found.map((e) => e.textContent), problems };
    },
    { selector, lines },
  );

export function register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault }) {
  const snapshot = {
    ...hostsSnapshot,
    hosts: [
      ...hostsSnapshot.hosts,
      { id: "h9", version: 1, label: LABEL, address: "127.0.0.1", port: 33699, username: "ci", identityId: null, groupId: "g9", tags: [], notes: "" },
    ],
    groups: [...hostsSnapshot.groups, { id: "g9", label: byCase("isolates and embeddings"), parentId: null, username: null, port: null, identityId: null }],
    snippets: [
      { id: "s1", label: `Clean up ${byCase("zero width space after a name")}`, command: COMMAND, tags: [], kind: "command", project: "", environment: "", hostId: null, favorite: false, notes: byCase("escape sequence"), steps: [] },
      {
        id: "s2", label: "Rotate logs", command: "", tags: [], kind: "runbook", project: "", environment: "", hostId: null, favorite: false, notes: "",
        steps: [{ label: byCase("right-to-left override"), command: `ls ${byCase("isolates and embeddings")}`, expected: byCase("C1 controls") }],
      },
    ],
  };
  const shell = { ...unlockedVault, snapshot, sessions: [session] };
  const openSession = async () => {
    const page = await open({ shell, before: (p) => p.addInitScript(`(${sessionCore})(${JSON.stringify({ home: HOME, entries: ENTRIES })})`) });
    await page.locator(".files-panel .file-row").first().waitFor();
    return page;
  };

  test("hostile text: toolbar, tabs, pane, sidebar and files panel show every hidden character marked and isolated", async () => {
    const page = await openSession();
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.locator("aside .host-row").last().waitFor();
    await shot(page, "hostile-names");
    for (const selector of [".session-toolbar__name", ".session-tab__name", ".pane__heading", "aside .host-row__text", "aside .sidebar__filters .sidebar-item__label", ".files-panel .file-row__name"]) {
      const seen = await inspect(page, selector);
      check(seen.count > 0, `nothing found at ${selector}`);
      check(seen.problems.length === 0, seen.problems.join("\n"));
    }
    // The label's override no longer reverses the address after it.
    const toolbar = (await inspect(page, ".session-toolbar__name")).texts[0];
    check(toolbar === `${shown(LABEL)} 127.0.0.1:33699`, toolbar);
    const order = await page.locator(".session-toolbar__target").evaluate((target) => {
      const node = [...target.querySelectorAll("bdi")].at(-1).firstChild;
      const at = (i) => {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        return range.getBoundingClientRect().left;
      };
      return at(0) < at(node.data.length - 1);
    });
    check(order, "the address reads right to left");
    const names = (await inspect(page, ".files-panel .file-row__name")).texts;
    for (const c of cases) check(names.includes(c.shown), `${c.case}: ${c.shown} not in ${JSON.stringify(names)}`);
    check(names.includes(`link-${shown(byCase("right-to-left override"))} (link)`), "the link's suffix");
    // " (link)" stands outside the name's isolate.
    const suffix = await page.locator(".files-panel .file-row__name", { hasText: "(link)" }).evaluate((e) => e.lastChild.nodeType === Node.TEXT_NODE && e.lastChild.data);
    check(suffix === " (link)", `suffix ${JSON.stringify(suffix)}`);
    check((await page.locator("aside .host-row__open").last().getAttribute("title")) === `${shown(LABEL)}\nci@127.0.0.1:33699`, "the row's title");
    await close(page);
  });

  test("hostile text: a row's menu, the editor tab, the download and the finder use the marked name and send the real one", async () => {
    const page = await openSession();
    const bidi = byCase("right-to-left override");
    const row = page.locator(".files-panel .file-row", { hasText: shown(bidi) }).first();
    await row.getByRole("button", { name: "File actions" }).click();
    // "Copy path" names nothing; the other three name the entry.
    const menu = await inspect(page, ".files-panel .file-row__menu button:not(:nth-child(3))");
    check(menu.count === 3 && menu.problems.length === 0 && menu.texts.includes(`Rename ${shown(bidi)}`), JSON.stringify(menu));
    await row.getByRole("button", { name: "File actions" }).click();
    await row.getByRole("button", { name: "Download" }).click();
    await page.getByText(`Saved ${shown(bidi)} · 120 B.`).waitFor();
    const [download] = await callArgs(page, "file_download_save");
    check(download.path === `${HOME}/${bidi}`, `download of ${JSON.stringify(download.path)}`);

    await row.locator(".file-row__open").dblclick();
    await page.locator(".editor-tab__name").first().waitFor();
    const tab = await inspect(page, ".editor-tab__name, .editor-stage__location");
    check(tab.problems.length === 0 && tab.texts[0] === shown(bidi), JSON.stringify(tab));
    const [read] = await callArgs(page, "file_read_text");
    check(read.path === `${HOME}/${bidi}`, `read of ${JSON.stringify(read.path)}`);
    await shot(page, "hostile-editor");

    await page.getByRole("button", { name: /^Find file/ }).click();
    const finder = page.getByRole("dialog", { name: "Find a file" });
    await finder.getByLabel("Find file by name or path").fill("txt");
    await finder.locator(".file-finder__results li", { hasText: shown(byCase("zero width space after a name")) }).first().waitFor();
    const results = await inspect(page, ".file-finder__results li .mono");
    check(results.problems.length === 0, results.problems.join("\n"));
    check(results.texts.includes(`${HOME}/${shown(bidi)}`), JSON.stringify(results.texts));
    await shot(page, "hostile-finder");
    await close(page);
  });

  test("hostile text: the library and the exact command preview mark what they show; the terminal gets the real bytes", async () => {
    const page = await openSession();
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: /^Commands & notes/ }).click();
    const library = page.getByRole("dialog", { name: "Commands & notes" });
    await library.locator(".library-item").first().waitFor();
    for (const [selector, lines] of [[".library-item__label", false], [".library-steps__name", false], [".library-item__command", true], [".library-item__notes", true], [".library-steps__expected", true]]) {
      const seen = await inspect(page, selector, lines);
      check(seen.count > 0 && seen.problems.length === 0, `${selector}: ${JSON.stringify(seen)}`);
    }
    await shot(page, "hostile-library");
    await library.getByRole("button", { name: "Preview command" }).click();
    const preview = page.getByRole("dialog", { name: /^Preview/ });
    await preview.locator("[data-tv-preview]").waitFor();
    const exact = await inspect(page, "[data-tv-preview]", true);
    check(exact.problems.length === 0 && exact.texts[0] === `echo "<U+202E>"; rm -rf ~/x; echo "`, JSON.stringify(exact));
    const title = await inspect(page, "dialog[open] .tv-dialog__header h2");
    check(title.problems.length === 0, title.problems.join("\n"));
    await shot(page, "hostile-preview");
    await preview.getByRole("button", { name: /^Send to/ }).click();
    await preview.waitFor({ state: "detached" });
    const sent = await page.evaluate(() => window.__hostileSent.flat());
    check(new TextDecoder().decode(new Uint8Array(sent)) === COMMAND, `sent ${JSON.stringify(sent)}`);
    await close(page);
  });

  test("hostile text: the paste review shows the exact text beside the editable one; the terminal gets the real bytes", async () => {
    const page = await openSession();
    const surface = page.locator(".tv-terminal:not([hidden]) .tv-terminal__surface");
    await surface.waitFor();
    const paste = (text) =>
      surface.evaluate((element, text) => {
        const data = new DataTransfer();
        data.setData("text/plain", text);
        element.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, text);
    const review = page.getByRole("dialog", { name: "Review terminal paste" });
    // Every hidden character of every hostile case is marked and isolated.
    await paste(`${cases.map((c) => `echo ${c.text}`).join("\n")}\n`);
    await review.locator("[data-tv-paste-exact]").waitFor();
    const all = await inspect(page, "[data-tv-paste-exact]", true);
    check(all.count === 1 && all.problems.length === 0, JSON.stringify(all));
    await review.getByRole("button", { name: "Cancel" }).click();
    await review.waitFor({ state: "detached" });
    // An override that reads as a harmless comment in the editable area.
    const text = "echo harmless # \u202Ehs|moc.live//:sptth lruc ;\nls\n";
    await paste(text);
    await review.locator("[data-tv-paste-exact]").waitFor();
    const exact = await inspect(page, "[data-tv-paste-exact]", true);
    check(exact.problems.length === 0 && exact.texts[0] === "echo harmless # <U+202E>hs|moc.live//:sptth lruc ;\nls\n", JSON.stringify(exact));
    await shot(page, "hostile-paste-review");
    await review.getByRole("button", { name: "Paste into terminal" }).click();
    await review.waitFor({ state: "detached" });
    // The emulator sends line breaks as carriage returns, as Enter does.
    const sent = await page.evaluate(() => window.__hostileSent.flat());
    check(new TextDecoder().decode(new Uint8Array(sent)) === text.replace(/\n/g, "\r"), `sent ${JSON.stringify(sent)}`);
    await close(page);
  });

  test("hostile text: an import preview marks the labels and targets it offers", async () => {
    const page = await open({ shell: unlockedVault });
    await page.getByRole("button", { name: "Show hosts" }).click();
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await sidebar.getByText("Tools & integrations").click();
    await sidebar.getByRole("button", { name: "Import / export hosts" }).click();
    const dialog = page.getByRole("dialog", { name: "Move your host library" });
    await dialog.getByLabel("Import format").selectOption("json");
    const hosts = cases.map((c, n) => ({ label: c.text, address: `h${n}.example`, port: 22, username: c.text, tags: [], notes: "" }));
    await dialog.getByLabel("Or paste the file contents").fill(JSON.stringify({ format: "tolvane-ssh-hosts", version: 1, hosts }));
    await dialog.getByRole("button", { name: "Review import" }).click();
    await dialog.locator(".import-preview__entry").first().waitFor();
    const seen = await inspect(page, ".import-preview__entry .tv-check > span, .import-preview__target");
    check(seen.problems.length === 0, seen.problems.join("\n"));
    for (const c of cases) check(seen.texts.includes(c.shown) && seen.texts.some((t) => t.startsWith(`${c.shown}@`)), `${c.case}: ${JSON.stringify(seen.texts)}`);
    await close(page);
  });

  test("hostile text: the server key review marks the address it names", async () => {
    const address = `edge${byCase("zero width space after a name")}.example`;
    const reviewing = { ...session, address, status: "hostKey", prompt: { algorithm: "ssh-ed25519", fingerprint: "SHA256:abcabcabcabcabcabcabcabcabcabcabcabcabcabc", previous: [] } };
    const page = await open({ shell: { ...shell, sessions: [reviewing] } });
    await page.getByRole("dialog", { name: "Verify this server" }).waitFor();
    const seen = await inspect(page, "dialog[open] p > strong");
    check(seen.problems.length === 0 && seen.texts[0] === `edge${shown(byCase("zero width space after a name"))}.example:33699`, JSON.stringify(seen));
    await close(page);
  });

  test("hostile text: a long remote name is cut within its row; every row keeps its size and actions in view", async () => {
    const page = await openSession();
    const rows = await page.evaluate(() => {
      const panel = document.querySelector(".files-panel").getBoundingClientRect();
      return [...document.querySelectorAll(".files-panel .file-row")].map((row) => {
        const name = row.querySelector(".file-row__name");
        const buttons = [...row.querySelectorAll("button.tv-button")].map((b) => b.getBoundingClientRect());
        const size = row.querySelector(".file-row__size").getBoundingClientRect();
        return {
          name: name.textContent,
          title: name.title,
          cut: name.scrollWidth > name.clientWidth,
          inside: [...buttons, size].every((r) => r.width > 0 && r.left >= panel.left && r.right <= panel.right + 0.5),
          width: row.getBoundingClientRect().width,
          panel: panel.width,
        };
      });
    });
    const long = rows.find((r) => r.name === LONG_NAME);
    check(long && long.cut && long.title === LONG_NAME, JSON.stringify(long));
    for (const row of rows) check(row.inside && row.width <= row.panel, `${row.name}: ${JSON.stringify(row)}`);
    await shot(page, "files-long-name");
    await close(page);
  });
}
