// Screen tests of "Commands & notes" and the command preview against the fake core.
const snippet = (over) => ({ id: "", label: "", command: "", tags: [], kind: "command", project: "", environment: "", hostId: null, favorite: false, notes: "", steps: [], ...over });

export function register({ test, check, callArgs, shot, close, open, hostsSnapshot, unlockedVault }) {
  async function openUnlocked(shell, appearance = "light") {
    const page = await open({ shell, appearance });
    await page.getByRole("button", { name: "Show hosts" }).waitFor();
    return page;
  }
  const withItems = (snippets) => ({ ...unlockedVault, snapshot: { ...hostsSnapshot, snippets } });
  const library = (page) => page.getByRole("dialog", { name: "Commands & notes" });
  const itemLabels = (page) => library(page).locator(".library-item__label").allTextContents();
  async function openLibrary(page) {
    // The entry's name carries the item count.
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: /^Commands & notes/ }).click();
    await library(page).waitFor();
    return library(page);
  }

  test("library: an empty library says so; a new command is saved whole and listed", async () => {
    const page = await openUnlocked(withItems([]));
    let dialog = await openLibrary(page);
    await dialog.getByText("Keep useful commands, findings and repeatable steps in your encrypted vault.").waitFor();
    await dialog.getByText("Your library is empty. Save a command, write a note or create a runbook.").waitFor();
    await dialog.getByRole("button", { name: "New item" }).click();
    const editor = page.getByRole("dialog", { name: "New item" });
    const name = editor.getByLabel("Name (required)", { exact: true });
    check(await name.evaluate((input) => input === document.activeElement), "Name is not focused first");
    // Limits are bytes of UTF-8, cut on a whole character.
    await name.fill("é".repeat(70));
    check((await name.inputValue()) === "é".repeat(64), "the name was not cut to 128 bytes");
    await editor.getByLabel("Environment").fill("€".repeat(30));
    check((await editor.getByLabel("Environment").inputValue()) === "€".repeat(21), "the environment was not cut to 64 bytes");
    await name.fill("Service logs");
    await editor.getByLabel("Project").fill("One Platform");
    await editor.getByLabel("Environment").fill("Development");
    await editor.getByLabel("Linked host").selectOption({ label: "Mail relay" });
    const tags = editor.getByLabel("Tags, separated by commas");
    await tags.fill(" logs, ,ops, logs");
    await editor.getByLabel("Command (required)").click();
    check((await tags.inputValue()) === "logs, ops", `tags after leaving: ${await tags.inputValue()}`);
    await editor.getByLabel("Command (required)").fill("show-logs {{container}}");
    await editor.getByText("for a complete, unquoted POSIX shell argument.", { exact: false }).waitFor();
    await shot(page, "library-editor-light");
    await editor.getByRole("button", { name: "Save command" }).click();
    dialog = library(page);
    await dialog.locator(".library-item").first().waitFor();
    const [args] = await callArgs(page, "vault_save_snippet");
    const expected = snippet({ label: "Service logs", command: "show-logs {{container}}", tags: ["logs", "ops"], project: "One Platform", environment: "Development", hostId: "h2" });
    check(JSON.stringify(args.snippet) === JSON.stringify(expected), JSON.stringify(args.snippet));
    await dialog.getByText("Command · One Platform / Development · Mail relay · logs, ops").waitFor();
    await shot(page, "library-list-light");
    await close(page);
  });

  test("library: search, filters, favourites first and the star saves the flipped flag", async () => {
    const items = [
      snippet({ id: "a", label: "zeta disk", command: "df -h", hostId: "h1", tags: ["storage"] }),
      snippet({ id: "b", label: "Alpha findings", kind: "note", notes: "Nginx config lives in /etc/nginx" }),
      snippet({ id: "c", label: "deploy", kind: "runbook", steps: [{ label: "Restart", command: "systemctl restart app", expected: "active" }] }),
      snippet({ id: "d", label: "uptime", command: "uptime", favorite: true, hostId: "gone" }),
    ];
    const page = await openUnlocked(withItems(items), "dark");
    const dialog = await openLibrary(page);
    await shot(page, "library-list-dark");
    check(JSON.stringify(await itemLabels(page)) === '["uptime","Alpha findings","deploy","zeta disk"]', JSON.stringify(await itemLabels(page)));
    await dialog.getByText("Command · Host unavailable").waitFor();
    await dialog.getByText("Expected: active").waitFor();
    const search = dialog.getByLabel("Search names, projects, tags or content…");
    await search.fill("NGINX  /etc");
    check(JSON.stringify(await itemLabels(page)) === '["Alpha findings"]', "search by notes");
    await search.fill("systemctl");
    check(JSON.stringify(await itemLabels(page)) === '["deploy"]', "search by step command");
    await search.fill("nothing-like-this");
    await dialog.getByText("No matching items. Try another search or filter.").waitFor();
    await search.fill("");
    await dialog.getByLabel("Library item type").selectOption("note");
    check(JSON.stringify(await itemLabels(page)) === '["Alpha findings"]', "type filter");
    await dialog.getByLabel("Library item type").selectOption("all");
    await dialog.getByLabel("Filter library by host").selectOption({ label: "Build runner" });
    check(JSON.stringify(await itemLabels(page)) === '["zeta disk"]', "host filter");
    await dialog.getByLabel("Filter library by host").selectOption("");
    await dialog.getByRole("button", { name: "Favourites" }).click();
    check(JSON.stringify(await itemLabels(page)) === '["uptime"]', "favourites toggle");
    await dialog.getByRole("button", { name: "Favourites" }).click();
    await dialog.getByRole("button", { name: "Favourite zeta disk" }).click();
    await dialog.getByRole("button", { name: "Unfavourite zeta disk" }).waitFor();
    const [args] = await callArgs(page, "vault_save_snippet");
    check(JSON.stringify(args.snippet) === JSON.stringify({ ...items[0], favorite: true }), JSON.stringify(args.snippet));
    check(JSON.stringify(await itemLabels(page)) === '["uptime","zeta disk","Alpha findings","deploy"]', JSON.stringify(await itemLabels(page)));
    await close(page);
  });

  // A search field keeps Escape for clearing itself; the dialog's Escape rule holds there too, and an inner
  // dialog's Escape closes that one alone.
  for (const typed of ["", "disk"]) {
    test(`library: Escape in the search field${typed ? " with text" : ""} closes "Commands & notes"`, async () => {
      const page = await openUnlocked(withItems([snippet({ id: "s1", label: "Disk usage", command: "df -h" })]));
      const dialog = await openLibrary(page);
      const search = dialog.getByLabel("Search names, projects, tags or content…");
      check(await search.evaluate((input) => input === document.activeElement), "the search field has focus");
      await search.pressSequentially(typed);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached", timeout: 3000 });
      await close(page);
    });
  }

  test("library: Escape in the remove question closes the question and keeps the library open", async () => {
    const page = await openUnlocked(withItems([snippet({ id: "s1", label: "Disk usage", command: "df -h" })]));
    const dialog = await openLibrary(page);
    await dialog.getByRole("button", { name: "Remove" }).click();
    const confirm = page.getByRole("dialog", { name: "Remove “Disk usage”?" });
    await confirm.waitFor();
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached", timeout: 3000 });
    await page.waitForTimeout(200);
    check(await dialog.isVisible(), "the library closed with the question");
    check(JSON.stringify(await callArgs(page, "vault_delete_snippet")) === "[]", "the item was removed");
    await close(page);
  });

  test("library: editing keeps the type; remove asks first; a refused save shows the sentence and re-reads the vault", async () => {
    const page = await openUnlocked({ ...withItems([snippet({ id: "s1", label: "Disk usage", command: "df -h" })]) });
    let dialog = await openLibrary(page);
    await dialog.getByRole("button", { name: "Remove" }).click();
    let confirm = page.getByRole("dialog", { name: "Remove “Disk usage”?" });
    await confirm.getByText("This removes the item from your encrypted library. Existing vault backups are unchanged.").waitFor();
    await confirm.getByRole("button", { name: "Keep item" }).click();
    dialog = library(page);
    await dialog.getByRole("button", { name: "Disk usage", exact: true }).click();
    const editor = page.getByRole("dialog", { name: "Edit command" });
    check(await editor.getByLabel("Type").isDisabled(), "the type of a saved item can be changed");
    await editor.getByLabel("Name (required)", { exact: true }).fill("Disk usage (human)");
    await editor.getByRole("button", { name: "Save command" }).click();
    await library(page).getByRole("button", { name: "Disk usage (human)", exact: true }).waitFor();
    const [edit] = await callArgs(page, "vault_save_snippet");
    check(edit.snippet.id === "s1" && edit.snippet.command === "df -h", JSON.stringify(edit.snippet));
    await library(page).getByRole("button", { name: "Remove" }).click();
    confirm = page.getByRole("dialog", { name: "Remove “Disk usage (human)”?" });
    await confirm.getByRole("button", { name: "Remove item" }).click();
    await library(page).getByText("Your library is empty.", { exact: false }).waitFor();
    check(JSON.stringify(await callArgs(page, "vault_delete_snippet")) === '[{"id":"s1"}]', "delete arguments");

    // The core refuses: the sentence shows in the editor, its input stays, and a fresh snapshot is fetched.
    await page.evaluate(() => {
      window.__tolvaneTest.calls.length = 0;
    });
    await library(page).getByRole("button", { name: "New item" }).click();
    const next = page.getByRole("dialog", { name: "New item" });
    await next.getByLabel("Type").selectOption("note");
    await next.getByLabel("Name (required)", { exact: true }).fill("Finding");
    await next.getByRole("button", { name: "Save note" }).click();
    await next.getByText("Enter a note.").waitFor();
    check((await callArgs(page, "vault_save_snippet")).length === 0, "an incomplete note was sent");
    await page.evaluate(() => {
      window.__tolvaneTest.state.snapshot.revision += 0;
    });
    await next.getByLabel("Note (required)").fill("Proxy settings live in /etc/environment");
    await page.evaluate(() => {
      // Refuse the next save as the core would.
      const shell = window.__tolvane;
      const invoke = shell.invoke.bind(shell);
      shell.invoke = (cmd, args) => (cmd === "vault_save_snippet" ? (window.__tolvaneTest.calls.push({ cmd, args }), Promise.reject("Invalid library item")) : invoke(cmd, args));
    });
    await next.getByRole("button", { name: "Save note" }).click();
    await next.getByText("Invalid library item").waitFor();
    check((await next.getByLabel("Name (required)", { exact: true }).inputValue()) === "Finding", "the input was lost");
    await page.waitForFunction(() => window.__tolvaneTest.calls.some((c) => c.cmd === "vault_snapshot"));
    await close(page);
  });

  test("library: a runbook keeps 1 to 32 steps and previews one step at a time", async () => {
    const page = await openUnlocked(withItems([]));
    await (await openLibrary(page)).getByRole("button", { name: "New item" }).click();
    const editor = page.getByRole("dialog", { name: "New item" });
    await editor.getByLabel("Name (required)", { exact: true }).fill("Deploy");
    await editor.getByLabel("Tags, separated by commas").fill("release");
    await editor.getByLabel("Type").selectOption("runbook");
    // Changing the type keeps the name and tags.
    check((await editor.getByLabel("Name (required)", { exact: true }).inputValue()) === "Deploy", "the name was dropped");
    check((await editor.getByLabel("Tags, separated by commas").inputValue()) === "release", "the tags were dropped");
    await editor.getByText("Steps are previewed individually. Nothing runs when you open this runbook.").waitFor();
    check(await editor.getByRole("button", { name: "Remove step" }).isDisabled(), "the only step can be removed");
    const add = editor.getByRole("button", { name: "Add step" });
    for (let n = 1; n < 32; n++) await add.click();
    check(await add.isDisabled(), "a 33rd step can be added");
    check((await editor.locator(".library-editor__step").count()) === 32, "not 32 steps");
    for (let n = 31; n >= 2; n--) await editor.getByRole("button", { name: "Remove step" }).nth(n).click();
    check((await editor.locator(".library-editor__step").count()) === 2 && !(await add.isDisabled()), "steps were not removed");
    const steps = editor.locator(".library-editor__step");
    await steps.nth(0).getByLabel("Step name (required)").fill("Pull");
    await steps.nth(0).getByLabel("Step command (required)").fill("git pull");
    await steps.nth(1).getByLabel("Step name (required)").fill("Check");
    await steps.nth(1).getByLabel("Step command (required)").fill("curl -fsS {{url}}");
    await steps.nth(1).getByLabel("Expected result").fill("200 OK");
    await editor.getByRole("button", { name: "Save runbook" }).click();
    const dialog = library(page);
    await dialog.getByRole("button", { name: "Preview step 2" }).click();
    const preview = page.getByRole("dialog", { name: "Preview “Deploy · Check”" });
    await preview.waitFor();
    check((await dialog.count()) === 0, "the library stayed open under the preview");
    await preview.getByLabel("url", { exact: true }).fill("http://127.0.0.1:8080/health");
    check((await preview.locator(".library-preview__text").textContent()) === "curl -fsS 'http://127.0.0.1:8080/health'", "the filled step");
    await close(page);
  });

  test("library preview: variables are filled as quoted arguments, refusals block sending, and without a session it says what to connect", async () => {
    const items = [
      snippet({ id: "p1", label: "Write name", command: "printf '%s\\n' {{name}} '{{literal}}' > /tmp/out.txt" }),
      snippet({ id: "p2", label: "Cat file", command: "cat {{f}}.txt", hostId: "h1" }),
    ];
    const page = await openUnlocked(withItems(items));
    await (await openLibrary(page)).locator('[data-tv-item="p1"]').getByRole("button", { name: "Preview command" }).click();
    let preview = page.getByRole("dialog", { name: "Preview “Write name”" });
    const exact = preview.locator(".library-preview__text");
    check((await preview.getByLabel("Target connection").textContent()) === "No matching connected host", "target list");
    await preview.getByText("Connect a host before sending this command.").waitFor();
    await preview.getByText("Sends to the existing shell. Review the target and full text before sending.", { exact: false }).waitFor();
    // Only the unquoted name is asked for.
    check((await preview.locator(".library-preview__variables input").count()) === 1, "a field for a quoted variable");
    // Nothing typed yet is no error; a field emptied again is.
    check((await preview.locator(".library-preview__refusal").count()) === 0, "a refusal before anything was typed");
    await preview.getByLabel("name", { exact: true }).fill("x");
    await preview.getByLabel("name", { exact: true }).fill("");
    await preview.getByText("Enter a valid value for name.").waitFor();
    await preview.getByLabel("name", { exact: true }).fill("a b'c");
    check((await exact.textContent()) === `printf '%s\\n' 'a b'"'"'c' '{{literal}}' > /tmp/out.txt`, await exact.textContent());
    check((await preview.locator(".library-preview__refusal").count()) === 0, "a refusal stayed");
    const send = preview.getByRole("button", { name: "Send to terminal" });
    check(await send.isDisabled(), "sending without a target");
    check(!(await preview.getByLabel("Press Enter after sending").isChecked()), "Enter starts on");
    await shot(page, "library-preview-light");
    await preview.getByRole("button", { name: "Cancel" }).click();
    await preview.waitFor({ state: "detached" });

    await openLibrary(page);
    await library(page).locator('[data-tv-item="p2"]').getByRole("button", { name: "Preview command" }).click();
    preview = page.getByRole("dialog", { name: "Preview “Cat file”" });
    await preview.getByLabel("f", { exact: true }).fill("notes");
    await preview.getByText("Use {{name}} as a complete, unquoted shell argument.").waitFor();
    await preview.getByText("Connect the linked host before sending this command.").waitFor();
    check((await preview.locator(".library-preview__text").textContent()) === "cat {{f}}.txt", "the refused text is shown as it stands");
    await close(page);
  });

  // Two tabs of one host, and a server on IPv6 whose address holds colons of its own.
  test("library preview: each target is named as its tab is, and an IPv6 address is written in brackets before its port everywhere", async () => {
    const row = (id, hostId, label, address, port) => ({ id, hostId, label, address, username: "ci", port, status: "connected", error: null, prompt: null });
    const snapshot = { ...hostsSnapshot, hosts: hostsSnapshot.hosts.map((h) => (h.id === "h2" ? { ...h, address: "2001:db8::1" } : h)), snippets: [snippet({ id: "p1", label: "Uptime", command: "uptime" })] };
    const page = await openUnlocked({
      ...unlockedVault,
      snapshot,
      sessions: [row("s1", "h1", "Build runner", "10.20.0.14", 22), row("s2", "h1", "Build runner", "10.20.0.14", 22), row("s3", "h2", "Mail relay", "2001:db8::1", 2222)],
    });
    await page.getByRole("tab", { name: "Build runner (2)" }).waitFor();
    await page.getByRole("tab", { name: "Mail relay" }).click();
    await page.locator(".session-toolbar__target").getByText("[2001:db8::1]:2222", { exact: true }).waitFor();
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    check((await sidebar.locator(".host-row__target").allTextContents()).includes("root@[2001:db8::1]:2222"), JSON.stringify(await sidebar.locator(".host-row__target").allTextContents()));
    await (await openLibrary(page)).locator('[data-tv-item="p1"]').getByRole("button", { name: "Preview command" }).click();
    const preview = page.getByRole("dialog", { name: "Preview “Uptime”" });
    const options = await preview.getByLabel("Target connection").locator("option").allTextContents();
    check(
      JSON.stringify(options) === JSON.stringify(["Build runner · 10.20.0.14:22", "Build runner (2) · 10.20.0.14:22", "Mail relay · [2001:db8::1]:2222"]),
      JSON.stringify(options),
    );
    await preview.getByRole("button", { name: "Cancel" }).click();
    // The key review the user compares names the endpoint the same way.
    await page.evaluate(() =>
      window.__tolvaneTest.state.sessions.push({
        id: "s4", hostId: "h2", label: "Mail relay", address: "2001:db8::1", username: "root", port: 2222, status: "hostKey", error: null,
        prompt: { algorithm: "ssh-ed25519", fingerprint: "SHA256:firstfirstfirstfirstfirstfirstfirstfirst1", previous: [] },
      }),
    );
    await page.getByRole("dialog", { name: "Verify this server" }).getByText("[2001:db8::1]:2222", { exact: true }).waitFor();
    await close(page);
  });
}
