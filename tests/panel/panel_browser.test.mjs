// The configuration panel in headless Chromium, served by the test service
// (the real embedded files and admin API): addresses and titles, the search
// wait, polling of a hidden page, the token dialog on the remote listener,
// the desktop bridge, and screenshots of every page.
//
//   SERVICE_HOST=build/dev/bin/service_host PANEL_SHOTS=/tmp/shots node --test panel_browser.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { canned, png, videosFor } from "./canned.mjs";
import { SHOTS, SUFFIX, assertDrawn, launchBrowser, newContext, requireTools, waitFor } from "./support.mjs";

const HOST = process.env.SERVICE_HOST;

requireTools(HOST, "SERVICE_HOST");

async function startService(args = [], env = {}) {
  const child = spawn(HOST, args, { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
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

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A page that records its API requests and page errors.
async function openPage(options = {}, init) {
  const context = await newContext(browser, { viewport: { width: 1280, height: 800 }, ...options });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/")) requests.push(r); });
  page.on("pageerror", (e) => errors.push(e.message));
  return { context, page, requests, errors, api: (path) => requests.filter((r) => new URL(r.url()).pathname === path) };
}

// Every request the page started before this call has been seen: a request
// of the page's own, started after them, has arrived.
async function settled(page, api) {
  const n = api("/api/setup/status").length;
  await page.evaluate(() => { void fetch("/api/setup/status"); });
  await waitFor("the page's own request", () => api("/api/setup/status").length > n);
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
    // The page's clock, so that "nothing was sent" is checked past the wait
    // without sleeping through it.
    await context.clock.install();
    await page.goto(svc.base + "/ui/videos");
    const box = page.getByRole("searchbox", { name: "搜索" });
    await box.waitFor();
    // Held while typing: on a busy machine two keystrokes can be further
    // apart than the wait itself. Then the wait, short of its end and to it.
    await page.clock.pauseAt(Date.now() + 1000);
    await box.pressSequentially("开场 镜头", { delay: 30 });
    await page.clock.runFor(249);
    await settled(page, api);
    assert.equal(api("/api/search").length, 0);
    await page.clock.runFor(1);
    await page.clock.resume();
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
    await page.clock.runFor(1000);
    await settled(page, api);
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
    await context.clock.install();
    await page.goto(svc.base + "/ui/videos");
    // The start-up calls go out whatever the visibility.
    await waitFor("the plugin list", () => api("/api/plugins").length === 1);
    // Two periods of the 2-s schedule and more, on the page's clock.
    await page.clock.runFor(4500);
    await settled(page, api);
    assert.equal(api("/api/overview").length, 0);
    assert.equal(api("/api/folders").length, 0);
    assert.equal(api("/api/tasks").length, 0);
    await page.evaluate(() => window.__show());
    await waitFor("the refresh on becoming visible", () => api("/api/overview").length >= 1);
    await context.close();
  });

  test("a page change refreshes the polled data at once, not on the next tick", async () => {
    const { context, page, api } = await openPage();
    // The page's clock stands still: no 2-s tick ever fires, so every poll
    // after the first is one that something asked for.
    const start = new Date("2026-03-01T08:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
    await page.goto(svc.base + "/ui/videos");
    await waitFor("the first poll", () => api("/api/tasks").length === 1);
    assert.equal(api("/api/overview").length, 1);
    for (const [label, n] of [["资产库", 2], ["高频片段榜", 3], ["视频", 4]]) {
      await page.getByRole("menuitem", { name: label }).getByRole("link").click();
      await waitFor(`the refresh on opening ${label}`, () => api("/api/tasks").length === n);
      assert.equal(api("/api/overview").length, n, label);
      assert.equal(api("/api/folders").length, n, label);
    }
    assert.equal(new URL(api("/api/tasks").at(-1).url()).searchParams.get("limit"), "12");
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

describe("settings and access against the test service, with a home of its own", () => {
  let svc;
  let home;
  const skillsDir = new URL("../../web/skills/", import.meta.url);
  const seededMcp = JSON.stringify({ mcpServers: { other: { url: "http://other.example/mcp" } } }, null, 2);
  before(async () => {
    home = mkdtempSync(join(tmpdir(), "tavik-panel-home-"));
    mkdirSync(join(home, ".claude"));
    mkdirSync(join(home, ".cursor"));
    writeFileSync(join(home, ".cursor", "mcp.json"), seededMcp);
    svc = await startService([], { HOME: home });
  });
  after(async () => {
    await svc?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test("remote tab: a token set there admits the remote listener; lab: a switched plugin shows pending restart", async () => {
    const { context, page } = await openPage();
    await page.goto(svc.base + "/ui/settings?tab=token", { waitUntil: "domcontentloaded" });
    await page.getByTestId("settings-remote").waitFor();
    assert.equal(new URL(page.url()).searchParams.get("tab"), "token");
    await page.getByRole("textbox", { name: "管理令牌" }).fill(" tok-0123 ");
    await page.getByTestId("settings-remote").getByRole("button", { name: "保存" }).click();
    await page.getByText("已保存；其他设备访问时需要输入这个令牌").waitFor();
    const ask = (headers) => fetch(svc.remote + "/api/plugins", { headers });
    assert.equal((await ask({})).status, 403);
    assert.equal((await ask({ "X-Admin-Token": "tok-0123" })).status, 200);
    assert.equal(await page.evaluate(() => localStorage.getItem("tavik_admin_token")), "tok-0123");

    await page.getByRole("tab", { name: "实验室" }).click();
    await page.getByTestId("settings-lab").waitFor();
    await page.getByRole("switch", { name: "实验室插件" }).click();
    await page.getByTestId("settings-lab").getByText("重启后生效").waitFor();
    await context.close();
  });

  test("access: skills into the detected target equal the built-in texts; the MCP entry beside a seeded one; keys down to the last", async () => {
    const { context, page } = await openPage();
    await page.goto(svc.base + "/ui/access", { waitUntil: "domcontentloaded" });
    const tab = page.getByTestId("access-skill");
    await tab.getByRole("checkbox", { name: /Claude Code/ }).waitFor();
    assert.equal(await tab.getByRole("checkbox", { name: /Claude Code/ }).isChecked(), true);
    // ~/.cursor exists too; nothing else does.
    assert.equal(await tab.getByRole("checkbox", { name: /Cursor/ }).isChecked(), true);
    assert.equal(await tab.getByRole("checkbox", { name: /Windsurf/ }).isChecked(), false);
    await tab.getByRole("button", { name: "安装技能" }).click();
    await tab.getByText("技能已安装").waitFor();
    for (const id of ["tavik-creative-analysis", "vsx-render"]) {
      const want = readFileSync(new URL(`${id}/SKILL.md`, skillsDir));
      for (const app of [".claude", ".cursor"]) {
        assert.ok(readFileSync(join(home, app, "skills", id, "SKILL.md")).equals(want), `${app} ${id}`);
      }
    }

    await page.getByRole("tab", { name: "MCP 接入" }).click();
    const mcp = page.getByTestId("access-mcp");
    await mcp.getByRole("checkbox", { name: /Cursor/ }).waitFor();
    assert.equal(await mcp.getByRole("checkbox", { name: /Cursor/ }).isChecked(), true);
    // The clients found in this home (~/.cursor, ~/.claude) and no other.
    const ticked = await mcp.locator("label.ant-checkbox-wrapper-checked").allInnerTexts();
    assert.deepEqual(ticked.map((t) => t.split(/\s/)[0]).sort(), ["Claude", "Cursor"]);
    await mcp.getByRole("button", { name: "写入 MCP 配置" }).click();
    await mcp.getByText("已写入 MCP 配置，重启对应的 AI 助手后生效").waitFor();
    const written = JSON.parse(readFileSync(join(home, ".cursor", "mcp.json"), "utf8"));
    assert.deepEqual(written.mcpServers.other, { url: "http://other.example/mcp" });
    assert.match(written.mcpServers.tavik.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    assert.equal(readFileSync(join(home, ".cursor", "mcp.json.tavik-bak"), "utf8"), seededMcp);

    await page.getByRole("tab", { name: "访问密钥" }).click();
    const keys = page.getByTestId("access-apikey");
    await keys.getByRole("textbox", { name: "密钥名称" }).fill("测试助手");
    await keys.getByRole("button", { name: "创建密钥" }).click();
    await keys.getByText("测试助手").waitFor();
    await keys.getByRole("switch", { name: "MCP 访问校验" }).click();
    await keys.getByText("MCP 访问校验已开启：请求需带访问密钥").waitFor();
    await keys.getByRole("button", { name: "删除" }).click();
    await keys.getByText("已删除最后一个密钥，MCP 访问校验已自动关闭").waitFor();
    assert.equal(await keys.getByRole("switch", { name: "MCP 访问校验" }).isChecked(), false);
    await context.close();
  });

  test("access: a failed install item shows its own words, the manual snippet included, and success only where it was", async () => {
    const call = async (method, path, body) => {
      const r = await fetch(svc.base + path, { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      assert.equal(r.status, 200, `${method} ${path}: ${await r.text()}`);
    };
    // Access control on with a key, which Trae's entry cannot carry; a
    // Windsurf file with comments, which is never rewritten; a custom skill
    // directory below a plain file.
    await call("POST", "/api/mcpauth/keys", { name: "安装测试" });
    await call("PUT", "/api/mcpauth", { enabled: true });
    mkdirSync(join(home, ".trae"));
    mkdirSync(join(home, ".codeium", "windsurf"), { recursive: true });
    const commented = '// 我的设置\n{"mcpServers": {}}\n';
    const windsurf = join(home, ".codeium", "windsurf", "mcp_config.json");
    writeFileSync(windsurf, commented);
    writeFileSync(join(home, "blocker"), "a file");
    const { context, page } = await openPage();

    await page.goto(svc.base + "/ui/access?tab=mcp", { waitUntil: "domcontentloaded" });
    const mcp = page.getByTestId("access-mcp");
    await mcp.getByRole("checkbox", { name: /Trae/ }).waitFor();
    const ticked = await mcp.locator("label.ant-checkbox-wrapper-checked").allInnerTexts();
    assert.deepEqual(ticked.map((t) => t.split(/\s/)[0]).sort(), ["Claude", "Cursor", "Trae", "Windsurf"]);
    await mcp.getByRole("button", { name: "写入 MCP 配置" }).click();
    const outcome = mcp.getByTestId("install-outcome");
    await outcome.getByText("2 项成功，2 项失败").waitFor();
    assert.equal(await mcp.getByText("已写入 MCP 配置，重启对应的 AI 助手后生效").count(), 0);
    const done = await outcome.getByTestId("install-done").allInnerTexts();
    assert.deepEqual(done.map((t) => t.split(/\s/)[0]).sort(), ["Claude", "Cursor"]);
    const failed = outcome.getByTestId("install-failed");
    assert.equal(await failed.count(), 2);
    const trae = await failed.filter({ hasText: "Trae" }).innerText();
    assert.match(trae, /Trae 的 MCP 配置只支持 url 字段，无法携带访问密钥；请先在 Tavik「访问密钥」页关闭校验，或手动配置/);
    const manual = await failed.filter({ hasText: "Windsurf" }).innerText();
    assert.ok(manual.includes("配置文件不是合法的 JSON（可能含注释）"), manual);
    assert.ok(manual.includes("，未做任何改动；请手动编辑 " + windsurf + " 添加以下配置："), manual);
    // The snippet to paste, laid out as the service wrote it.
    const snippet = JSON.parse(manual.slice(manual.indexOf("{")));
    assert.match(snippet.mcpServers.tavik.serverUrl, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    assert.match(snippet.mcpServers.tavik.headers.Authorization, /^Bearer \S+$/);
    assert.equal(readFileSync(windsurf, "utf8"), commented);

    await page.getByRole("tab", { name: "技能 Skill" }).click();
    const skill = page.getByTestId("access-skill");
    await skill.getByRole("checkbox", { name: /Trae/ }).waitFor();
    const blocked = join(home, "blocker", "skills");
    await skill.getByRole("textbox", { name: "自定义目录" }).fill(blocked);
    await skill.getByRole("button", { name: "安装技能" }).click();
    const skillOutcome = skill.getByTestId("install-outcome");
    // Two skills into Claude, Cursor, Windsurf and Trae, and the custom one.
    await skillOutcome.getByText("8 项成功，2 项失败").waitFor();
    assert.equal(await skill.getByText("技能已安装").count(), 0);
    assert.equal(await skillOutcome.getByTestId("install-done").count(), 8);
    const refused = await skillOutcome.getByTestId("install-failed").allInnerTexts();
    assert.equal(refused.length, 2);
    for (const id of ["tavik-creative-analysis", "vsx-render"]) {
      const item = refused.find((t) => t.includes(id));
      assert.ok(item, id);
      assert.ok(item.includes(`自定义目录 (${blocked})`), item);
      assert.ok(item.includes(join(blocked, id, "SKILL.md")), item);
      assert.match(item, /创建目录失败: /);
    }
    await call("PUT", "/api/mcpauth", { enabled: false });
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
    const made = overrides[url.pathname]?.(url, route.request());
    const body = made ?? (url.pathname === "/api/videos" ? videosFor(url.searchParams.get("path"))
      : url.pathname === "/api/search" ? { query: url.searchParams.get("q"), mode: "hybrid", total: 0, hits: [] }
      : canned[url.pathname]);
    if (!body) return route.fulfill({ status: 404, body: "no canned reply for " + url.pathname });
    if (body.status) return route.fulfill({ status: body.status, body: body.text ?? "" });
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
  test("search tab: the vector engine migration and its words", async () => {
    const { context, page } = await openPage();
    let calls = 0;
    await answerCanned(page, {
      "/api/vector-engine/migrate": (url, req) => {
        calls++;
        assert.equal(req.method(), "POST");
        return calls === 1
          ? { configured: "sqlitevec", migrated: 0, results: [{ folder: "/srv/视频 素材", from: "blob", to: "sqlitevec", migrated: false, error: "打开 vectors.db: 磁盘已满" }] }
          : { configured: "sqlitevec", migrated: 1, results: [{ folder: "/srv/视频 素材", from: "blob", to: "sqlitevec", migrated: true }] };
      },
    });
    await page.goto(svc.base + "/ui/settings?tab=clip", { waitUntil: "domcontentloaded" });
    const card = page.getByTestId("vector-engine");
    await card.getByRole("button", { name: "迁移到大规模存储" }).click();
    await card.getByText("迁移失败：打开 vectors.db: 磁盘已满").waitFor();
    await card.getByRole("button", { name: "迁移到大规模存储" }).click();
    await card.getByText("迁移完成，已改用新的存储方式").waitFor();
    await context.close();
  });

  test("the set-up wizard: mode from the status, a refused download sent again after 400 ms, the saved settings, skip", async () => {
    const { context, page } = await openPage();
    const downloads = [];
    let put = null;
    let completes = [];
    const setup = { initialized: false, search: { mode: "off" },
      tools: { ffmpeg: { ok: true, detail: "/usr/bin/ffmpeg" }, ffprobe: { ok: true, detail: "/usr/bin/ffprobe" }, onnxruntime: { ok: true, detail: "/x/libonnxruntime.so" } } };
    const mm = { default_id: "embeddinggemma-2", models: [{ id: "embeddinggemma-2", name: "EmbeddingGemma", installation: { state: "not_installed" } }] };
    await answerCanned(page, {
      "/api/setup/status": () => setup,
      "/api/multimodal-models": () => mm,
      "/api/multimodal-models/download": (url, req) => {
        downloads.push({ at: Date.now(), body: req.postData() });
        return downloads.length === 1 ? { status: 409, text: "另一个下载正在进行" } : { ok: true };
      },
      "/api/settings": (url, req) => {
        if (req.method() === "PUT") put = JSON.parse(req.postData());
        return canned["/api/settings"];
      },
      "/api/setup/complete": (url, req) => { completes.push(req.postData()); return completes.length === 1 ? { status: 500, text: "写入失败" } : { ok: true }; },
    });
    await page.goto(svc.base + "/ui/videos", { waitUntil: "domcontentloaded" });
    const wizard = page.getByRole("dialog", { name: "Tavik 首次设置" });
    await wizard.getByTestId("wizard-check").waitFor();
    await wizard.getByRole("button", { name: "下一步" }).click();
    assert.equal(await wizard.getByRole("radio", { name: /全能搜索/ }).isChecked(), true);
    await wizard.getByRole("button", { name: "下一步" }).click();
    await wizard.getByTestId("wizard-models").getByRole("button", { name: "下载" }).first().waitFor();
    // Speech is ready in the canned catalogue; only the multimodal model needs a download.
    await wizard.getByTestId("wizard-models").getByRole("button", { name: "下载" }).click();
    await waitFor("the repeated download", () => downloads.length === 2);
    assert.ok(downloads[1].at - downloads[0].at >= 400, `${downloads[1].at - downloads[0].at} ms apart`);
    assert.deepEqual(downloads.map((d) => JSON.parse(d.body)), [{ id: "embeddinggemma-2" }, { id: "embeddinggemma-2" }]);
    await wizard.getByRole("button", { name: "下一步" }).click();
    await wizard.getByRole("button", { name: "完成" }).click();
    await wizard.getByText("保存失败：写入失败").waitFor();
    const s = canned["/api/settings"];
    assert.deepEqual(put, {
      vector_engine: "blob",
      asr: { ...s.asr, backend: "local", local_model: "sense-voice" },
      embedding: { ...s.embedding, backend: "off", model: "" },
      clip: { ...s.clip, backend: "off", model: "", level: "grid" },
      multimodal: { ...s.multimodal, backend: "gemma", model: "embeddinggemma-2", dim: 256, audio: true },
      vlm: s.vlm, describe: s.describe, similarity: { threshold: 0.8 },
    });
    assert.equal(completes[0], null);
    await wizard.getByRole("button", { name: "跳过" }).click();
    await wizard.waitFor({ state: "hidden" });
    assert.equal(completes[1], '{"skip":true}');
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

  const pages = ["videos", "frequent", "assets", "adsync", "tasks", "settings", "settings?tab=search", "settings?tab=vlm",
                 "settings?tab=remote", "settings?tab=lab", "settings?tab=logs", "access", "access?tab=mcp", "access?tab=apikey"];
  const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
  for (const theme of ["light", "dark"]) {
    test(`${theme}: not blank, themed, no horizontal overflow, no console error or failed request`, async () => {
      for (const viewport of sizes) {
        const { context, page, errors } = await openPage({ viewport }, (t) => localStorage.setItem("tavik_theme", t));
        await context.addInitScript((t) => localStorage.setItem("tavik_theme", t), theme);
        const failed = [];
        const consoleErrors = [];
        page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
        // A navigation cancels the polls in flight; that is no failure.
        page.on("requestfailed", (r) => {
          const why = r.failure()?.errorText ?? "";
          if (!/ERR_ABORTED/.test(why)) failed.push(`${r.url()} (${why})`);
        });
        page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
        await answerCanned(page);
        await page.goto(svc.base + "/ui/videos", { waitUntil: "domcontentloaded" });
        for (const name of pages) {
          // The panel's own router moves between pages, as a click would, without loading the bundle again.
          await page.evaluate((to) => {
            history.pushState(null, "", to);
            dispatchEvent(new PopStateEvent("popstate"));
          }, "/ui/" + name);
          const label = { videos: "视频", frequent: "高频片段榜", assets: "资产库", adsync: "广告素材", tasks: "任务队列", settings: "设置", access: "接入" }[name.split("?")[0]];
          await waitFor(`the ${name} page`, async () => (await page.title()) === label + SUFFIX);
          await page.waitForLoadState("networkidle");
          await assertDrawn(page, `${name} ${viewport.width}x${viewport.height} ${theme}`, theme);
          if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name.replace("?tab=", "-")}-${viewport.width}-${theme}.png`, fullPage: true });
        }
        assert.deepEqual(failed, []);
        assert.deepEqual(consoleErrors, []);
        assert.deepEqual(errors, []);
        await context.close();
      }
    });
  }
});
