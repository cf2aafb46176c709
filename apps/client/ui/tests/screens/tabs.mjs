// Screen tests of the session tab bar with many tabs: the active tab always in view, and a count of the
// tabs that lie beyond either edge.
export function register({ test, check, shot, close, open, hostsSnapshot, unlockedVault }) {
  const sixteen = Array.from({ length: 16 }, (_, i) => ({
    id: `s${i + 1}`, hostId: "h1", label: `web-frontend-${String(i + 1).padStart(2, "0")}`, address: `10.20.0.${i + 1}`,
    username: "ci", port: 22, status: "connected", error: null, prompt: null,
  }));
  // The strip's edges against the active tab and its close button, and the counts the bar shows.
  const strip = (page) =>
    page.evaluate(() => {
      const frame = document.querySelector(".workspace__tabs").getBoundingClientRect();
      const tabs = [...document.querySelectorAll('[role="tab"]')];
      const index = tabs.findIndex((tab) => tab.getAttribute("aria-selected") === "true");
      const tab = tabs[index].getBoundingClientRect();
      const end = document.querySelectorAll("[data-tab-close]")[index].getBoundingClientRect();
      const more = [...document.querySelectorAll(".tab-strip__more")].map((b) => b.getAttribute("aria-label"));
      return { index, inView: tab.left >= frame.left - 0.5 && end.right <= frame.right + 0.5, more, scrollable: frame.width > 0 };
    });

  test("tabs: with 16 tabs Ctrl+PageUp/PageDown always bring the active tab into view; the bar counts the tabs beyond", async () => {
    const page = await open({ shell: { ...unlockedVault, sessions: sixteen } });
    await page.getByRole("tab").nth(15).waitFor();
    await page.locator(".xterm").first().waitFor();
    let now = await strip(page);
    check(now.index === 0 && now.inView, JSON.stringify(now));
    check(now.more.length === 1 && /^\d+ more tabs to the right$/.test(now.more[0]), JSON.stringify(now.more));
    // Backwards from the first wraps to the last, at the far end of the strip.
    await page.keyboard.press("Control+PageUp");
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]')[15].getAttribute("aria-selected") === "true");
    now = await strip(page);
    check(now.index === 15 && now.inView, JSON.stringify(now));
    check(now.more.length === 1 && /^\d+ more tabs to the left$/.test(now.more[0]), JSON.stringify(now.more));
    await shot(page, "tabs-sixteen-last");
    for (let step = 0; step < 16; step++) {
      await page.keyboard.press("Control+PageDown");
      await page.waitForFunction((i) => document.querySelectorAll('[role="tab"]')[i].getAttribute("aria-selected") === "true", step);
      now = await strip(page);
      check(now.index === step && now.inView, `step ${step}: ${JSON.stringify(now)}`);
    }
    // Forwards from the last wraps to the first; the count turns the strip towards the tabs it counts.
    await page.keyboard.press("Control+PageDown");
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]')[0].getAttribute("aria-selected") === "true");
    check((await strip(page)).inView, "the first tab out of view after wrapping");
    await page.getByRole("button", { name: /more tabs to the right/ }).click();
    await page.getByRole("button", { name: /more tabs? to the left/ }).waitFor();
    await shot(page, "tabs-sixteen-scrolled");
    await close(page);
  });

  // Where a pointer lands across a button's height, from its top row to its bottom one.
  const hitsAcross = (page, css, index) =>
    page.evaluate(([css, index]) => {
      const button = document.querySelectorAll(css)[index];
      const r = button.getBoundingClientRect();
      const rows = [r.top + 1, r.top + r.height / 2, r.bottom - 2];
      return rows.map((y) => button.contains(document.elementFromPoint(r.left + r.width / 2, y)));
    }, [css, index]);

  test("tabs: with 16 tabs a pointer press anywhere on a tab or its close button acts, after the strip was paged either way", async () => {
    const page = await open({ shell: { ...unlockedVault, sessions: sixteen } });
    await page.getByRole("tab").nth(15).waitFor();
    await page.locator(".xterm").first().waitFor();
    // "N ›" pages the strip; then a tab past the first page takes a press on its lowest row.
    await page.getByRole("button", { name: /more tabs to the right/ }).click();
    await page.getByRole("button", { name: /more tabs? to the left/ }).waitFor();
    const target = await page.evaluate(() => {
      const frame = document.querySelector(".workspace__tabs").getBoundingClientRect();
      return [...document.querySelectorAll('[role="tab"]')].findIndex((t) => {
        const r = t.getBoundingClientRect();
        return r.left >= frame.left + 80 && r.right <= frame.right - 80;
      });
    });
    check(target > 4, `no tab of a later page in view: ${target}`);
    for (const css of ['[role="tab"]', "[data-tab-close]"]) {
      const hits = await hitsAcross(page, css, target);
      check(hits.every(Boolean), `${css} ${target} misses a press: ${JSON.stringify(hits)}`);
    }
    const box = await page.getByRole("tab").nth(target).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height - 2);
    await page.waitForFunction((i) => document.querySelectorAll('[role="tab"]')[i].getAttribute("aria-selected") === "true", target);
    // "‹ N" pages back to the start, where the first tab takes a press on its lowest row too.
    while ((await page.getByRole("button", { name: /more tabs? to the left/ }).count()) > 0)
      await page.getByRole("button", { name: /more tabs? to the left/ }).click();
    const first = await page.getByRole("tab").first().boundingBox();
    await page.mouse.click(first.x + first.width / 2, first.y + first.height - 2);
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]')[0].getAttribute("aria-selected") === "true");
    // The last tab's close button, brought into view by the keyboard, takes a press on its lowest row.
    await page.keyboard.press("Control+PageUp");
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]')[15].getAttribute("aria-selected") === "true");
    const end = await page.getByRole("button", { name: "Close web-frontend-16" }).boundingBox();
    await page.mouse.click(end.x + end.width / 2, end.y + end.height - 2);
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]').length === 15);
    check((await page.getByRole("tab", { name: "web-frontend-16" }).count()) === 0, "the pressed tab stayed");
    await close(page);
  });

  test("tabs: the refusal of a seventeenth tab goes once a tab is closed", async () => {
    const page = await open({ shell: { ...unlockedVault, sessions: sixteen } });
    await page.getByRole("tab").nth(15).waitFor();
    await page.getByRole("button", { name: "Show hosts" }).click();
    await page.getByRole("complementary", { name: "Connections sidebar" }).getByRole("button", { name: /^Mail relay/ }).click();
    const prompt = page.getByRole("dialog", { name: "Connect to Mail relay" });
    await prompt.getByLabel("Password", { exact: true }).fill("one-time secret");
    await prompt.getByRole("button", { name: "Connect" }).click();
    const refusal = page.locator(".workspace__error").getByText("This preview supports 16 concurrent tabs");
    await refusal.waitFor();
    await page.getByRole("button", { name: "Close web-frontend-03" }).click();
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]').length === 15);
    await refusal.waitFor({ state: "detached" });
    await close(page);
  });
}
