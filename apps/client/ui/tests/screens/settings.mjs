// Screen tests of "Workspace settings" and its update section against the fake core.
export function register({ test, check, callArgs, shot, close, open, unlockedVault }) {
  const dialog = (page) => page.getByRole("dialog", { name: "Workspace settings" });
  async function openSettings(shell, appearance = "light") {
    const page = await open({ shell, appearance });
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: "Workspace settings" }).click();
    await dialog(page).getByLabel("Auto-lock after inactivity").waitFor();
    return page;
  }
  const calledWith = (page, name) => page.evaluate((n) => window.__tolvaneTest.calls.filter((c) => c.cmd === n).length, name);

  for (const appearance of ["light", "dark"]) {
    test(`settings: choosing Never saves null and shows the never-locks notice (${appearance})`, async () => {
      const page = await openSettings(unlockedVault, appearance);
      const settings = dialog(page);
      await settings.getByText("This build has no active update channel. Mobile apps receive updates through their store.").waitFor();
      await settings.getByText("Version 0.1.0 · stable").waitFor();
      check((await settings.getByRole("button", { name: "Check for updates" }).count()) === 0, "check offered without a channel");
      check(await settings.getByText("Established connections and tunnels stay active while locked.", { exact: false }).isVisible(), "stay-connected notice");
      await settings.getByLabel("Auto-lock after inactivity").selectOption({ label: "Never" });
      await settings.getByText("Your workspace stays unlocked until you lock it or close the app.").waitFor();
      await settings.getByRole("button", { name: "Save settings" }).click();
      await settings.getByText("Settings saved.", { exact: true }).waitFor();
      const saved = await callArgs(page, "workspace_save_preferences");
      check(saved.length === 1 && saved[0].preferences.autoLockMinutes === null && saved[0].preferences.disconnectOnLock === false, JSON.stringify(saved));
      await shot(page, `settings-saved-${appearance}`);
      // The sentence stays only until the next change.
      await settings.getByLabel("Disconnect SSH sessions and tunnels when locked").check();
      check((await settings.getByText("Settings saved.", { exact: true }).count()) === 0, "saved sentence outlived a change");
      check((await settings.getByText("Established connections and tunnels stay active while locked.", { exact: false }).count()) === 0, "stay-connected notice while disconnecting");
      check((await calledWith(page, "app_release_info")) === 1, "release information asked more than once");
      await close(page);
    });
  }

  test("settings: appearance applies at once and is kept for the next start", async () => {
    const page = await openSettings(unlockedVault);
    await dialog(page).getByLabel("Appearance").selectOption({ label: "Dark" });
    check((await page.evaluate(() => document.documentElement.dataset.tvTheme)) === "dark", "theme not applied");
    check((await page.evaluate(() => localStorage.getItem("tolvane-ssh.appearance"))) === "dark", "choice not stored");
    check((await calledWith(page, "workspace_save_preferences")) === 0, "appearance went to the core");
    await close(page);
  });

  // Nothing chosen yet: the page follows the desktop's colour scheme from its first paint, and as it changes.
  test("settings: with no appearance chosen the page follows the desktop's colour scheme", async () => {
    const page = await open({
      shell: unlockedVault,
      appearance: null,
      before: (p) => p.emulateMedia({ colorScheme: "dark" }),
    });
    await page.getByRole("button", { name: "Show hosts" }).waitFor();
    const theme = () => page.evaluate(() => document.documentElement.dataset.tvTheme);
    check((await theme()) === "dark", "a dark desktop got the light page");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.tvTheme === "light");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.tvTheme === "dark");
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: "Workspace settings" }).click();
    check((await dialog(page).getByLabel("Appearance").inputValue()) === "system", "the choice shown is not the desktop's");
    check((await page.evaluate(() => localStorage.getItem("tolvane-ssh.appearance"))) === null, "a choice was stored");
    await close(page);
  });

  test("settings: a refused save keeps the choices and shows the core's sentence", async () => {
    const page = await openSettings({ ...unlockedVault, preferencesRefusal: "Permission denied (os error 13)" });
    const settings = dialog(page);
    await settings.getByLabel("Auto-lock after inactivity").selectOption({ label: "60 minutes" });
    await settings.getByRole("button", { name: "Save settings" }).click();
    await settings.getByText("Permission denied (os error 13)").waitFor();
    check((await settings.getByText("Settings saved.", { exact: true }).count()) === 0, "failure reported as saved");
    check((await settings.getByLabel("Auto-lock after inactivity").inputValue()) === "60", "choice lost");
    await close(page);
  });

  test("settings: with a channel an update is found and installs only after the check, in order", async () => {
    const release = { version: "0.1.0", channel: "stable", updatesEnabled: true, websiteUrl: "https://tolvane.example/", feedbackUrl: null };
    const page = await openSettings({ ...unlockedVault, release, update: { version: "0.2.0", notes: "" } });
    const settings = dialog(page);
    check((await settings.getByText("This build has no active update channel.", { exact: false }).count()) === 0, "no-channel sentence with a channel");
    check(await settings.getByRole("button", { name: "Website" }).isVisible(), "website link");
    check((await settings.getByRole("button", { name: "Report an issue" }).count()) === 0, "feedback link without a URL");
    await settings.getByRole("button", { name: "Check for updates" }).click();
    await settings.getByText("Version 0.2.0 is available.").waitFor();
    await settings.getByText("No release notes were provided.").waitFor();
    const install = settings.getByRole("button", { name: "Install update and restart" });
    check(await install.isDisabled(), "install offered before the check");
    await settings.getByLabel("Save local editor drafts, end SSH sessions and tunnels, and restart to update.", { exact: false }).check();
    await shot(page, "settings-update-available");
    await install.click();
    await settings.getByText("Downloading and verifying the update. Keep the app open…").waitFor();
    await page.waitForFunction(() => window.__tolvaneTest.calls.some((c) => c.cmd === "app_install_update"));
    const order = await page.evaluate(() => window.__tolvaneTest.calls.map((c) => c.cmd).filter((c) => c.startsWith("app_") && c.endsWith("_update")));
    check(JSON.stringify(order) === JSON.stringify(["app_check_update", "app_download_update", "app_install_update"]), JSON.stringify(order));
    await close(page);
  });

  test("settings: a failed download clears the status and shows the sentence", async () => {
    const release = { version: "0.1.0", channel: "stable", updatesEnabled: true, websiteUrl: null, feedbackUrl: null };
    const page = await openSettings({ ...unlockedVault, release, update: { version: "0.2.0", notes: "Fixes." }, downloadRefusal: "Update signature is invalid" });
    const settings = dialog(page);
    await settings.getByRole("button", { name: "Check for updates" }).click();
    await settings.getByText("Fixes.").waitFor();
    await settings.getByLabel("Save local editor drafts, end SSH sessions and tunnels, and restart to update.", { exact: false }).check();
    await settings.getByRole("button", { name: "Install update and restart" }).click();
    await settings.getByText("Update signature is invalid", { exact: true }).waitFor();
    check((await settings.getByText("Downloading and verifying the update.", { exact: false }).count()) === 0, "status kept after failure");
    check((await callArgs(page, "app_install_update")).length === 0, "installed after a failed download");
    await close(page);
  });
}
