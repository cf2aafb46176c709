// Screen tests of "Your sync service" against a scripted sync core, laid over the fake shell once the page
// has started (the screen calls nothing before it opens).
const HEX32 = "0123456789abcdef0123456789abcdef";
const FINGERPRINT = "9c046dc6d69b31bffb4793687567180574a100aa9ed64276625648fc2fe30965";

// Installed in the page: answers the four sync commands from a small model and records the rest as the
// fake shell does. `config.refuse` maps an action kind to the sentence it fails with.
export function installSyncCore(config) {
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const test = window.__tolvaneTest;
  const view = {
    configured: true, server: "https://sync.example.com", accountName: "alice", deviceId: "a".repeat(32),
    vaultId: "b".repeat(32), rootPublicKey: "c".repeat(64), signedIn: false, stage: "Sign in", paused: false,
    automatic: false, keyEpoch: 1, revision: 3, enrollmentFingerprint: null, conflicts: [], ...config.view,
  };
  const model = { view, pending: clone(config.pending ?? []), snapshotRevision: config.snapshotRevision ?? 7 };
  test.sync = model;
  const snapshot = () => ({ ...clone(test.state.snapshot), revision: model.snapshotRevision });
  const stages = { password: "Enter authenticator code", mfa: "Signed in", enroll: "Ready to sync", sync: "Synchronized" };
  const actions = {
    password: () => Object.assign(model.view, { stage: stages.password }),
    mfa: () => Object.assign(model.view, { stage: stages.mfa, signedIn: true }),
    pause: ({ paused }) => Object.assign(model.view, { paused, stage: paused ? "Paused" : "Ready to sync" }),
    logout: () => Object.assign(model.view, { signedIn: false, stage: "Sign in" }),
    automatic: ({ enabled }) => Object.assign(model.view, { automatic: enabled }),
    sync: () => Object.assign(model.view, { stage: stages.sync }),
    approve: ({ enrollment_json }) => {
      model.pending = model.pending.filter((request) => JSON.stringify(request) !== enrollment_json);
    },
    resolve: ({ index }) => {
      model.view.conflicts.splice(index, 1);
      if (model.view.conflicts.length === 0) model.view.stage = "Resolved; sync to publish";
    },
  };
  const body = (cmd, args) => {
    if (cmd === "sync_status") return clone(model.view);
    if (cmd === "sync_pending") return clone(model.pending);
    if (cmd === "sync_action") {
      const action = args.action;
      // Work the core saved before the failing step shows after the refresh.
      if (config.refuse?.[action.kind]) {
        if (config.savedBeforeRefusal) Object.assign(model.view, config.savedBeforeRefusal);
        throw config.refuse[action.kind];
      }
      actions[action.kind]?.(action);
      model.snapshotRevision += 1;
      return [clone(model.view), snapshot()];
    }
    if (cmd === "vault_snapshot") return snapshot();
    return undefined;
  };
  const original = window.__tolvane.invoke.bind(window.__tolvane);
  window.__tolvane.invoke = (cmd, args) => {
    if (!["sync_status", "sync_pending", "sync_action", "vault_snapshot"].includes(cmd)) return original(cmd, args);
    test.calls.push({ cmd, args: clone(args ?? {}) });
    return new Promise((resolve, reject) =>
      setTimeout(() => {
        try {
          resolve(body(cmd, args ?? {}));
        } catch (sentence) {
          reject(sentence);
        }
      }, config.latencyMs ?? 20),
    );
  };
}

export function register({ test, check, callArgs, shot, close, open, unlockedVault }) {
  const dialog = (page) => page.getByRole("dialog", { name: "Your sync service" });
  async function openSync(config = {}, appearance = "light") {
    const page = await open({ shell: unlockedVault, appearance });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.evaluate(installSyncCore, config);
    await page.getByRole("button", { name: "Show hosts" }).click();
    await sidebar.getByText("Tools & integrations").click();
    await sidebar.getByRole("button", { name: "Your sync service" }).click();
    await dialog(page).getByText("Your server stores encrypted data.", { exact: false }).waitFor();
    await dialog(page).getByText("Opening sync settings…").waitFor({ state: "detached" });
    return page;
  }
  const actions = async (page) => (await callArgs(page, "sync_action")).map((args) => args.action);
  const idle = (page) => dialog(page).getByText("Working…").waitFor({ state: "detached" });

  test("sync: a refused code clears the typed password and code, shows the sentence and what the core saved", async () => {
    const page = await openSync({
      refuse: { mfa: "Sync service: INVALID_SECOND_FACTOR (401)" },
      savedBeforeRefusal: { stage: "Enter authenticator code" },
    });
    const sync = dialog(page);
    await sync.getByLabel("Service password").fill("a service password");
    await sync.getByLabel("Verification code").fill("123456");
    await sync.getByRole("button", { name: "Verify" }).click();
    await sync.getByText("Sync service: INVALID_SECOND_FACTOR (401)").waitFor();
    await idle(page);
    check((await sync.getByLabel("Service password").inputValue()) === "", "password kept after a failure");
    check((await sync.getByLabel("Verification code").inputValue()) === "", "code kept after a failure");
    await sync.locator(".sync-stage", { hasText: "Enter authenticator code" }).waitFor();
    const order = (await page.evaluate(() => window.__tolvaneTest.calls.map((c) => c.cmd))).filter((c) => c.startsWith("sync_") || c === "vault_snapshot");
    check(order.slice(-3).sort().join() === "sync_action,sync_status,vault_snapshot".split(",").sort().join(), `refresh after failure: ${order}`);
    check((await actions(page))[0].proof === "123456" && (await actions(page))[0].method === "TOTP", "verification sent");
    await close(page);
  });

  test("sync: a too short service password never reaches the core", async () => {
    const page = await openSync();
    const sync = dialog(page);
    await sync.getByLabel("Service password").fill("short");
    await sync.getByRole("button", { name: "Continue sign-in / reauthenticate" }).click();
    await page.waitForTimeout(200);
    check((await actions(page)).length === 0, "a 5-character password was sent");
    await close(page);
  });

  test("sync: Sync now is disabled while paused, and Pause sync works while signed out", async () => {
    const page = await openSync({ view: { signedIn: false, paused: false } });
    const sync = dialog(page);
    check(await sync.getByRole("button", { name: "Sync now" }).isDisabled(), "Sync now while signed out");
    check(await sync.getByRole("button", { name: "Sign out of service" }).isDisabled(), "sign out while signed out");
    await sync.getByRole("button", { name: "Pause sync" }).click();
    await sync.getByRole("button", { name: "Resume sync" }).waitFor();
    await page.evaluate(() => Object.assign(window.__tolvaneTest.sync.view, { signedIn: true }));
    await page.evaluate(() => window.__tolvaneTest.emit("sync-updated"));
    await sync.getByRole("button", { name: "Sign out of service" }).and(page.locator(":enabled")).waitFor();
    check(await sync.getByRole("button", { name: "Sync now" }).isDisabled(), "Sync now while paused");
    check(await sync.getByRole("button", { name: "Rotate sync encryption key", includeHidden: true }).isDisabled(), "rotation while paused");
    await sync.getByRole("button", { name: "Resume sync" }).click();
    await sync.getByRole("button", { name: "Sync now" }).and(page.locator(":enabled")).waitFor();
    check(JSON.stringify(await actions(page)) === JSON.stringify([{ kind: "pause", paused: true }, { kind: "pause", paused: false }]), JSON.stringify(await actions(page)));
    await close(page);
  });

  test("sync: approving one of two requests removes exactly that one", async () => {
    const pending = [
      { requestId: "1".repeat(32), accountId: "x", vaultId: "b".repeat(32), deviceId: "d".repeat(32), signingPublicKey: "e".repeat(64), exchangePublicKey: "f".repeat(64), expiresAt: 1900000000 },
      { requestId: "2".repeat(32), accountId: "x", vaultId: "b".repeat(32), deviceId: HEX32, signingPublicKey: "e".repeat(64), exchangePublicKey: "f".repeat(64), expiresAt: 1900000600 },
    ];
    const page = await openSync({ view: { signedIn: true, stage: "Ready to sync" }, pending });
    const sync = dialog(page);
    await sync.getByText("Pair another device").click();
    await sync.getByRole("button", { name: "Load approval requests" }).click();
    const second = sync.locator(".sync-request", { hasText: `Device ${HEX32}` });
    await second.waitFor();
    check((await sync.locator(".sync-request").count()) === 2, "both requests listed");
    await second.getByLabel("Fingerprint shown on that device").fill(FINGERPRINT);
    await shot(page, "sync-approval-requests");
    await second.getByRole("button", { name: "Approve compared device" }).click();
    await second.waitFor({ state: "detached" });
    await idle(page);
    check((await sync.locator(".sync-request").count()) === 1, "the other request went too");
    await sync.getByText(`Device ${"d".repeat(32)}`).waitFor();
    const [approve] = await actions(page);
    check(approve.kind === "approve" && approve.compared_digest === FINGERPRINT && approve.enrollment_json === JSON.stringify(pending[1]), JSON.stringify(approve));
    await close(page);
  });

  for (const appearance of ["light", "dark"]) {
    test(`sync: a conflict choice sends the revision of the snapshot last seen (${appearance})`, async () => {
      const conflicts = [
        { collection: "hosts", id: "h2", fields: ["label", "port"], deletion: false, label: "Mail relay", localSummary: "label: Mail relay; port: 2222", remoteSummary: "label: Mail; port: 22" },
        { collection: "snippets", id: "s1", fields: [], deletion: true, label: "Disk usage", localSummary: "label: Disk usage", remoteSummary: "" },
      ];
      const page = await openSync({ view: { signedIn: true, stage: "Conflict needs review", conflicts }, snapshotRevision: 7 }, appearance);
      const sync = dialog(page);
      const section = sync.getByRole("region", { name: "Sync conflicts" });
      await section.getByText("hosts: Mail relay").waitFor();
      await section.getByText("label, port").waitFor();
      await section.getByText("Deletion conflicts with an edit").waitFor();
      await section.getByText("Record kept").waitFor();
      await section.scrollIntoViewIfNeeded();
      await shot(page, `sync-conflicts-${appearance}`);
      // The page holds revision 7; the first choice's reply carries 8, which the second choice names.
      await section.getByRole("button", { name: "Keep remote changes" }).first().click();
      await section.getByText("hosts: Mail relay").waitFor({ state: "detached" });
      await idle(page);
      await section.getByRole("button", { name: "Keep this device’s changes" }).click();
      await sync.locator(".sync-stage", { hasText: "Resolved; sync to publish" }).waitFor();
      check((await sync.getByRole("region", { name: "Sync conflicts" }).count()) === 0, "the section outlived the conflicts");
      const sent = await actions(page);
      check(JSON.stringify(sent) === JSON.stringify([
        { kind: "resolve", index: 0, remote: true, expected_revision: 7 },
        { kind: "resolve", index: 0, remote: false, expected_revision: 8 },
      ]), JSON.stringify(sent));
      await close(page);
    });
  }

  test("sync: the screen follows sync-updated while open and stops when closed", async () => {
    const page = await openSync({ view: { signedIn: true, stage: "Ready to sync" } });
    const sync = dialog(page);
    const statusCalls = async () => (await callArgs(page, "sync_status")).length;
    const before = await statusCalls();
    await page.evaluate(() => Object.assign(window.__tolvaneTest.sync.view, { stage: "Synchronized", revision: 4 }));
    await page.evaluate(() => window.__tolvaneTest.emit("sync-updated"));
    await sync.getByText("Saved revision 4 · Encryption key 1 · alice").waitFor();
    await sync.locator(".sync-stage", { hasText: "Synchronized" }).waitFor();
    await sync.getByRole("button", { name: "Done" }).click();
    await sync.waitFor({ state: "detached" });
    const closed = await statusCalls();
    check(closed === before + 1, `status calls ${before} → ${closed}`);
    await page.evaluate(() => window.__tolvaneTest.emit("sync-updated"));
    await page.waitForTimeout(200);
    check((await statusCalls()) === closed, "a closed screen still reads the status");
    await close(page);
  });

  test("sync: an address error goes as soon as the address is changed", async () => {
    const page = await openSync({ view: { configured: false, stage: "Local only", paused: true, server: "", accountName: "" } });
    await page.evaluate(() => {
      const invoke = window.__tolvane.invoke;
      window.__tolvane.invoke = (cmd, args) =>
        cmd === "sync_configure" && !/^https:\/\/[^/@]+$/.test(args.configuration.server)
          ? Promise.reject("Use an HTTPS service origin without a path or credentials")
          : invoke(cmd, args);
    });
    const sync = dialog(page);
    await sync.getByLabel("Service address").fill("https://sync.example.com/v1");
    await sync.getByLabel("Service account").fill("alice");
    await sync.getByRole("button", { name: "Save service" }).click();
    const error = sync.getByText("Use an HTTPS service origin without a path or credentials");
    await error.waitFor();
    await shot(page, "sync-address-error");
    await sync.getByLabel("Service address").fill("https://sync.example.com");
    check((await error.count()) === 0, "the error outlived the address it was about");
    await shot(page, "sync-address-corrected");
    await close(page);
  });

  test("sync: a new service is configured with the joining values only when joining", async () => {
    const page = await openSync({ view: { configured: false, stage: "Local only", paused: true, server: "", accountName: "" } });
    await page.evaluate(() => {
      const invoke = window.__tolvane.invoke;
      window.__tolvane.invoke = (cmd, args) => {
        if (cmd !== "sync_configure") return invoke(cmd, args);
        // As the core: only the user's click or key press names a sync service.
        if (!navigator.userActivation.isActive) return Promise.reject("Setting the sync service's address needs a click or key press in the app");
        window.__tolvaneTest.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        Object.assign(window.__tolvaneTest.sync.view, { configured: true, stage: "Sign in", server: args.configuration.server, accountName: args.configuration.accountName, revision: 0 });
        return Promise.resolve(JSON.parse(JSON.stringify(window.__tolvaneTest.sync.view)));
      };
    });
    const sync = dialog(page);
    await sync.getByLabel("Service address").fill("https://sync.example.com");
    await sync.getByLabel("Service account").fill("alice");
    await sync.getByLabel("Join an existing vault").check();
    await sync.getByLabel("Vault ID from your trusted device").fill(HEX32.toUpperCase());
    await sync.getByLabel("Authorization key from your trusted device").fill("c".repeat(64));
    await shot(page, "sync-join-form");
    await sync.getByRole("button", { name: "Save service" }).click();
    await page.waitForTimeout(200);
    check((await callArgs(page, "sync_configure")).length === 0, "an upper-case vault id was sent");
    await sync.getByLabel("Join an existing vault").uncheck();
    await sync.getByRole("button", { name: "Save service" }).click();
    await sync.getByText("Saved revision 0 · Encryption key 1 · alice").waitFor();
    const [configure] = await callArgs(page, "sync_configure");
    check(JSON.stringify(configure) === JSON.stringify({ configuration: { server: "https://sync.example.com", caPem: "", accountName: "alice", vaultId: null, rootPublicKey: null } }), JSON.stringify(configure));
    await close(page);
  });
}
