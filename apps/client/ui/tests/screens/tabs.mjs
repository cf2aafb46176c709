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
}
