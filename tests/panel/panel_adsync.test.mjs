// The configuration panel's ad-sync page in headless Chromium against the
// real ad-sync plugin: service_host --adsync seeds two target folders
// (three accounts in daemon.toml, 40 days of metrics, a removed asset, two
// downloaded creatives, two runs) and scripts the platforms to refuse every
// discovery. What the page shows is checked against the ads.db files, read
// with the sqlite3 shell.
//
//   SERVICE_HOST=build/dev/bin/service_host PANEL_SHOTS=/tmp/shots node --test panel_adsync.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { SHOTS, launchBrowser, newContext, requireTools, waitFor } from "./support.mjs";

const HOST = process.env.SERVICE_HOST;
const TITLE = "广告素材 · Tavik 配置面板";

requireTools(HOST, "SERVICE_HOST");

// Rows of `sql` on a folder's ads.db, as the sqlite3 shell reads them.
function rows(folder, sql) {
  const out = execFileSync("sqlite3", ["-readonly", "-json", join(folder, ".tavik", "ads.db"), sql], { encoding: "utf8" });
  return out.trim() ? JSON.parse(out) : [];
}

// The host's windows are in UTC (TZ below): the last `days` dates, today included.
function windowOf(days) {
  const day = (back) => new Date(Date.now() - back * 86400000).toISOString().slice(0, 10);
  return { since: day(days - 1), until: day(0) };
}

// Each listed asset of a folder with its metrics summed over the window,
// straight from the tables.
function assetSums(folder, days, platform = "") {
  const { since, until } = windowOf(days);
  return rows(folder, `
    SELECT a.id, a.account_id, a.platform, a.type, a.status, a.bytes,
           COALESCE(SUM(m.impressions), 0) AS impressions, COALESCE(SUM(m.clicks), 0) AS clicks,
           COALESCE(SUM(m.cost_micros), 0) AS cost_micros, COALESCE(SUM(m.conversions), 0) AS conversions,
           COALESCE(SUM(m.video_views), 0) AS video_views
    FROM assets a
    LEFT JOIN ad_assets l ON l.asset_id = a.id
    LEFT JOIN insights_daily m ON m.ad_id = l.ad_id AND m.date BETWEEN '${since}' AND '${until}'
    WHERE a.status != 'removed' ${platform ? `AND a.platform = '${platform}'` : ""}
    GROUP BY a.id`);
}

const bytesText = (b) => (b < 1024 ? `${b.toFixed(1)} B` : b < 1024 ** 2 ? `${(b / 1024).toFixed(1)} KB` : `${(b / 1024 ** 2).toFixed(1)} MB`);
const localTime = (s) => new Date(s).toLocaleString("zh-CN", { hour12: false, timeZone: "UTC" });

// The numbers an asset row of the page shows.
function shown(text) {
  const n = (label) => Number(text.match(new RegExp(`${label} ([\\d.]+)`))?.[1]);
  return {
    id: text.split("\n")[0].trim(),
    impressions: n("展示"), clicks: n("点击"), cost: text.match(/花费 ([\d.]+)/)?.[1], conversions: n("转化"), video_views: n("播放"),
  };
}

describe("the ad-sync page against the real plugin", () => {
  let child, base, seed, browser, context, page;
  const A = () => join(seed, "A");
  const B = () => join(seed, "B");
  const requests = [];
  const responses = [];
  const pageErrors = [];

  before(async () => {
    seed = mkdtempSync(join(tmpdir(), "tavik-panel-adsync-"));
    child = spawn(HOST, ["--adsync", seed], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, TZ: "UTC" } });
    const line = await new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).once("line", resolve);
      child.once("exit", (code) => reject(new Error(`service_host exited with ${code}`)));
    });
    base = line.split(" ")[1];
    browser = await launchBrowser();
    context = await newContext(browser, { viewport: { width: 1280, height: 800 }, timezoneId: "UTC" });
    page = await context.newPage();
    page.on("request", (r) => requests.push(r));
    page.on("response", (r) => responses.push(r));
    page.on("pageerror", (e) => pageErrors.push(e.message));
    await page.goto(base + "/ui/adsync", { waitUntil: "domcontentloaded" });
    await waitFor("the ad-sync page", async () => (await page.title()) === TITLE);
  });
  after(async () => {
    await browser?.close();
    if (child && child.exitCode === null) {
      await new Promise((resolve) => { child.once("exit", resolve); child.kill("SIGTERM"); });
    }
    if (seed) rmSync(seed, { recursive: true, force: true });
  });

  const account = (name) => page.getByTestId("ad-account").filter({ hasText: name });
  // An option of the open drop-down (closed ones stay in the page).
  const option = (title) => page.locator(".ant-select-dropdown:visible").getByTitle(title, { exact: true });
  // An option is chosen by its own click event: on a starved page a
  // drop-down can be drawn at a stale place and put right between the
  // press and the release of a pointer's click, whose halves then land on
  // different options and choose none.
  const pick = (title) => option(title).dispatchEvent("click");
  const choose = async (label, title) => {
    await page.getByRole("combobox", { name: label }).click();
    await pick(title);
  };
  const assetRequests = () => requests.filter((r) => new URL(r.url()).pathname === "/api/adsync/assets");

  test("accounts: the overview's settings, flags and states, never a credential; the sync history", async () => {
    await page.getByText("周期 6h0m0s").waitFor();
    for (const text of ["同步中", "回看 30 天", "Google 视频：通过 yt-dlp 下载"]) await page.getByText(text).first().waitFor();
    assert.equal(await page.getByTestId("ad-account").count(), 3);
    const state = Object.fromEntries([A(), B()].flatMap((f) => rows(f, "SELECT * FROM accounts")).map((r) => [r.id, r]));
    const count = (folder, id) => rows(folder, `SELECT COUNT(*) AS n FROM assets WHERE account_id = '${id}' AND status != 'removed'`)[0].n;
    const want = [
      ["m1 name", ["Meta", `${count(A(), "m1")} 个素材`, `${A()} · act_1-2-3`, `上次同步 ${localTime(state.m1.last_sync_at)}`,
                   "访问令牌已配置 · 应用未配置"]],
      ["m2 name", ["Google Ads", "已停用", `${count(A(), "m2")} 个素材`, "上次同步 尚未同步", "OAuth 已配置"]],
      ["t1 name", ["腾讯广告", `${count(B(), "t1")} 个素材`, `${B()} · act_1-2-3`, "应用已配置 · 授权未配置", state.t1.last_error]],
    ];
    for (const [name, texts] of want) {
      const text = await account(name).innerText();
      for (const t of texts) assert.ok(text.includes(t), `${name}: ${JSON.stringify(t)} in ${JSON.stringify(text)}`);
    }
    assert.equal(await account("m1 name").getByText("已停用").count(), 0);
    assert.equal(state.t1.last_error, "授权已过期，请重新授权");
    const overview = responses.find((r) => new URL(r.url()).pathname === "/api/adsync/overview");
    assert.ok(!(await overview.text()).includes("SECRET"), "a credential in the overview");
    assert.ok(!(await page.content()).includes("SECRET"), "a credential reached the page");

    await account("m1 name").getByText("记录", { exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "同步记录 · m1" });
    await dialog.getByRole("listitem").first().waitFor();
    const runs = rows(A(), "SELECT * FROM sync_runs WHERE account_id = 'm1' ORDER BY seq DESC");
    const items = await dialog.getByRole("listitem").allInnerTexts();
    assert.equal(items.length, runs.length);
    runs.forEach((run, i) => {
      const stats = JSON.parse(run.stats);
      const detail = run.ok ? `素材 ${stats.assets} · 下载 ${stats.downloaded} · 引用 ${stats.references} · 失败 ${stats.failed} · 数据 ${stats.insights}` : run.error;
      const flat = (t) => t.replace(/\s+/g, "");
      assert.equal(flat(items[i]), flat(`${run.ok ? "成功" : "失败"} ${localTime(run.started_at)} ${detail}`));
    });
    assert.deepEqual(items.map((t) => t.slice(0, 2)), ["成功", "失败"], "the seeded runs, newest first");
    await dialog.locator(".ant-modal-close").click();
    await dialog.waitFor({ state: "hidden" });
  });

  test("assets: the order and filters the page asks for, with the sums of the seeded rows", async () => {
    const check = async (days, order, platform, key) => {
      const want = [A(), B()].flatMap((f) => assetSums(f, days, platform));
      await waitFor(`the request for ${days} days by ${order}`, async () => {
        const last = assetRequests().at(-1);
        if (!last) return false;
        const q = new URL(last.url()).searchParams;
        return q.get("days") === String(days) && q.get("order_by") === order && (q.get("platform") ?? "") === platform &&
          (await last.response()) !== null;
      });
      const byId = Object.fromEntries(want.map((w) => [w.id, w]));
      const verify = async () => {
        const got = (await page.getByTestId("ad-asset").allInnerTexts()).map(shown);
        assert.deepEqual(got.map((g) => g.id).sort(), want.map((w) => w.id).sort(), `${days} ${order} ${platform}`);
        for (const g of got) {
          const w = byId[g.id];
          assert.deepEqual(g, { id: w.id, impressions: w.impressions, clicks: w.clicks, cost: (w.cost_micros / 1e6).toFixed(2),
                                conversions: w.conversions, video_views: w.video_views }, g.id);
        }
        const values = got.map((g) => byId[g.id][key]);
        assert.deepEqual(values, [...values].sort((x, y) => y - x), `ordered by ${key}, highest first`);
        return got.map((g) => g.id);
      };
      // The reply is in; the list follows it on the next render.
      await waitFor(`the list for ${days} days by ${order}`, () => verify().then(() => true, () => false)).catch(() => {});
      return verify();
    };
    // The defaults: 7 days by spend over every account folder.
    assert.deepEqual(await check(7, "spend", "", "cost_micros"), ["google:g1", "tencent:timg", "meta:vid1", "meta:img1"]);
    const items = await page.getByTestId("ad-asset").allInnerTexts();
    const img1 = items.find((t) => t.startsWith("meta:img1"));
    assert.ok(img1.includes("已下载") && img1.includes(bytesText(rows(A(), "SELECT bytes FROM assets WHERE id = 'meta:img1'")[0].bytes)), img1);
    assert.ok(items.find((t) => t.startsWith("meta:vid1")).includes("待下载"));
    assert.ok(!items.some((t) => t.startsWith("meta:gone")), "a removed asset is not listed");
    assert.equal(rows(A(), "SELECT status FROM assets WHERE id = 'meta:gone'")[0].status, "removed");

    await choose("排序", "按展示");
    // Over 7 days the peak twenty days back is outside; over 30 it ranks vid1 first.
    assert.equal((await check(7, "impressions", "", "impressions"))[0], "tencent:timg");
    await choose("天数", "近 30 天");
    assert.equal((await check(30, "impressions", "", "impressions"))[0], "meta:vid1");
    await choose("平台", "Meta");
    assert.deepEqual((await check(30, "impressions", "meta", "impressions")).sort(), ["meta:img1", "meta:vid1"]);
    await choose("排序", "按播放");
    await check(30, "video_views", "meta", "video_views");
    await choose("平台", "全部平台");
    await choose("排序", "按花费");
    await choose("天数", "近 7 天");
    await check(7, "spend", "", "cost_micros");
  });

  test("a downloaded image's preview loads through the file route with the sandbox headers", async () => {
    for (const [id, folder, file, type] of [["meta:img1", A(), "meta/m1/img1.jpg", "image/jpeg"], ["tencent:timg", B(), "tencent/t1/timg.png", "image/png"]]) {
      const img = page.getByTestId("ad-asset").filter({ hasText: id }).locator("img");
      await img.scrollIntoViewIfNeeded();
      await waitFor(`the preview of ${id}`, () => img.evaluate((i) => i.complete && i.naturalWidth > 0));
      const src = new URL(await img.getAttribute("src"), base);
      assert.equal(src.pathname, `/api/adsync/assets/${encodeURIComponent(id)}/file`);
      assert.equal(src.searchParams.get("path"), folder);
      assert.deepEqual(await img.evaluate((i) => [i.naturalWidth, i.naturalHeight]), [320, 180]);
      const reply = await waitFor(`the reply for ${id}`, () => responses.find((r) => r.url() === src.href));
      const h = reply.headers();
      assert.equal(reply.status(), 200);
      assert.equal(h["content-type"], type);
      assert.equal(h["x-content-type-options"], "nosniff");
      assert.equal(h["content-security-policy"], "sandbox");
      assert.equal(h["content-disposition"], `inline; filename="${file.split("/").pop()}"`);
      assert.ok((await reply.body()).equals(readFileSync(join(folder, file))), `${id}: the bytes on disk`);
    }
    // Videos and files not downloaded get no preview request.
    assert.equal(await page.getByTestId("ad-asset").filter({ hasText: "meta:vid1" }).locator("img").count(), 0);
    assert.equal(responses.filter((r) => /\/file\?/.test(r.url())).every((r) => r.status() === 200), true);
  });

  test("daily insights of one asset, from the panel's origin, equal the seeded days", async () => {
    // The page lists sums only; its origin asks for the days as the MCP tools do.
    const { since, until } = windowOf(30);
    const want = rows(A(), `
      SELECT m.date, SUM(m.impressions) AS impressions, SUM(m.clicks) AS clicks, SUM(m.cost_micros) AS cost_micros,
             SUM(m.conversions) AS conversions, SUM(m.conversion_value) AS conversion_value, SUM(m.video_views) AS video_views
      FROM insights_daily m JOIN ad_assets l ON l.ad_id = m.ad_id
      WHERE l.asset_id = 'meta:vid1' AND m.date BETWEEN '${since}' AND '${until}' GROUP BY m.date ORDER BY m.date`);
    const got = await page.evaluate(async () => {
      const r = await fetch("/api/adsync/insights?scope=asset&scope_id=meta%3Avid1&days=30");
      return { status: r.status, body: await r.json() };
    });
    assert.equal(got.status, 200);
    assert.equal(want.length, 30);
    assert.deepEqual(got.body.points, want);
    assert.ok(got.body.points.some((p) => p.impressions === 1002), "the peak day");
  });

  test("errors come with the server's texts; a verification shows what it found", async () => {
    await page.getByRole("button", { name: "添加账号" }).click();
    const form = page.getByRole("dialog", { name: "添加账号" });
    await form.getByRole("combobox").click();
    await pick("腾讯广告");
    await form.getByRole("button", { name: "获取授权地址" }).click();
    await form.getByRole("alert").getByText("client_id 必填（腾讯广告开发者门户应用 ID）", { exact: true }).waitFor();
    await form.locator(".ant-modal-close").click();
    await form.waitFor({ state: "hidden" });

    await account("m1 name").getByText("验证", { exact: true }).click();
    await page.getByRole("alert").getByText("验证通过：0 个广告账户", { exact: true }).waitFor();
  });

  test("while the overview is slow, the listed assets ask for no preview; once it is in, each asks with its folder", async () => {
    // The file route's `path` is the account's folder, which only the overview gives.
    const ctx = await newContext(browser, { viewport: { width: 1280, height: 2000 }, timezoneId: "UTC" });
    let release;
    const held = new Promise((r) => { release = r; });
    await ctx.route("**/api/adsync/overview", async (route) => { await held; await route.continue(); });
    const p = await ctx.newPage();
    const problems = [];
    const files = [];
    p.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
    p.on("pageerror", (e) => problems.push(e.message));
    p.on("response", (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
    p.on("request", (r) => { if (new URL(r.url()).pathname.endsWith("/file")) files.push(new URL(r.url())); });
    await p.goto(base + "/ui/adsync", { waitUntil: "domcontentloaded" });
    await waitFor("the assets before the overview", async () => (await p.getByTestId("ad-asset").count()) === 4);
    assert.equal(await p.getByTestId("ad-account").count(), 0, "the overview is still held");
    assert.equal(await p.getByTestId("ad-asset").locator("img").count(), 0, "a preview without its folder");
    release();
    const imgs = p.getByTestId("ad-asset").locator("img");
    await waitFor("the two previews", async () => (await imgs.count()) === 2);
    for (let i = 0; i < 2; i++) await waitFor("a preview", () => imgs.nth(i).evaluate((x) => x.complete && x.naturalWidth > 0));
    const folders = { "meta:img1": A(), "tencent:timg": B() };
    assert.deepEqual(files.map((u) => [decodeURIComponent(u.pathname.split("/")[4]), u.searchParams.get("path")]).sort(),
                     Object.entries(folders).sort());
    assert.deepEqual(problems, []);
    await ctx.close();
  });

  // Chromium drops requests in flight when the machine's network changes:
  // a read that fails once is asked for again, and the page comes whole.
  test("a lost reply is asked for again: the plugin list, the ad-sync overview", async () => {
    for (const path of ["/api/plugins", "/api/adsync/overview"]) {
      const ctx = await newContext(browser, { viewport: { width: 1280, height: 2000 }, timezoneId: "UTC" });
      let asked = 0;
      await ctx.route((url) => url.pathname === path, (route) => (asked++ === 0 ? route.abort("failed") : route.continue()));
      const p = await ctx.newPage();
      await p.goto(base + "/ui/adsync", { waitUntil: "domcontentloaded" });
      // The previews need the folders only the overview gives.
      await waitFor(`the page after a lost ${path}`, async () => (await p.getByTestId("ad-asset").locator("img").count()) === 2);
      assert.equal(await p.getByTestId("ad-account").count(), 3, path);
      assert.equal(await p.title(), TITLE, path);
      assert.ok(asked >= 2, `${path}: ${asked}`);
      await ctx.close();
    }
  });

  test("a list's reply that comes after a later filter's is not shown", async () => {
    // The first list (7 days) is held until the page has drawn the 30-day one.
    const ctx = await newContext(browser, { viewport: { width: 1280, height: 800 }, timezoneId: "UTC" });
    const isList = (url, days) => url.pathname === "/api/adsync/assets" && url.searchParams.get("days") === days;
    let release;
    const held = new Promise((r) => { release = r; });
    await ctx.route((url) => isList(url, "7"), async (route) => { await held; await route.continue(); });
    const p = await ctx.newPage();
    const late = p.waitForRequest((r) => isList(new URL(r.url()), "7"));
    await p.goto(base + "/ui/adsync", { waitUntil: "domcontentloaded" });
    await p.getByRole("combobox", { name: "天数" }).click();
    await p.locator(".ant-select-dropdown:visible").getByTitle("近 30 天", { exact: true }).dispatchEvent("click");
    const impressions = async () => (await p.getByTestId("ad-asset").allInnerTexts()).map(shown).map((g) => [g.id, g.impressions]).sort();
    const over = (days) => [A(), B()].flatMap((f) => assetSums(f, days)).map((w) => [w.id, w.impressions]).sort();
    assert.notDeepEqual(over(7), over(30), "the windows must differ to tell the replies apart");
    await waitFor("the 30-day list", async () => JSON.stringify(await impressions()) === JSON.stringify(over(30)));
    release();
    // No reply at all (the request lost on the way) cannot land either.
    await (await (await late).response())?.finished();
    // Two frames: the reply's handler and the render it would start have run.
    await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await impressions(), over(30));
    await ctx.close();
  });

  test("screenshots: 1280x800 and 390x844, light and dark, not blank, no overflow, no broken image", async () => {
    if (SHOTS) mkdirSync(SHOTS, { recursive: true });
    for (const theme of ["light", "dark"]) {
      // One load per theme; the narrow layout follows a resize.
      const ctx = await newContext(browser, { viewport: { width: 1280, height: 800 }, timezoneId: "UTC" });
      await ctx.addInitScript((t) => localStorage.setItem("tavik_theme", t), theme);
      const p = await ctx.newPage();
      const problems = [];
      p.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
      p.on("pageerror", (e) => problems.push(e.message));
      p.on("response", (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
      await p.goto(base + "/ui/adsync", { waitUntil: "domcontentloaded" });
      for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await p.setViewportSize(viewport);
        await p.getByTestId("ad-asset").first().waitFor();
        const imgs = p.getByTestId("ad-asset").locator("img");
        for (let i = 0; i < (await imgs.count()); i++) {
          await imgs.nth(i).scrollIntoViewIfNeeded();
          await waitFor("a preview", () => imgs.nth(i).evaluate((x) => x.complete && x.naturalWidth > 0));
        }
        await p.evaluate(() => window.scrollTo(0, 0));
        const facts = await p.evaluate(() => ({
          theme: document.documentElement.dataset.theme,
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          text: document.body.innerText.trim().length,
        }));
        const where = `${viewport.width}x${viewport.height} ${theme}`;
        assert.equal(facts.theme, theme, where);
        assert.ok(facts.overflow <= 0, `${where}: ${facts.overflow}px wider than the window`);
        assert.ok(facts.text > 100, `${where}: blank`);
        if (SHOTS) await p.screenshot({ path: join(SHOTS, `adsync-real-${viewport.width}-${theme}.png`), fullPage: true });
      }
      assert.deepEqual(problems, [], theme);
      await ctx.close();
    }
  });

  // Last: the queued run records its failure on the account.
  test("sync: the button queues an adsync task, the task page shows its failure, the account the run's error", async () => {
    const submitted = page.waitForResponse((r) => r.url().endsWith("/api/adsync/accounts/m1/sync"));
    await account("m1 name").getByText("同步", { exact: true }).click();
    const reply = await submitted;
    assert.equal(reply.status(), 200);
    assert.equal(reply.request().postData(), "{}");
    const { task } = await reply.json();
    assert.match(task.ID, /\S/);
    assert.match(task.State, /^(queued|running)$/);
    await page.getByRole("alert").getByText("已提交同步任务（任务队列可见）", { exact: true }).waitFor();

    const failure = "拉取广告与素材清单: 平台连接被拒绝";
    await waitFor("the run's end", async () => {
      const r = await page.evaluate(async () => (await fetch("/api/tasks?limit=200")).json());
      return r.tasks.find((t) => t.id === task.ID && t.state === "failed");
    });
    await page.evaluate(() => { history.pushState(null, "", "/ui/tasks"); dispatchEvent(new PopStateEvent("popstate")); });
    const row = page.getByTestId("task-row").filter({ hasText: task.ID });
    await row.waitFor();
    // The page draws the shell's last poll of the tasks, which can be a tick
    // behind the run's end.
    await waitFor("the row's failure", async () => (await row.innerText()).includes(failure));
    const text = await row.innerText();
    for (const t of ["失败", "广告素材同步", "m1 name", failure]) assert.ok(text.includes(t), `${JSON.stringify(t)} in ${JSON.stringify(text)}`);
    await choose("任务类型", "广告");
    await waitFor("the ad group", () => requests.some((r) => new URL(r.url()).searchParams.get("kind") === "adsync"));
    await row.waitFor();

    await page.evaluate(() => { history.pushState(null, "", "/ui/adsync"); dispatchEvent(new PopStateEvent("popstate")); });
    await account("m1 name").getByText(failure).waitFor();
    assert.equal(rows(A(), "SELECT last_error FROM accounts WHERE id = 'm1'")[0].last_error, failure);
    await account("m1 name").getByText("记录", { exact: true }).click();
    const newest = page.getByRole("dialog", { name: "同步记录 · m1" }).getByRole("listitem").first();
    await newest.getByText(failure).waitFor();
    assert.ok((await newest.innerText()).startsWith("失败"));
    assert.deepEqual(pageErrors, []);
  });
});
