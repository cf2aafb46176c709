// Screen tests of "Your AI" and "Agent access" against a scripted AI and agent core, laid over the fake
// shell once the page has started.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// Names a hostile server, import or sync can send, with the form they are shown in.
const { cases: hostile } = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../hostile-names.json"), "utf8"));

// Installed in the page: answers the ai_* and agent_* commands from a small model. `config.answer` is what
// ai_ask replies; with `config.holdAsk` the ask waits until ai_cancel ends it.
export function installAgentCore(config) {
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const test = window.__tolvaneTest;
  const model = {
    settings: { configured: false, provider: "openai", baseUrl: "", model: "", hasKey: false, ...config.settings },
    status: {
      revision: 1, enabled: false, endpoint: "", config: { hostIds: [], readFiles: false, readLibrary: false },
      jobs: clone(config.jobs ?? []),
    },
    heldAsk: null,
  };
  test.agents = model;
  const bodies = {
    ai_settings: () => clone(model.settings),
    ai_configure: ({ config: input }, activated) => {
      // As the core: only the user's click or key press gives the provider a new address.
      if (!activated && (!model.settings.configured || model.settings.baseUrl !== input.baseUrl))
        throw "Changing the AI provider's address needs a click or key press in the app";
      model.settings = { configured: true, provider: input.provider, baseUrl: input.baseUrl, model: input.model, hasKey: input.apiKey !== null };
      return clone(model.settings);
    },
    ai_clear: () => {
      model.settings = { configured: false, provider: "openai", baseUrl: "", model: "", hasKey: false };
      return null;
    },
    ai_ask: () =>
      config.holdAsk
        ? new Promise((_resolve, reject) => (model.heldAsk = reject))
        : config.answer,
    ai_cancel: () => {
      model.heldAsk?.("The AI request was cancelled.");
      model.heldAsk = null;
      return null;
    },
    agent_status: () => {
      if (model.statusRefusal) throw model.statusRefusal;
      return clone(model.status);
    },
    agent_enable: ({ config: access }) => {
      Object.assign(model.status, { enabled: true, endpoint: "http://127.0.0.1:47011/mcp", config: access });
      model.status.revision += 1;
      return { endpoint: model.status.endpoint, token: "tok-" + "7".repeat(40) };
    },
    agent_stop: () => {
      Object.assign(model.status, { enabled: false, endpoint: "" });
      return null;
    },
    agent_decide: ({ id, approve }, activated) => {
      if (approve && !activated) throw "Approving an agent request needs a click or key press in the app";
      // The core's refusal of a request that ended meanwhile, with the status read after it failing too.
      if (config.decideRefusal) {
        model.statusRefusal = config.statusRefusal ?? null;
        throw config.decideRefusal;
      }
      const job = model.status.jobs.find((j) => j.id === id);
      job.state = approve ? "running" : "denied";
      return null;
    },
    agent_clear_history: () => {
      model.status.jobs = model.status.jobs.filter((j) => !j.historical && (j.state === "pending" || j.state === "running"));
      return null;
    },
    vault_save_snippet: () => clone(test.state.snapshot),
  };
  const original = window.__tolvane.invoke.bind(window.__tolvane);
  window.__tolvane.invoke = (cmd, args) => {
    if (!(cmd in bodies)) return original(cmd, args);
    test.calls.push({ cmd, args: clone(args ?? {}) });
    // The page's user activation at the call, as the shell's bridge passes it on.
    const activated = navigator.userActivation.isActive;
    return new Promise((resolve, reject) =>
      setTimeout(() => {
        try {
          Promise.resolve(bodies[cmd](args ?? {}, activated)).then(resolve, reject);
        } catch (sentence) {
          reject(sentence);
        }
      }, 20),
    );
  };
}

const job = (patch) => ({
  id: "j1", hostId: "h1", hostLabel: "Build runner", address: "10.20.0.14", action: { kind: "execute", command: "df -h /var" },
  state: "pending", createdAt: 1765000000, result: null, sessionId: null, error: "", historical: false, origin: "agent", ...patch,
});

export function register({ test, check, callArgs, shot, close, open, unlockedVault }) {
  const aiDialog = (page) => page.getByRole("dialog", { name: "Your AI" });
  const agentDialog = (page) => page.getByRole("dialog", { name: "Agent access" });
  async function openTool(config, name, sessions = []) {
    const page = await open({ shell: { ...unlockedVault, sessions } });
    const sidebar = page.getByRole("complementary", { name: "Connections sidebar" });
    await (sessions.length > 0 ? page.getByRole("tab").first() : page.getByRole("heading", { name: "Ready to connect" })).waitFor();
    await page.evaluate(installAgentCore, config);
    page.openTool = async (label) => {
      await page.getByRole("button", { name: "Show hosts" }).click();
      const tools = sidebar.getByRole("button", { name: label });
      if (!(await tools.isVisible())) await sidebar.getByText("Tools & integrations").click();
      await tools.click();
    };
    await page.openTool(name);
    return page;
  }

  test("ai: the compatible provider edits its loopback URL, a saved connection asks, and a fenced answer becomes the command", async () => {
    const answer = "```bash\njournalctl -u nginx --since today\n```\n";
    const page = await openTool({ answer }, "Your AI");
    const ai = aiDialog(page);
    const baseUrl = ai.getByLabel("Base URL");
    check((await baseUrl.inputValue()) === "https://api.openai.com/v1" && (await baseUrl.getAttribute("readonly")) !== null, "fixed URL");
    await ai.getByLabel("API key").fill("sk-typed");
    await ai.getByLabel("Provider").selectOption("compatible");
    check((await baseUrl.inputValue()) === "http://127.0.0.1:11434/v1" && (await baseUrl.getAttribute("readonly")) === null, "loopback URL editable");
    check((await ai.getByLabel("API key").inputValue()) === "", "key kept across a provider change");
    check((await ai.getByLabel("API key").getAttribute("placeholder")) === "Optional for a local model", "local placeholder");
    await ai.getByLabel("Model identifier").fill("llama3");
    await shot(page, "ai-connection");
    await ai.getByRole("button", { name: "Save AI connection" }).click();
    await ai.getByText("AI connection saved. No request has been sent.").waitFor();
    await ai.getByText("OpenAI-compatible · llama3").waitFor();
    const [sent] = await callArgs(page, "ai_configure");
    check(JSON.stringify(sent.config) === JSON.stringify({ provider: "compatible", baseUrl: "http://127.0.0.1:11434/v1", model: "llama3", apiKey: null, clearKey: false }), JSON.stringify(sent));
    const send = ai.getByRole("button", { name: "Send to configured endpoint" });
    check(await send.isDisabled(), "send enabled with a blank question");
    await ai.getByLabel("Task").selectOption("command");
    await ai.getByLabel("Your question").fill("Show today's nginx log");
    await ai.getByLabel("Context to send (optional)").fill("nginx: 502 bad gateway");
    await send.click();
    await ai.getByText("AI output can be wrong. Review commands before sending them to a server.").waitFor();
    check((await ai.getByLabel("Command to review").inputValue()) === "journalctl -u nginx --since today", "fenced code not extracted");
    const [asked] = await callArgs(page, "ai_ask");
    check(JSON.stringify(asked.input) === JSON.stringify({ question: "Show today's nginx log", context: "nginx: 502 bad gateway", mode: "command" }), JSON.stringify(asked));
    await shot(page, "ai-answer");
    await ai.getByRole("button", { name: "Save response as note" }).click();
    await ai.getByText("Response saved in Commands & notes.").waitFor();
    const [saved] = await callArgs(page, "vault_save_snippet");
    check(saved.snippet.label === "Show today's nginx log" && saved.snippet.tags[0] === "ai-finding" && saved.snippet.notes === answer, JSON.stringify(saved));
    await ai.getByRole("button", { name: "Preview command & choose host" }).click();
    await aiDialog(page).waitFor({ state: "detached" });
    await page.getByRole("dialog").getByText("journalctl -u nginx --since today").first().waitFor();
    await shot(page, "ai-preview");
    await close(page);
  });

  test("ai: cancelling a waiting request shows the core's sentence and no answer", async () => {
    const settings = { configured: true, provider: "anthropic", baseUrl: "https://api.anthropic.com/v1", model: "claude", hasKey: true };
    const page = await openTool({ settings, holdAsk: true }, "Your AI");
    const ai = aiDialog(page);
    await ai.getByLabel("Your question").fill("Why is the disk full?");
    await ai.getByRole("button", { name: "Send to anthropic" }).click();
    await ai.getByText("Waiting for your AI provider…").waitFor();
    await shot(page, "ai-waiting");
    await ai.getByRole("button", { name: "Cancel request" }).click();
    await ai.getByText("The AI request was cancelled.").waitFor();
    check(!(await ai.getByText("Response", { exact: true }).isVisible()), "an answer shown after cancel");
    await ai.getByRole("button", { name: "Edit AI connection" }).click();
    await ai.getByLabel("API key (saved; leave blank to keep it for the same provider)").waitFor();
    await ai.getByText("Remove the saved key when saving").waitFor();
    await ai.getByRole("button", { name: "Remove AI connection" }).click();
    await ai.getByText("AI connection and saved key removed.").waitFor();
    await ai.getByRole("button", { name: "Save AI connection" }).waitFor();
    await close(page);
  });

  test("agents: Approve and Deny stay disabled while access is off; enabling shows the MCP settings once", async () => {
    const jobs = [
      job({}),
      job({ id: "j2", state: "completed", historical: true, createdAt: 1764000000, action: { kind: "connect" }, result: { stdout: "", stderr: "", exitStatus: 0, truncated: false } }),
      job({ id: "j3", state: "failed", historical: true, createdAt: 1764500000, hostLabel: "Mail relay", address: "mail.example.net", origin: "user", action: { kind: "execute", command: "postqueue -p" }, error: "Exit 1" }),
    ];
    const page = await openTool({ jobs }, "Agent access");
    const agents = agentDialog(page);
    await agents.getByText("1 request needs your approval").waitFor();
    await agents.getByText("Agent access is off. Saved results remain available after access ends.").waitFor();
    check(await agents.getByRole("button", { name: "Approve command" }).isDisabled(), "approve while off");
    check(await agents.getByRole("button", { name: "Deny" }).isDisabled(), "deny while off");
    await agents.getByText("Needs your attention (1)").waitFor();
    await agents.getByText("Mail relay ·", { exact: true }).waitFor();
    await agents.getByText("your command").waitFor();
    await agents.getByLabel("Search host or command").fill("POSTQUEUE");
    await agents.locator('.agent-card[data-state="completed"]').waitFor({ state: "detached" });
    await agents.locator('.agent-card[data-state="failed"]').waitFor();
    await agents.getByLabel("Search host or command").fill("nothing like this");
    await agents.getByText("No matching requests.").waitFor();
    await agents.getByLabel("Search host or command").fill("");
    await agents.getByText("Agent connection & permissions").click();
    const enable = agents.getByRole("button", { name: "Enable local MCP access" });
    check(await enable.isDisabled(), "enable without a host");
    await agents.getByLabel("Build runner · 10.20.0.14").check();
    await agents.getByLabel("Allow reading remote files on these hosts").check();
    await enable.click();
    const settings = agents.getByLabel("MCP connection settings");
    await settings.waitFor();
    const text = await settings.inputValue();
    check(JSON.parse(text).mcpServers["tolvane-ssh"].headers.Authorization === "Bearer tok-" + "7".repeat(40), text);
    const [sent] = await callArgs(page, "agent_enable");
    check(JSON.stringify(sent.config) === JSON.stringify({ hostIds: ["h1"], readFiles: true, readLibrary: false }), JSON.stringify(sent));
    check(await agents.getByLabel("Build runner · 10.20.0.14").isDisabled(), "hosts editable while on");
    await agents.getByRole("button", { name: "Approve command" }).and(page.locator(":enabled")).waitFor();
    await shot(page, "agents-on");
    await agents.getByRole("button", { name: "Approve command" }).click();
    await agents.getByRole("button", { name: "Cancel request" }).waitFor();
    check(JSON.stringify(await callArgs(page, "agent_decide")) === JSON.stringify([{ id: "j1", approve: true }]), "decide args");
    await agents.getByRole("button", { name: "Close dialog" }).click();
    await agentDialog(page).waitFor({ state: "detached" });
    await page.openTool("Agent access");
    await agentDialog(page).getByText("Agent access is on. Saved results remain available after access ends.").waitFor();
    await page.waitForTimeout(300);
    check(!(await agentDialog(page).getByLabel("MCP connection settings").isVisible()), "token shown again after reopening");
    await close(page);
  });

  test("agents: a pending request is shown open, its invisible characters as code points", async () => {
    const notes = "Rotate keys\u200B on Friday \u202Eyadnom\u202C";
    const jobs = [
      job({ id: "j1", action: { kind: "saveNote", label: "Team \u{1F468}\u200D\u{1F469}", notes } }),
      job({ id: "j2", state: "completed", historical: true, createdAt: 1764000000, action: { kind: "execute", command: "ls \u2066-la\u2069" } }),
    ];
    const page = await openTool({ jobs }, "Agent access");
    const agents = agentDialog(page);
    const pending = agents.locator('.agent-card[data-state="pending"]');
    const request = pending.getByRole("region", { name: "Full request for Build runner" });
    await request.waitFor();
    check((await pending.locator("details").count()) === 0, "the pending request is folded in a disclosure");
    const shown = await request.locator("pre").innerText();
    check(
      shown === "Team \u{1F468}<U+200D>\u{1F469}\nRotate keys<U+200B> on Friday <U+202E>yadnom<U+202C>",
      JSON.stringify(shown),
    );
    check((await request.locator(".tv-format-mark").count()) === 4, "each invisible character marked");
    // The finished request stays folded, and shows its marks once opened.
    const finished = agents.locator('.agent-card[data-state="completed"] details');
    check(!(await finished.getAttribute("open")), "a finished request unfolded");
    await finished.locator("summary").click();
    check((await finished.locator("pre").innerText()) === "ls <U+2066>-la<U+2069>", "finished request text");
    await shot(page, "agents-pending-open");
    await close(page);
  });

  test("agents: a request shows every hostile name of the shared table marked, its line breaks kept", async () => {
    // A command keeps its line feeds and tabs as lines; every other hidden character is marked.
    const asLines = (text) => text.replace(/<U\+000A>/g, "\n").replace(/<U\+0009>/g, "\t");
    const command = hostile.map((c) => c.text).join(" ");
    const page = await openTool({ jobs: [job({ id: "j1", action: { kind: "execute", command } })] }, "Agent access");
    const request = agentDialog(page).getByRole("region", { name: "Full request for Build runner" });
    await request.waitFor();
    const shown = await request.locator("pre").evaluate((pre) => pre.textContent);
    check(shown === asLines(hostile.map((c) => c.shown).join(" ")), JSON.stringify(shown));
    await close(page);
  });

  test("agents: a click aimed at a request that is cancelled under the pointer decides nothing", async () => {
    const jobs = [
      job({ id: "ja", action: { kind: "execute", command: "echo A-harmless" } }),
      job({ id: "jb", createdAt: 1765000001, action: { kind: "execute", command: "echo B-never-reviewed" } }),
      // Saved results below keep the dialog from scrolling back when the list above them shortens.
      ...Array.from({ length: 4 }, (_, i) => job({ id: `h${i}`, state: "completed", historical: true, createdAt: 1764000000 + i, action: { kind: "execute", command: `uptime ${i}` } })),
    ];
    const page = await openTool({ jobs }, "Agent access");
    await page.evaluate(() => Object.assign(window.__tolvaneTest.agents.status, { enabled: true, endpoint: "http://127.0.0.1:47011/mcp" }));
    const agents = agentDialog(page);
    const first = agents.locator(".agent-card").filter({ hasText: "echo A-harmless" });
    const approveFirst = first.getByRole("button", { name: "Approve command" });
    await approveFirst.and(page.locator(":enabled")).waitFor();
    const box = await approveFirst.boundingBox();
    const aim = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.mouse.move(aim.x, aim.y);
    // The agent cancels the request the user points at; the next refresh takes it off the list.
    await page.evaluate(() => {
      const job = window.__tolvaneTest.agents.status.jobs.find((j) => j.id === "ja");
      job.state = "cancelled";
    });
    const ended = agents.getByRole("region", { name: "Requests needing attention" }).locator('.agent-card[data-state="ended"]');
    await ended.waitFor();
    await agents.getByText("Needs your attention (1)").waitFor();
    await page.mouse.click(aim.x, aim.y);
    check((await ended.getAttribute("data-outcome")) === "cancelled", "ended card outcome");
    check((await ended.getByRole("button").count()) === 0, "the ended card kept its buttons");
    check((await ended.locator(".agent-card__state").innerText()) === "Cancelled", "ended card state");
    await shot(page, "agents-ended-in-place");
    // Once the ended card has gone, the second card has moved under the resting pointer: however long the
    // pointer rests there, the card takes no click until the pointer moves onto its button.
    await ended.waitFor({ state: "detached", timeout: 8000 });
    const approveSecond = agents.locator(".agent-card").filter({ hasText: "echo B-never-reviewed" }).getByRole("button", { name: "Approve command" });
    const moved = await approveSecond.boundingBox();
    check(aim.x > moved.x && aim.x < moved.x + moved.width && aim.y > moved.y && aim.y < moved.y + moved.height, `the second card did not move under the pointer: ${JSON.stringify([aim, moved, box])}`);
    await page.mouse.click(aim.x, aim.y);
    await approveSecond.and(page.locator(":enabled")).waitFor();
    await page.waitForTimeout(2500);
    await page.mouse.click(aim.x, aim.y);
    await page.waitForTimeout(300);
    check((await callArgs(page, "agent_decide")).length === 0, "a click decided a request the user did not aim at");
    check((await page.evaluate(() => window.__tolvaneTest.agents.status.jobs.find((j) => j.id === "jb").state)) === "pending", "B no longer waits");
    // Moved onto it, the pointer decides the card in place.
    await page.mouse.move(aim.x + 4, aim.y + 1);
    await page.mouse.click(aim.x + 4, aim.y + 1);
    await agents.getByRole("button", { name: "Cancel request" }).waitFor();
    check(JSON.stringify(await callArgs(page, "agent_decide")) === JSON.stringify([{ id: "jb", approve: true }]), "decide args");
    await close(page);
  });

  // A request's buttons that slide under a resting pointer because the list scrolled take no click either.
  test("agents: a decision button scrolled under a resting pointer takes no click until the pointer moves", async () => {
    const jobs = Array.from({ length: 6 }, (_, i) => job({ id: `j${i}`, createdAt: 1765000000 + i, action: { kind: "execute", command: `echo request-${i}` } }));
    const page = await openTool({ jobs }, "Agent access");
    await page.evaluate(() => Object.assign(window.__tolvaneTest.agents.status, { enabled: true, endpoint: "http://127.0.0.1:47011/mcp" }));
    const agents = agentDialog(page);
    const approveAll = agents.getByRole("button", { name: "Approve command" });
    await approveAll.first().and(page.locator(":enabled")).waitFor();
    const first = await approveAll.first().boundingBox();
    const aim = { x: first.x + first.width / 2, y: first.y + first.height / 2 };
    await page.mouse.move(aim.x, aim.y);
    // The list scrolls (by a script here, as a wheel or a reflow would) so that another card's button
    // comes under the pointer.
    const scrolled = await page.evaluate(({ x, y }) => {
      const buttons = [...document.querySelectorAll("dialog[open] .agent-card[data-job] button")].filter((b) => b.textContent === "Approve command");
      const [start, target] = [buttons[0], buttons[3]];
      let box = start.parentElement;
      while (box && box.scrollHeight <= box.clientHeight) box = box.parentElement;
      box.scrollTop += target.getBoundingClientRect().top - start.getBoundingClientRect().top;
      const under = document.elementFromPoint(x, y)?.closest("button");
      return under?.textContent === "Approve command" ? under.closest(".agent-card").dataset.job : null;
    }, aim);
    check(scrolled !== null && scrolled !== "j0", `under the pointer after the scroll: ${scrolled}`);
    await page.waitForTimeout(1500);
    await page.mouse.click(aim.x, aim.y);
    await page.waitForTimeout(300);
    check((await callArgs(page, "agent_decide")).length === 0, "a click decided a request scrolled under the pointer");
    await page.mouse.move(aim.x - 3, aim.y);
    await page.mouse.click(aim.x - 3, aim.y);
    await agents.getByRole("button", { name: "Cancel request" }).waitFor();
    check(JSON.stringify(await callArgs(page, "agent_decide")) === JSON.stringify([{ id: scrolled, approve: true }]), "decide args");
    await close(page);
  });

  // Padded requests: whatever pads them, the request's end shows beside its decision buttons, in view.
  const padded = [
    ["line feeds", "\n".repeat(300), "301 lines · 330 bytes · longest line 17 characters", "echo harmless\n<299 blank lines>\necho HIDDEN-BELOW"],
    ["ideographic spaces", "\n\u3000".repeat(2000) + "\n", "2002 lines · 8031 bytes · longest line 17 characters", "echo harmless\n<2000 blank lines>\necho HIDDEN-BELOW"],
    ["no-break spaces", "\n\u00a0\u00a0".repeat(2000) + "\n", "2002 lines · 10031 bytes · longest line 17 characters", "echo harmless\n<2000 blank lines>\necho HIDDEN-BELOW"],
    ["braille blanks", "\n\u2800".repeat(2000) + "\n", "2002 lines · 8031 bytes · longest line 17 characters", "echo harmless\n<2000 blank lines>\necho HIDDEN-BELOW"],
    ["Hangul fillers", "\n\u3164\u115f\u1160\uffa0".repeat(2000) + "\n", "2002 lines · 26031 bytes · longest line 17 characters", "echo harmless\n<2000 blank lines>\necho HIDDEN-BELOW"],
    ["one wrapping line", "; " + " ".repeat(7000), "1 line · 7032 bytes · longest line 7032 characters", null],
  ];
  for (const [name, padding, size, shownRequest] of padded)
    test(`agents: a request padded with ${name} shows its end beside its buttons`, async () => {
      const command = "echo harmless" + padding + "echo HIDDEN-BELOW";
      const page = await openTool({ jobs: [job({ action: { kind: "execute", command } })] }, "Agent access");
      const agents = agentDialog(page);
      const card = agents.locator('.agent-card[data-state="pending"]');
      const approve = card.getByRole("button", { name: "Approve command" });
      await approve.waitFor();
      const stated = await card.locator(".agent-card__actions .agent-card__size").innerText();
      check(stated === size, stated);
      const pre = card.getByRole("region", { name: "Full request for Build runner" }).locator("pre");
      if (shownRequest !== null) check((await pre.evaluate((node) => node.textContent)) === shownRequest, "shown request");
      await approve.scrollIntoViewIfNeeded();
      const end = card.locator(".agent-card__actions .agent-card__end");
      check((await end.innerText()).endsWith("echo HIDDEN-BELOW"), await end.innerText());
      const [endBox, button] = [await end.boundingBox(), await approve.boundingBox()];
      check(endBox.y + endBox.height - button.y < 200, `the request's end lies ${endBox.y + endBox.height - button.y} px below its buttons`);
      check(endBox.y + endBox.height <= page.viewportSize().height, "the request's end lies out of view");
      await shot(page, `agents-padded-${name.replace(/ /g, "-")}`);
      await close(page);
    });

  // Thirty saved results of one host used to be thirty cards alike: each now says what it ran, on one line
  // cut by the card, the whole command in reach, and how it ended.
  test("agents: saved results show their command on one line and their exit status", async () => {
    const long = `journalctl -u nginx --since today --no-pager | grep -E 'upstream timed out|connect\\(\\) failed' | sort | uniq -c | sort -rn | head -n 50`;
    const jobs = Array.from({ length: 30 }, (_, i) =>
      job({
        id: `r${i}`, state: i % 3 === 2 ? "failed" : "completed", historical: true, origin: "user", createdAt: 1765000000 + i,
        action: { kind: "execute", command: i === 29 ? long : i === 28 ? "cd /srv/app\ngit pull --ff-only" : `systemctl status app-${i}` },
        result: { stdout: "", stderr: "", exitStatus: i === 27 ? null : i % 3 === 2 ? 3 : 0, truncated: false },
      }),
    );
    const page = await openTool({ jobs }, "Agent access");
    const agents = agentDialog(page);
    await agents.getByText("No approval needed right now").waitFor();
    const cards = agents.locator("li.agent-card");
    check((await cards.count()) === 30, `${await cards.count()} cards`);
    const summary = async (n) => {
      const card = cards.nth(n);
      return {
        command: await card.locator(".agent-card__command").innerText(),
        title: await card.locator(".agent-card__command").getAttribute("title"),
        hint: await card.locator(".agent-hint").first().innerText(),
        oneLine: await card.locator(".agent-card__command").evaluate((e) => e.getClientRects().length === 1 && e.scrollHeight <= e.clientHeight + 1),
        cut: await card.locator(".agent-card__command").evaluate((e) => e.scrollWidth > e.clientWidth),
      };
    };
    // Newest first: the long one, the two-line one, the one of unknown exit, then a plain one.
    const [longest, twoLines, unknown, plain] = [await summary(0), await summary(1), await summary(2), await summary(3)];
    check(longest.command === long && longest.title === long && longest.oneLine && longest.cut, JSON.stringify(longest));
    check(longest.hint.endsWith("· Exit status: 3") && twoLines.hint.endsWith("· Exit status: 0"), longest.hint);
    check(twoLines.command === "cd /srv/app …" && twoLines.title === "cd /srv/app\ngit pull --ff-only" && twoLines.oneLine, JSON.stringify(twoLines));
    check(unknown.hint.endsWith("· Exit status: unknown"), JSON.stringify([longest, twoLines, unknown, plain]));
    check(plain.command === "systemctl status app-26" && plain.hint.endsWith("· Exit status: 3"), JSON.stringify(plain));
    // The whole request stays one click away.
    await cards.nth(0).getByText("Full request for Build runner").click();
    check((await cards.nth(0).locator("pre").innerText()) === long, "the full request");
    await shot(page, "agents-saved-results");
    await close(page);
  });

  test("agents: a refused approval keeps its sentence when the status read after it fails too", async () => {
    const refusal = "Request is no longer pending";
    const page = await openTool({ jobs: [job({})], decideRefusal: refusal, statusRefusal: "Vault is locked" }, "Agent access");
    const agents = agentDialog(page);
    await agents.getByText("1 request needs your approval").waitFor();
    await page.evaluate(() => Object.assign(window.__tolvaneTest.agents.status, { enabled: true, endpoint: "http://127.0.0.1:47011/mcp" }));
    const approve = agents.getByRole("button", { name: "Approve command" });
    await page.waitForFunction(() => ![...document.querySelectorAll("dialog[open] button")].find((b) => b.textContent === "Approve command")?.disabled);
    await approve.click();
    await agents.getByRole("alert").getByText(refusal, { exact: true }).waitFor();
    await page.waitForTimeout(300);
    check((await agents.getByRole("alert").innerText()) === refusal, await agents.getByRole("alert").innerText());
    await close(page);
  });

  test("agents: clearing history asks first and keeps the live request", async () => {
    const jobs = [job({ state: "running" }), job({ id: "j2", state: "denied", historical: true })];
    const page = await openTool({ jobs }, "Agent access");
    const agents = agentDialog(page);
    await agents.getByText("No approval needed right now").waitFor();
    await agents.getByRole("button", { name: "Clear saved history…" }).click();
    await agents.getByText("This removes completed and ended requests from this device’s history.", { exact: false }).waitFor();
    await shot(page, "agents-clear");
    await agents.getByRole("button", { name: "Clear saved history now" }).click();
    await agents.getByText("Saved history cleared.").waitFor();
    await agents.getByText("No saved requests yet.").waitFor();
    await agents.getByText("Needs your attention (1)").waitFor();
    await close(page);
  });

  test("agents: a request for a session names its tab as the strip does", async () => {
    const row = (id) => ({ id, hostId: "h1", label: "Build runner", address: "10.20.0.14", username: "ci", port: 22, status: "connected", error: null, prompt: null });
    const jobs = [
      job({ id: "j1", sessionId: "s2", action: { kind: "execute", sessionId: "s2", command: "id", timeoutSeconds: 30 } }),
      job({ id: "j2", action: { kind: "connect", hostId: "h1" } }),
    ];
    const page = await openTool({ jobs }, "Agent access", [row("s1"), row("s2")]);
    const agents = agentDialog(page);
    const hints = agents.locator('.agent-card[data-state="pending"] > .agent-card__command + .agent-hint');
    await hints.first().waitFor();
    const shown = await hints.allTextContents();
    check(shown.length === 2 && shown[0].startsWith("Tab Build runner (2) · 10.20.0.14 · ") && shown[1].startsWith("10.20.0.14 · "), JSON.stringify(shown));
    await close(page);
  });
}
