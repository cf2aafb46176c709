// Screen tests of the documents the shell serves with their first screen (startup/*.html): the gateway or
// the loading screen is there before the main module runs, and the main module, held back here until the
// test lets it through, takes it over without losing what the user typed, focused or pressed.
const PASSPHRASE = "correct horse battery staple";

export function register({ test, check, calls, callArgs, shot, close, open, hostsSnapshot }) {
  // Opens `path` with the main module held until the returned `release()`.
  async function openHeld(shell, path, appearance = "light") {
    let release;
    const released = new Promise((done) => (release = done));
    let asked = false;
    const page = await open({
      shell,
      appearance,
      path,
      before: (page) =>
        page.route(/\/assets\/main-[^/]*\.js$/, async (route) => {
          asked = true;
          await released;
          await route.continue();
        }),
    });
    return { page, release, asked: () => asked };
  }
  // Whether React has taken over the element (its props are on the node once hydrated).
  const live = (locator) => locator.evaluate((node) => Object.keys(node).some((key) => key.startsWith("__reactProps")));
  const passphrase = (page) => page.getByLabel("Vault passphrase (required)", { exact: true });
  const repeat = (page) => page.getByLabel("Repeat passphrase (required)", { exact: true });

  const documents = [
    { name: "welcome", path: "/startup/welcome.html", shell: { vaultExists: true, locked: true, snapshot: hostsSnapshot }, title: "Welcome back", appearance: "dark" },
    { name: "create", path: "/startup/create.html", shell: { vaultExists: false, locked: true, snapshot: null }, title: "Create your private workspace", appearance: "light" },
  ];

  for (const doc of documents) {
    test(`startup: the ${doc.name} document shows the gateway before the main module, which keeps the typing and focus`, async () => {
      const { page, release, asked } = await openHeld(doc.shell, doc.path, doc.appearance);
      const heading = page.locator("#gateway-heading");
      await heading.waitFor();
      check((await heading.textContent()) === doc.title, "heading");
      // The stored appearance is on the document before anything of React ran.
      check((await page.evaluate(() => document.documentElement.dataset.tvTheme)) === doc.appearance, "theme");
      check(await passphrase(page).evaluate((input) => input === document.activeElement), "the field is not focused");
      check(!(await live(heading)), "the gateway was live before the main module arrived");
      await shot(page, `startup-document-${doc.name}-${doc.appearance}`);

      await page.keyboard.type(PASSPHRASE);
      if (doc.name === "create") {
        await page.keyboard.press("Tab");
        await page.keyboard.type(PASSPHRASE);
      }
      await page.evaluate(() => (document.getElementById("gateway-heading").__fromDocument = true));
      await page.waitForFunction(() => document.readyState === "complete");
      await page.waitForTimeout(100);
      check(asked(), "the main module was not asked for after the first frame");
      release();
      await page.waitForFunction(() =>
        Object.keys(document.getElementById("gateway-heading")).some((key) => key.startsWith("__reactProps")),
      );
      // The same elements, with the typed text and the focus where the user left them.
      check(await heading.evaluate((node) => node.__fromDocument === true), "the gateway was rendered anew");
      check((await passphrase(page).inputValue()) === PASSPHRASE, "typing lost");
      const focused = doc.name === "create" ? repeat(page) : passphrase(page);
      if (doc.name === "create") check((await repeat(page).inputValue()) === PASSPHRASE, "repeat lost");
      await page.waitForTimeout(100);
      check(await focused.evaluate((input) => input === document.activeElement), "focus moved");
      check((await calls(page)).length === 0, `calls before any action: ${await calls(page)}`);

      await page.keyboard.press("Enter");
      if (doc.name === "create") {
        await page.getByRole("dialog", { name: "Keep your recovery key safe" }).waitFor();
        check((await callArgs(page, "vault_create"))[0].password === PASSPHRASE, "create args");
      } else {
        await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
        check((await callArgs(page, "vault_unlock"))[0].secret === PASSPHRASE, "unlock args");
      }
      // The document came with the facts: the page did not ask for them again.
      check(!(await calls(page)).includes("startup_status"), `calls: ${await calls(page)}`);
      await close(page);
    });
  }

  test("startup: Enter pressed before the main module is live unlocks once it is", async () => {
    const { page, release } = await openHeld(documents[0].shell, documents[0].path);
    await page.locator("#gateway-heading").waitFor();
    await page.keyboard.type(PASSPHRASE);
    await page.keyboard.press("Enter");
    await page.waitForTimeout(100);
    check(new URL(page.url()).pathname === "/startup/welcome.html" && new URL(page.url()).search === "", `navigated to ${page.url()}`);
    release();
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    check((await calls(page))[0] === "vault_unlock", `calls: ${await calls(page)}`);
    check((await callArgs(page, "vault_unlock"))[0].secret === PASSPHRASE, "unlock args");
    await close(page);
  });

  test("startup: a link pressed before the main module is live is followed once it is", async () => {
    const { page, release } = await openHeld(documents[0].shell, documents[0].path);
    await page.locator("#gateway-heading").waitFor();
    await page.getByRole("button", { name: "Forgot passphrase?" }).click();
    release();
    await page.locator("#gateway-heading").getByText("Forgot your passphrase?").waitFor();
    check(await page.evaluate(() => document.activeElement?.id === "gateway-heading"), "focus not on the heading");
    await close(page);
  });

  test("startup: the opening document shows the loading screen, then the workspace", async () => {
    const { page, release } = await openHeld({ vaultExists: true, locked: false, snapshot: hostsSnapshot }, "/startup/opening.html");
    await page.getByText("Opening your workspace…").waitFor();
    release();
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    const order = await calls(page);
    check(order[0] === "vault_snapshot" && !order.includes("startup_status"), `calls: ${order}`);
    await close(page);
  });
}
