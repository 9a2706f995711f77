// What every panel test shares: the browser it drives, polling for a
// condition, and the check each screenshot must pass.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";
export const SHOTS = process.env.PANEL_SHOTS ?? "";
export const SUFFIX = " · Tavik 配置面板";

// The browser every panel test drives. Its own services (sign-in, updates,
// autofill) would look names up and reach out to the internet; with every
// name but the loopback address left unresolved, it talks only to the
// service under test.
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"],
  });
}

// Fails the test file at once when what it drives is missing.
export function requireTools(program, name) {
  if (!program || !existsSync(program)) throw new Error(`${name} must name the program to test (got ${program})`);
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup`);
}

// Every limit a test sets is a bound for a slow machine, not a measure:
// the build's test list sets TAVIK_TEST_TIME_FACTOR (larger for the
// sanitiser builds, whose programs run several times slower), and each
// limit below is multiplied by it.
export const TIME_FACTOR = Math.max(1, Number(process.env.TAVIK_TEST_TIME_FACTOR) || 1);
export const limit = (ms) => ms * TIME_FACTOR;

// Playwright's own waits (locators, navigation, events) default to 30 s; a
// loaded machine under a sanitiser build needs more.
export const ACTION_MS = 90000;

// A browser context whose pages wait on their conditions as long as the
// rest of the test does.
export async function newContext(browser, options = {}) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(limit(ACTION_MS));
  context.setDefaultNavigationTimeout(limit(ACTION_MS));
  return context;
}

// Polls `cond` until it returns a true value, which it returns; `ms` is
// scaled by TIME_FACTOR.
export async function waitFor(what, cond, ms = 60000) {
  const deadline = Date.now() + limit(ms);
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page as drawn: the theme it asked for on its background, nothing
// wider than the window, some text, no broken picture.
export async function assertDrawn(page, where, theme, { minText = 20 } = {}) {
  const facts = await page.evaluate(() => ({
    bg: getComputedStyle(document.body).backgroundColor,
    theme: document.documentElement.dataset.theme,
    overflow: document.documentElement.scrollWidth - window.innerWidth,
    text: document.body.innerText.trim().length,
    images: Array.from(document.images).filter((i) => i.complete && i.naturalWidth === 0 && i.src).map((i) => i.src),
  }));
  assert.equal(facts.theme, theme, where);
  assert.equal(facts.bg, theme === "dark" ? "rgb(0, 0, 0)" : "rgb(245, 245, 245)", where);
  assert.ok(facts.overflow <= 0, `${where}: ${facts.overflow}px wider than the window`);
  assert.ok(facts.text > minText, `${where}: blank`);
  assert.deepEqual(facts.images, [], `${where}: broken images`);
}
