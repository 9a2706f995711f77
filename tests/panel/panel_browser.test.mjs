// The configuration panel in headless Chromium, served by the test service
// (the real embedded files and admin API): addresses and titles, the search
// wait, polling of a hidden page, the token dialog on the remote listener,
// the desktop bridge, and screenshots of every page.
//
//   SERVICE_HOST=build/dev/bin/service_host PANEL_SHOTS=/tmp/shots node --test panel_browser.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { canned, png, videosFor } from "./canned.mjs";

const CHROMIUM = "/usr/bin/chromium";
const HOST = process.env.SERVICE_HOST;
const SHOTS = process.env.PANEL_SHOTS ?? "";
const SUFFIX = " · Tavik 配置面板";

if (!HOST || !existsSync(HOST)) throw new Error(`SERVICE_HOST must name the service_host executable (got ${HOST})`);
if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup`);

async function startService(args = []) {
  const child = spawn(HOST, args, { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`service_host exited with ${code}`)));
  });
  const [, base, , remote] = line.split(" ");
  return {
    base, remote,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once("exit", resolve);
      child.kill("SIGTERM");
    }),
  };
}

async function waitFor(what, cond, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let browser;
before(async () => { browser = await chromium.launch({ executablePath: CHROMIUM }); });
after(async () => { await browser?.close(); });

// A page that records its API requests and page errors.
async function openPage(options = {}, init) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/")) requests.push(r); });
  page.on("pageerror", (e) => errors.push(e.message));
  return { context, page, requests, errors, api: (path) => requests.filter((r) => new URL(r.url()).pathname === path) };
}

describe("against the test service", () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc?.stop(); });

  test("addresses: mcp opens the access page, unknown ones and adsync (plugin off) the videos page", async () => {
    const { context, page, errors } = await openPage();
    const cases = [
      ["/ui/mcp", "接入", "/ui/access?tab=mcp"],
      ["/ui/access?tab=apikey", "接入", "/ui/access?tab=apikey"],
      ["/ui/no/such/page", "视频", "/ui/no/such/page"],
      ["/ui/adsync", "视频", "/ui/adsync"],
      ["/ui/", "视频", "/ui/"],
      ["/ui/tasks", "任务队列", "/ui/tasks"],
      ["/", "视频", "/ui/"],
    ];
    for (const [path, label, landed] of cases) {
      await page.goto(svc.base + path, { waitUntil: "domcontentloaded" });
      await waitFor(`title of ${path}`, async () => (await page.title()) === label + SUFFIX);
      const url = new URL(page.url());
      assert.equal(url.pathname + url.search, landed, path);
    }
    await page.goto(svc.base + "/ui/mcp");
    await page.getByTestId("access-mcp").waitFor();
    assert.equal(await page.getByRole("tab", { name: "MCP 接入", selected: true }).count(), 1);
    // The test service has no adsync plugin: no such entry in the navigation.
    assert.equal(await page.getByRole("menuitem", { name: "广告素材" }).count(), 0);
    assert.equal(await page.getByRole("menuitem", { name: "高频片段榜" }).count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a text search is sent once, 250 ms after the last keystroke, with the chosen mode", async () => {
    const { context, page, api } = await openPage();
    await page.goto(svc.base + "/ui/videos");
    const box = page.getByRole("searchbox", { name: "搜索" });
    await box.pressSequentially("开场 镜头", { delay: 30 });
    const sent = await waitFor("a search request", () => api("/api/search").length > 0 && api("/api/search"));
    await page.getByTestId("search-results").waitFor();
    assert.equal(sent.length, 1);
    const q = new URL(sent[0].url()).searchParams;
    assert.equal(q.get("q"), "开场 镜头");
    assert.equal(q.has("mode"), false);

    await page.getByRole("combobox", { name: "搜索方式" }).click();
    await page.getByTitle("关键词").click();
    await waitFor("the keyword search", () => api("/api/search").length === 2);
    assert.equal(new URL(api("/api/search")[1].url()).searchParams.get("mode"), "keyword");

    // "仅搜文件名" filters the listed videos and asks nothing.
    await page.getByRole("combobox", { name: "搜索方式" }).click();
    await page.getByTitle("仅搜文件名").click();
    await box.pressSequentially("x");
    await page.waitForTimeout(600);
    assert.equal(api("/api/search").length, 2);
    await context.close();
  });

  test("a hidden page makes no 2-s requests and refreshes at once when shown", async () => {
    const { context, page, api } = await openPage({}, () => {
      let hidden = true;
      Object.defineProperty(document, "visibilityState", { get: () => (hidden ? "hidden" : "visible") });
      Object.defineProperty(document, "hidden", { get: () => hidden });
      window.__show = () => { hidden = false; document.dispatchEvent(new Event("visibilitychange")); };
    });
    await page.goto(svc.base + "/ui/videos");
    // The start-up calls go out whatever the visibility.
    await waitFor("the plugin list", () => api("/api/plugins").length === 1);
    // Longer than two periods of the 2-s schedule.
    await page.waitForTimeout(4500);
    assert.equal(api("/api/overview").length, 0);
    assert.equal(api("/api/folders").length, 0);
    assert.equal(api("/api/tasks").length, 0);
    await page.evaluate(() => window.__show());
    await waitFor("the refresh on becoming visible", () => api("/api/overview").length >= 1, 5000);
    await context.close();
  });

  test("in the desktop window: panel:shown, X-JSON-Body on every body, menu:add-folder and dropped folders", async () => {
    const { context, page, requests } = await openPage({}, () => {
      const listeners = {};
      window.__emitted = [];
      window.tavikDesktop = {
        emit: (e, ...d) => window.__emitted.push([e, ...d]),
        on: (e, l) => { (listeners[e] ??= []).push(l); return () => {}; },
      };
      window.__fire = (e, ...d) => (listeners[e] ?? []).forEach((l) => l(...d));
    });
    const bridge = [];
    await page.route("**/desktop/bridge/**", async (route) => {
      const req = route.request();
      const method = new URL(req.url()).pathname.split("/").pop();
      bridge.push({ method, body: req.postData(), header: req.headers()["x-json-body"] });
      const replies = { SelectFolder: JSON.stringify("/视频/新 目录+1"), Alert: JSON.stringify("好"), ShowWindow: '{"ok":true}' };
      await route.fulfill({ status: 200, contentType: "application/json", body: replies[method] ?? "{}" });
    });
    await page.goto(svc.base + "/ui/videos");
    await waitFor("ShowWindow", () => bridge.some((b) => b.method === "ShowWindow"));
    assert.deepEqual(await page.evaluate(() => window.__emitted), [["panel:shown"]]);

    const folderPosts = () => requests.filter((r) => new URL(r.url()).pathname === "/api/folders" && r.method() === "POST");
    await page.evaluate(() => window.__fire("menu:add-folder"));
    await waitFor("the picked folder's addition", () => folderPosts().length === 1);
    const select = bridge.find((b) => b.method === "SelectFolder");
    assert.deepEqual(JSON.parse(select.body), { title: "选择视频目录" });
    const add = folderPosts()[0];
    assert.deepEqual(JSON.parse(add.postData()), { path: "/视频/新 目录+1", no_vlm: false });
    assert.equal(add.headers()["x-json-body"], encodeURIComponent(add.postData()));

    await page.evaluate(() => window.__fire("desktop:files-dropped", ["/no/such/甲", "/no/such/乙"]));
    await waitFor("two alerts", () => bridge.filter((b) => b.method === "Alert").length === 2);
    assert.deepEqual(folderPosts().slice(1).map((r) => JSON.parse(r.postData()).path), ["/no/such/甲", "/no/such/乙"]);
    const alerts = bridge.filter((b) => b.method === "Alert").map((b) => JSON.parse(b.body).message);
    assert.match(alerts[0], /^添加 \/no\/such\/甲 失败：.+/);
    assert.match(alerts[1], /^添加 \/no\/such\/乙 失败：.+/);
    for (const b of bridge) assert.equal(b.header, encodeURIComponent(b.body), b.method);
    for (const r of requests.filter((r) => r.postData() && new URL(r.url()).pathname.startsWith("/api/"))) {
      assert.equal(r.headers()["x-json-body"], encodeURIComponent(r.postData()), r.url());
    }
    await context.close();
  });
});

describe("from the remote listener with an admin token set", () => {
  let svc;
  before(async () => { svc = await startService(["--token", "s3cret"]); });
  after(async () => { await svc?.stop(); });

  test("the first 403 opens the token dialog once; the saved token is sent from then on", async () => {
    const { context, page, requests } = await openPage();
    const forbidden = [];
    page.on("response", (r) => { if (r.status() === 403) forbidden.push(r.url()); });
    await page.goto(svc.remote + "/ui/videos");
    const dialog = page.getByRole("dialog", { name: "管理令牌" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "关闭" }).click();
    await dialog.waitFor({ state: "hidden" });
    // A later refusal leaves the dialog shut and shows its text instead.
    const seen = forbidden.length;
    await page.getByRole("searchbox", { name: "搜索" }).fill("你好");
    await waitFor("the refused search", () => forbidden.slice(seen).some((u) => new URL(u).pathname === "/api/search"));
    await page.getByTestId("search-results").getByRole("alert").waitFor();
    assert.equal(await dialog.isVisible(), false);
    await page.getByRole("button", { name: "返回列表" }).click();

    await page.getByRole("button", { name: "管理令牌" }).click();
    await dialog.getByLabel("管理令牌").fill("  s3cret  ");
    await dialog.getByRole("button", { name: "保存" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("tavik_admin_token")), "s3cret");
    // The check goes to the overview; where this build serves it the dialog closes.
    const overview = await fetch(svc.base + "/api/overview", { redirect: "manual" });
    if (overview.status === 200) {
      await dialog.waitFor({ state: "hidden" });
    } else {
      await dialog.getByText(/^验证失败：/).waitFor();
    }
    const sentAt = requests.length;
    await waitFor("a request with the token", () =>
      requests.slice(sentAt).some((r) => new URL(r.url()).pathname.startsWith("/api/") && r.headers()["x-admin-token"] === "s3cret"));
    const box = page.getByRole("searchbox", { name: "搜索" });
    const before = requests.length;
    await box.fill("片段");
    const search = await waitFor("the search reply", async () => {
      const r = requests.slice(before).find((x) => new URL(x.url()).pathname === "/api/search");
      return r && (await r.response());
    });
    assert.notEqual(search.status(), 403);
    assert.equal(search.request().headers()["x-admin-token"], "s3cret");
    await context.close();
  });
});

// Answers every admin API call with the canned replies; images with a PNG.
async function answerCanned(page, overrides = {}) {
  await page.route("**/api/**", async (route) => {
    const url = new URL(route.request().url());
    if (/\/(poster|grid|file)$/.test(url.pathname)) {
      return route.fulfill({ status: 200, contentType: "image/png", body: png });
    }
    const made = overrides[url.pathname]?.(url);
    const body = made ?? (url.pathname === "/api/videos" ? videosFor(url.searchParams.get("path"))
      : url.pathname === "/api/search" ? { query: url.searchParams.get("q"), mode: "hybrid", total: 0, hits: [] }
      : canned[url.pathname]);
    if (!body) return route.fulfill({ status: 404, body: "no canned reply for " + url.pathname });
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
}

describe("against canned replies", () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc?.stop(); });

  test("tasks: tabs and kind groups filter, load more raises the limit from 60 to 120", async () => {
    const { context, page, api } = await openPage();
    const many = { ...canned["/api/tasks"], total: 200 };
    await answerCanned(page, { "/api/tasks": () => many });
    await page.goto(svc.base + "/ui/tasks", { waitUntil: "domcontentloaded" });
    const last = () => new URL(api("/api/tasks").at(-1).url()).searchParams;
    await waitFor("the page's first list", () => api("/api/tasks").some((r) => new URL(r.url()).searchParams.get("limit") === "60"));
    assert.equal(last().get("state"), "running,queued,failed");
    await page.getByTestId("load-more").click();
    await waitFor("limit 120", () => last().get("limit") === "120");
    await page.getByRole("tab", { name: "已完成" }).click();
    await waitFor("the done tab", () => last().get("state") === "done" && last().get("limit") === "60");
    await page.getByRole("tab", { name: "全部" }).click();
    await waitFor("no state filter", () => !last().has("state"));
    await page.getByRole("combobox", { name: "任务类型" }).click();
    await page.getByTitle("索引").click();
    await waitFor("the index group", () => last().get("kind") === "folder,rescan,file");
    await context.close();
  });

  test("frequent: the defaults, a filter and the reset; assets: counts by kind under the other filters", async () => {
    const { context, page, api } = await openPage();
    await answerCanned(page);
    await page.goto(svc.base + "/ui/frequent", { waitUntil: "domcontentloaded" });
    const last = () => Object.fromEntries(new URL(api("/api/frequent-clips").at(-1).url()).searchParams);
    await waitFor("the ranking", () => api("/api/frequent-clips").length > 0);
    assert.deepEqual(last(), { days: "7", min_count: "2", sort_by: "materials", limit: "50" });
    await page.getByRole("combobox", { name: "排序" }).click();
    await page.getByTitle("按次数").click();
    await waitFor("sort by frequency", () => last().sort_by === "frequency");
    await page.getByRole("combobox", { name: "时间", exact: true }).click();
    await page.getByTitle("不限").click();
    await waitFor("no day bound", () => !("days" in last()));
    await page.getByRole("button", { name: "重置" }).click();
    await waitFor("the defaults again", () => JSON.stringify(last()) === JSON.stringify({ days: "7", min_count: "2", sort_by: "materials", limit: "50" }));
    assert.equal(await page.getByTestId("frequent-item").count(), 2);

    await page.goto(svc.base + "/ui/assets", { waitUntil: "domcontentloaded" });
    await page.getByRole("tab", { name: "全部 3" }).waitFor();
    await page.getByRole("textbox", { name: "名称或 ID" }).fill("P1");
    for (const name of ["全部 1", "人物 0", "场景 0", "道具 1"]) await page.getByRole("tab", { name }).waitFor();
    assert.equal(await page.getByTestId("asset-card").count(), 1);
    await context.close();
  });

  test("with a stored token, posters, grids and the player carry admin_token", async () => {
    const { context, page } = await openPage({}, () => localStorage.setItem("tavik_admin_token", "s3cret"));
    await answerCanned(page);
    await page.goto(svc.base + "/ui/videos", { waitUntil: "domcontentloaded" });
    await page.getByTestId("video-name").first().waitFor();
    const srcs = await page.locator("img").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("src")));
    assert.ok(srcs.length >= 6);
    for (const src of srcs) assert.match(src, /\/api\/videos\/[0-9a-f]{64}\/poster\?path=.+&admin_token=s3cret$/);
    await page.getByTestId("video-name").first().click();
    const player = await page.getByTestId("player").getAttribute("src");
    assert.match(player, /\/file\?path=.+&admin_token=s3cret$/);
    await context.close();
  });
});

describe("screenshots of every page", () => {
  let svc;
  before(async () => {
    svc = await startService();
    if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  });
  after(async () => { await svc?.stop(); });

  const pages = ["videos", "frequent", "assets", "adsync", "tasks", "settings", "access"];
  const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
  for (const theme of ["light", "dark"]) {
    test(`${theme}: not blank, themed, no horizontal overflow, no console error or failed request`, async () => {
      for (const viewport of sizes) {
        const { context, page, errors } = await openPage({ viewport }, (t) => localStorage.setItem("tavik_theme", t));
        await context.addInitScript((t) => localStorage.setItem("tavik_theme", t), theme);
        const failed = [];
        const consoleErrors = [];
        page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
        page.on("requestfailed", (r) => failed.push(r.url()));
        page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
        await answerCanned(page);
        for (const name of pages) {
          await page.goto(svc.base + "/ui/" + name, { waitUntil: "domcontentloaded" });
          const label = { videos: "视频", frequent: "高频片段榜", assets: "资产库", adsync: "广告素材", tasks: "任务队列", settings: "设置", access: "接入" }[name];
          await waitFor(`the ${name} page`, async () => (await page.title()) === label + SUFFIX);
          await page.waitForLoadState("networkidle");
          const facts = await page.evaluate(() => ({
            bg: getComputedStyle(document.body).backgroundColor,
            theme: document.documentElement.dataset.theme,
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            text: document.body.innerText.trim().length,
            images: Array.from(document.images).filter((i) => i.complete && i.naturalWidth === 0 && i.src).map((i) => i.src),
          }));
          const where = `${name} ${viewport.width}x${viewport.height} ${theme}`;
          assert.equal(facts.theme, theme, where);
          assert.equal(facts.bg, theme === "dark" ? "rgb(0, 0, 0)" : "rgb(245, 245, 245)", where);
          assert.ok(facts.overflow <= 0, `${where}: ${facts.overflow}px wider than the window`);
          assert.ok(facts.text > 20, `${where}: blank`);
          assert.deepEqual(facts.images, [], `${where}: broken images`);
          if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}-${viewport.width}-${theme}.png`, fullPage: true });
        }
        assert.deepEqual(failed, []);
        assert.deepEqual(consoleErrors, []);
        assert.deepEqual(errors, []);
        await context.close();
      }
    });
  }
});
