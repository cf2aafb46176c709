// axe-core over every main screen and dialog of the page, against the fake core: no critical or serious
// violation, and none of the named rules that screen readers stumble over (duplicate banners, a page
// without a top-level heading, names that differ from the visible text).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { installAgentCore } from "./agents.mjs";
import { installSyncCore } from "./sync.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// Rules held to whatever their impact; label-content-name-mismatch is off in axe's default set.
const NAMED = ["page-has-heading-one", "landmark-no-duplicate-banner", "landmark-unique", "label-content-name-mismatch", "aria-required-children"];

export function register({ test, check, close, open, hostsSnapshot, unlockedVault }) {
  // The violations axe finds on the page as it stands, one line each with the offending elements.
  async function violations(page) {
    await page.evaluate(axeSource);
    const found = await page.evaluate(async (named) => {
      const result = await window.axe.run(document, {
        rules: { "label-content-name-mismatch": { enabled: true } },
        resultTypes: ["violations"],
      });
      return result.violations
        .filter((v) => v.impact === "critical" || v.impact === "serious" || named.includes(v.id))
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    }, NAMED);
    return found;
  }
  async function clean(page, where) {
    const found = await violations(page);
    check(found.length === 0, `${where}:\n${found.join("\n")}`);
  }

  const sidebar = (page) => page.getByRole("complementary", { name: "Connections sidebar" });
  async function tool(page, label) {
    await page.getByRole("button", { name: "Show hosts" }).click();
    const button = sidebar(page).getByRole("button", { name: label });
    if (!(await button.isVisible())) await sidebar(page).getByText("Tools & integrations").click();
    await button.click();
  }
  const connected = (id, hostId, label) => ({
    id, hostId, label, address: "10.20.0.14", username: "ci", port: 22, status: "connected", error: null, prompt: null,
  });

  test("axe: the gateway, creating and unlocking, and the recovery key dialog", async () => {
    const page = await open({ shell: { vaultExists: false, locked: true, snapshot: null } });
    await page.locator("#gateway-heading").waitFor();
    await clean(page, "create");
    await page.getByLabel("Vault passphrase (required)", { exact: true }).fill("correct horse battery staple");
    await page.getByLabel("Repeat passphrase (required)", { exact: true }).fill("correct horse battery staple");
    await page.getByRole("button", { name: "Create encrypted vault" }).click();
    await page.getByRole("dialog", { name: "Keep your recovery key safe" }).waitFor();
    await clean(page, "recovery key dialog");
    await close(page);
    const locked = await open({ shell: { vaultExists: true, locked: true, snapshot: hostsSnapshot } });
    await locked.getByRole("heading", { name: "Welcome back" }).waitFor();
    await clean(locked, "unlock");
    await close(locked);
  });

  test("axe: the main layout, its rail collapsed with Tools & integrations closed, then expanded", async () => {
    const page = await open({ shell: unlockedVault });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await clean(page, "empty workspace, rail");
    await page.getByRole("button", { name: "Show hosts" }).click();
    await sidebar(page).getByText("Tools & integrations").click();
    await sidebar(page).getByRole("button", { name: "Your AI" }).waitFor();
    await clean(page, "sidebar expanded");
    await close(page);
  });

  test("axe: the workspace with tabs, its terminal, the tunnels panel and the server key review", async () => {
    const review = {
      ...connected("s3", "h3", "Postgres primary"), status: "hostKey",
      prompt: { algorithm: "ssh-ed25519", fingerprint: "SHA256:newnewnewnewnewnewnewnewnewnewnewnewnewnew", previous: [] },
    };
    const sessions = [connected("s1", "h1", "Build runner"), connected("s2", "h1", "Build runner")];
    const page = await open({ shell: { ...unlockedVault, sessions } });
    await page.getByRole("tab").nth(1).waitFor();
    await page.locator(".xterm").first().waitFor();
    await clean(page, "two tabs with the files panel");
    await page.getByRole("button", { name: "Tunnels", exact: true }).click();
    await page.getByText("No tunnels for this connection.").waitFor();
    await clean(page, "tunnels panel");
    await page.evaluate((row) => window.__tolvaneTest.state.sessions.push(row), review);
    await page.getByRole("dialog", { name: "Verify this server" }).waitFor();
    await clean(page, "server key review");
    await close(page);
  });

  for (const [label, name] of [
    ["Add host", "New host"],
    ["New group", "New group"],
    ["Quick connect", "Quick connect"],
    ["Workspace settings", "Workspace settings"],
  ]) {
    test(`axe: the dialog "${name}"`, async () => {
      const page = await open({ shell: unlockedVault });
      await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
      await page.getByRole("button", { name: "Show hosts" }).click();
      await sidebar(page).getByRole("button", { name: label, exact: true }).click();
      await page.getByRole("dialog", { name }).waitFor();
      await page.waitForTimeout(200);
      await clean(page, name);
      // A select's name is its label alone; its hint is its description.
      if (name === "Workspace settings") {
        const dialog = page.getByRole("dialog", { name });
        for (const label of ["Appearance", "Auto-lock after inactivity"])
          check((await dialog.getByRole("combobox", { name: label, exact: true }).count()) === 1, `the select "${label}" takes more than its label`);
      }
      await close(page);
    });
  }

  test("axe: Commands & notes and Move your host library", async () => {
    const page = await open({ shell: unlockedVault });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.getByRole("button", { name: "Show hosts" }).click();
    await sidebar(page).getByRole("button", { name: /^Commands & notes/ }).click();
    await page.getByRole("dialog", { name: "Commands & notes" }).waitFor();
    await clean(page, "Commands & notes");
    await close(page);
    const other = await open({ shell: unlockedVault });
    await other.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await tool(other, "Import / export hosts");
    await other.getByRole("dialog", { name: "Move your host library" }).waitFor();
    await clean(other, "Move your host library");
    await close(other);
  });

  test("axe: Your AI, with an answer, and Agent access with requests", async () => {
    const settings = { configured: true, provider: "anthropic", baseUrl: "https://api.anthropic.com/v1", model: "claude", hasKey: true };
    const job = {
      id: "j1", hostId: "h1", hostLabel: "Build runner", address: "10.20.0.14", action: { kind: "execute", command: "df -h /var" },
      state: "pending", createdAt: 1765000000, result: null, sessionId: null, error: "", historical: false, origin: "agent",
    };
    const page = await open({ shell: unlockedVault });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.evaluate(installAgentCore, { settings, answer: "The disk is full of logs.", jobs: [job] });
    await tool(page, "Your AI");
    const ai = page.getByRole("dialog", { name: "Your AI" });
    await ai.getByLabel("Your question").fill("Why is the disk full?");
    await ai.getByRole("button", { name: "Send to anthropic" }).click();
    await ai.getByText("The disk is full of logs.").waitFor();
    await clean(page, "Your AI");
    await ai.getByRole("button", { name: "Close dialog" }).click();
    await ai.waitFor({ state: "detached" });
    await sidebar(page).getByRole("button", { name: "Agent access" }).click();
    await page.getByRole("dialog", { name: "Agent access" }).getByText("1 request needs your approval").waitFor();
    await clean(page, "Agent access");
    await close(page);
  });

  test("axe: Your sync service", async () => {
    const page = await open({ shell: unlockedVault });
    await page.getByRole("heading", { name: "Ready to connect" }).waitFor();
    await page.evaluate(installSyncCore, {});
    await tool(page, "Your sync service");
    await page.getByRole("dialog", { name: "Your sync service" }).getByText("Opening sync settings…").waitFor({ state: "detached" });
    await clean(page, "Your sync service");
    await close(page);
  });

  test("axe: the one-time credential prompt and naming a tab", async () => {
    const page = await open({ shell: { ...unlockedVault, sessions: [connected("s1", "h1", "Build runner")] } });
    await page.getByRole("tab").first().waitFor();
    await page.locator(".session-toolbar details summary").click();
    await page.getByRole("button", { name: "Name tab" }).click();
    await page.getByRole("dialog", { name: "Name this tab" }).waitFor();
    await clean(page, "Name this tab");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Name this tab" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Show hosts" }).click();
    await sidebar(page).getByRole("button", { name: /^Mail relay/ }).click();
    await page.getByRole("dialog", { name: "Connect to Mail relay" }).waitFor();
    await clean(page, "Connect to Mail relay");
    await close(page);
  });

  test("axe: saving and opening a workspace layout", async () => {
    const sessions = [connected("s1", "h1", "Build runner")];
    const layout = { id: "l1", label: "Morning", tabs: [{ hostId: "h1", title: "Build runner" }], activeTab: 0, panes: null, tree: null, orientation: "columns", ratio: 50 };
    const page = await open({ shell: { ...unlockedVault, sessions, snapshot: { ...hostsSnapshot, layouts: [layout] } } });
    await page.getByRole("tab").first().waitFor();
    const options = page.locator('summary[aria-label="Workspace options"]');
    await options.click();
    await page.getByRole("button", { name: "Save layout" }).click();
    await page.getByRole("dialog", { name: "Save workspace layout" }).waitFor();
    await clean(page, "Save workspace layout");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Save workspace layout" }).waitFor({ state: "detached" });
    if (!(await page.getByRole("button", { name: "Workspaces (1)" }).isVisible())) await options.click();
    await page.getByRole("button", { name: "Workspaces (1)" }).click();
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await page.getByRole("dialog", { name: "Open Morning" }).waitFor();
    await clean(page, "Open Morning");
    await close(page);
  });
}
