// The configuration panel in headless Chromium against the real `tavik
// serve`: folders of ffmpeg-made videos indexed for real (speech through a
// loopback transcription service, pictures through a generated CLIP model),
// hand-written source files with their stills, and the real task runner.
// One service serves every flow, in order.
//
//   TAVIK_EXE=build/dev/bin/tavik PANEL_SHOTS=/tmp/shots node --test panel_e2e.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { SHOTS, launchBrowser, newContext, requireTools } from "./support.mjs";
import {
  TRANSCRIPT, makeHome, makeStill, makeVideo, makeWorld, probeSeconds, startService, startTranscriber, vsx, waitFor, writeSource,
} from "./e2e/library.mjs";

const EXE = process.env.TAVIK_EXE;

requireTools(EXE, "TAVIK_EXE");

let world;
let transcriber;
let svc;
let browser;
const ids = {};

const videosOf = async (folder) => (await svc.api("/api/videos?path=" + encodeURIComponent(folder))).videos ?? [];
const idle = async () => (await svc.api("/api/tasks?state=running,queued")).tasks?.length === 0;

before(async () => {
  world = makeWorld();
  transcriber = await startTranscriber();
  svc = await startService(EXE, world, transcriber);
  browser = await launchBrowser();
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  const rows = await waitFor("the library indexed at start", async () => {
    const v = await videosOf(world.library);
    return v.length === 3 && v.every((x) => x.status === "done") && (await idle()) && v;
  }, 120000);
  for (const v of rows) ids[v.filename] = v.video_id;

  // Source files: the opening video declares the assets; the red and the
  // blue video open on one shared still with the same action.
  const sources = join(world.library, ".tavik", "sources");
  const opening = ids["开场 镜头.v1.mp4"];
  mkdirSync(join(sources, "shared"), { recursive: true });
  mkdirSync(join(sources, `${opening}_anchors`), { recursive: true });
  makeStill(join(sources, "shared", "still.png"), "yellow");
  makeStill(join(sources, `${opening}_anchors`, "sh1.png"), "testsrc2");
  makeStill(join(sources, `${opening}_anchors`, "sh2.png"), "green");
  writeSource(world.library, opening, "开场", vsx("开场", 3, `    <character id="host" name="主持人"></character>
    <character id="guest" name="嘉宾"></character>
    <location id="stage" name="舞台"><description>大屏幕</description></location>
    <prop id="cup" name="保温杯"><description>银色</description></prop>
`, [
    { id: "sh1", start: 0, duration: 1.5, action: "登台", refs: "host stage", dialogue: TRANSCRIPT, speaker: "host", still: `${opening}_anchors/sh1.png`, at: 0.5 },
    { id: "sh2", start: 1.5, duration: 1.5, action: "举起保温杯", refs: "guest cup", still: `${opening}_anchors/sh2.png`, at: 2 },
  ]));
  for (const [name, title, tail] of [["红色 画面.mp4", "红", "红色收尾画面"], ["产品 demo.final.mp4", "蓝", "蓝色结尾字幕"]]) {
    writeSource(world.library, ids[name], title, vsx(title, 2, "", [
      { id: "a1", start: 0, duration: 1, action: "手持产品转向镜头", still: "shared/still.png" },
      { id: "a2", start: 1, duration: 1, action: tail },
    ]));
  }
});

after(async () => {
  await browser?.close();
  const code = await svc?.stop();
  await transcriber?.close();
  if (world && code === 0) rmSync(world.root, { recursive: true, force: true });
  else if (world) console.log(`kept ${world.root} (service exit ${code})`);
});

// A page that records its admin API requests, console errors and page errors.
async function openPage() {
  // Generous bounds for a loaded machine; every wait is on a condition.
  const context = await newContext(browser, { viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  const sentAt = new Map();
  page.on("request", (r) => {
    if (!new URL(r.url()).pathname.startsWith("/api/")) return;
    sentAt.set(r, Date.now());
    requests.push(r);
  });
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") errors.push(`${m.text()} ${m.location().url}`); });
  const api = (path, method = "GET") => requests.filter((r) => new URL(r.url()).pathname === path && r.method() === method);
  api.all = () => requests;
  return { context, page, requests, errors, api, sentAt };
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: join(SHOTS, `e2e-${name}.png`), fullPage: true });
}

// The requests of `api`'s page with this method and a path matching `re`.
function requestsTo(api, method, re) {
  return api.all().filter((r) => r.method() === method && re.test(new URL(r.url()).pathname));
}

const loaded = (img) => img.evaluate((i) => i.complete && i.naturalWidth > 0);

// The share of an element's drawn pixels that are near black, red and
// blue, from a screenshot decoded in `scratch` (a blank page).
async function colours(scratch, element) {
  const png = (await element.screenshot()).toString("base64");
  return scratch.evaluate(async (data) => {
    const img = new Image();
    img.src = "data:image/png;base64," + data;
    await img.decode();
    const g = new OffscreenCanvas(img.width, img.height).getContext("2d");
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, img.width, img.height).data;
    const n = px.length / 4;
    const share = { black: 0, red: 0, blue: 0 };
    for (let i = 0; i < px.length; i += 4) {
      const [r, gr, b] = [px[i], px[i + 1], px[i + 2]];
      if (Math.max(r, gr, b) < 40) share.black += 1 / n;
      if (r > 150 && gr < 90 && b < 90) share.red += 1 / n;
      if (b > 150 && r < 90 && gr < 90) share.blue += 1 / n;
    }
    return share;
  }, png);
}

// Waits for the thumbnail to be drawn as `want` says; the last colours
// seen are in the failure.
async function expectThumb(scratch, thumb, what, want) {
  let seen;
  await waitFor(what, async () => { seen = await colours(scratch, thumb); return want(seen); })
    .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(seen)}`); });
}

describe("the panel over the real service", () => {
  test("a folder added through the dialog's directory browser is indexed; its row goes from indexing to done", async () => {
    const { context, page, api, errors } = await openPage();
    await page.goto(svc.base + "/ui/videos");
    await waitFor("the library's rows", async () => (await page.getByTestId("video-name").count()) === 3);

    const release = transcriber.hold();
    try {
      await page.getByRole("button", { name: "添加目录" }).click();
      const dialog = page.getByRole("dialog", { name: "添加视频目录" });
      await dialog.getByRole("button", { name: "浏览…" }).click();
      const browserPane = dialog.getByTestId("dir-browser");
      const at = browserPane.locator("code");
      await browserPane.getByText("🏠 主目录（home）").click();
      await waitFor("the home listing", async () => (await at.innerText()) === world.home);
      await browserPane.getByText("视频", { exact: true }).click();
      await waitFor("the 视频 listing", async () => (await at.innerText()) === join(world.home, "视频"));
      await browserPane.getByText("新 目录.素材").click();
      await waitFor("the folder's listing", async () => (await at.innerText()) === world.added);
      await browserPane.getByText("没有子目录").waitFor();
      await browserPane.getByRole("button", { name: "选择此目录" }).click();
      assert.equal(await dialog.getByRole("textbox", { name: "目录路径" }).inputValue(), world.added);
      await dialog.getByRole("button", { name: "添加", exact: true }).click();
      await dialog.waitFor({ state: "hidden" });
      assert.deepEqual(JSON.parse(api("/api/folders", "POST")[0].postData()), { path: world.added, no_vlm: false });

      // The transcription is held: the new row shows its indexing state.
      const row = page.getByRole("row").filter({ hasText: "第二 条.v2.mp4" });
      await waitFor("the row while indexing", async () => (await row.count()) === 1, 60000);
      assert.match(await row.getByTestId("index-state").innerText(), /^(等待|已转写|分析中)$/);
      assert.match(await row.innerText(), /进行中/);
      await shot(page, "videos-indexing");
    } finally {
      release();
    }
    const row = page.getByRole("row").filter({ hasText: "第二 条.v2.mp4" });
    await waitFor("the row done", async () => (await row.getByTestId("index-state").innerText()) === "已完成", 60000);
    assert.equal(await page.getByTestId("video-name").count(), 4);
    // Its poster, missing while the frames were not yet cut, shows now.
    await waitFor("the new row's poster", () => loaded(row.locator("img")));
    const second = (await videosOf(world.added))[0].video_id;
    const early = errors.splice(0).filter((e) => !e.includes(`/api/videos/${second}/poster?`));
    assert.deepEqual(early, []);
    await page.getByRole("combobox", { name: "目录" }).click();
    await page.getByTitle(world.added).click();
    await waitFor("the chosen folder's one row", async () => (await page.getByTestId("video-name").count()) === 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("keyword search, after its wait, finds the spoken words in the videos with sound", async () => {
    const { context, page, api, errors, sentAt } = await openPage();
    await page.goto(svc.base + "/ui/videos");
    await page.getByRole("combobox", { name: "搜索方式" }).click();
    await page.getByTitle("关键词").click();
    // One input event: the request goes out once the wait has passed.
    const typed = Date.now();
    await page.getByRole("searchbox", { name: "搜索" }).fill("会议");
    const results = page.getByTestId("search-results");
    await results.getByText("（2 条）").waitFor();
    assert.equal(api("/api/search").length, 1);
    assert.ok(sentAt.get(api("/api/search")[0]) - typed >= 250);
    const q = new URL(api("/api/search")[0].url()).searchParams;
    assert.equal(q.get("q"), "会议");
    assert.equal(q.get("mode"), "keyword");
    const items = results.locator(".ant-list-item");
    const hits = await items.allInnerTexts();
    assert.equal(hits.length, 2);
    assert.ok(hits.some((h) => h.includes("开场 镜头.v1.mp4")) && hits.some((h) => h.includes("第二 条.v2.mp4")), hits.join("\n"));
    for (const t of await results.getByTestId("hit-text").allInnerTexts()) assert.equal(t, TRANSCRIPT);
    await results.getByText("镜头", { exact: true }).click();
    await results.getByText("没有找到匹配的片段").waitFor();
    await results.getByText("台词", { exact: true }).click();
    await waitFor("the transcript hits again", async () => (await items.count()) === 2);
    for (const img of await results.locator("img").all()) await waitFor("a hit's poster", () => loaded(img));
    await shot(page, "search-keyword");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a still searched by image leads to the video with that picture", async () => {
    const { context, page, api, errors } = await openPage();
    await page.goto(svc.base + "/ui/videos");
    await page.getByTestId("image-input").setInputFiles(join(world.files, "红色 截图.png"));
    const results = page.getByTestId("search-results");
    await results.getByText("搜索：🖼 红色 截图.png").waitFor();
    const first = results.locator(".ant-list-item").first();
    await first.waitFor();
    assert.match(await first.innerText(), /镜头\s*红色 画面\.mp4/);
    assert.equal(api("/api/search/image", "POST").length, 1);
    await waitFor("the hit's grid image", () => loaded(first.locator("img")));
    await shot(page, "search-image");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("a short video's thumbnail, in the list and in the results, shows its first frames, not its grid's empty cells", async () => {
    // Every video here is at most 3 s long: its poster is a grid with one
    // or two of its cells filled, the rest black.
    const { context, page, errors } = await openPage();
    const scratch = await context.newPage();
    await page.goto(svc.base + "/ui/videos");
    const red = (c) => c.red > 0.7;
    const picture = (c) => c.black < 0.2;
    const cases = [
      ["红色 画面.mp4", red, "red"],
      ["产品 demo.final.mp4", (c) => c.blue > 0.7, "blue"],
      ["开场 镜头.v1.mp4", picture, "the test picture"],
      ["第二 条.v2.mp4", picture, "the test picture"],
    ];
    for (const [name, want, seen] of cases) {
      const row = page.getByRole("row").filter({ hasText: name });
      await waitFor(`${name}'s poster`, () => loaded(row.locator("img")));
      await expectThumb(scratch, row.locator(".tv-thumb-sm"), `${name}'s thumbnail showing ${seen}`, want);
    }
    // A shot hit shows that shot's grid.
    await page.getByTestId("image-input").setInputFiles(join(world.files, "红色 截图.png"));
    const first = page.getByTestId("search-results").locator(".ant-list-item").first();
    await first.filter({ hasText: "红色 画面.mp4" }).waitFor();
    await waitFor("the hit's grid image", () => loaded(first.locator("img")));
    await expectThumb(scratch, first.locator(".tv-thumb-sm"), "the hit's thumbnail showing red", red);
    await shot(page, "search-thumbnails");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the drawer plays the file, shows its source and exports a clip of the chosen range", async () => {
    const { context, page, errors } = await openPage();
    await page.goto(svc.base + "/ui/videos");
    await page.getByTestId("video-name").filter({ hasText: "开场 镜头.v1.mp4" }).click();
    const drawer = page.getByRole("dialog", { name: "开场 镜头.v1.mp4" });
    const player = drawer.getByTestId("player");
    await player.evaluate((v) => { v.muted = true; return v.play(); });
    await waitFor("the player to advance", () => player.evaluate((v) => v.currentTime > 0 && v.readyState >= 2));
    await drawer.getByTestId("source-xml").getByText(/保温杯/).waitFor();
    await shot(page, "drawer-playing");
    await player.evaluate((v) => v.pause());

    await drawer.getByRole("spinbutton", { name: "开始秒" }).fill("0.5");
    await drawer.getByRole("spinbutton", { name: "结束秒" }).fill("2");
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      drawer.getByRole("button", { name: "导出 MP4" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "开场 镜头.v1_0.5-2.0s.mp4");
    const saved = join(world.files, download.suggestedFilename());
    await download.saveAs(saved);
    const seconds = probeSeconds(saved);
    assert.ok(Math.abs(seconds - 1.5) < 0.3, `clip of ${seconds} s`);
    await drawer.getByText("已导出 开场 镜头.v1_0.5-2.0s.mp4").waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("frequent clips: the shared opening shot, filters that empty the ranking, the reset, its clip export", async () => {
    const { context, page, api, errors } = await openPage();
    await page.goto(svc.base + "/ui/frequent");
    const items = page.getByTestId("frequent-item");
    await waitFor("the ranking", async () => (await items.count()) === 1);
    assert.match(await page.getByTestId("frequent-summary").innerText(), /^共 1 个高频片段 · 时间范围内 4 条素材$/);
    const card = await items.first().innerText();
    assert.match(card, /clip-001/);
    assert.match(card, /2 条素材/);
    assert.match(card, /2 次/);
    assert.match(card, /手持产品转向镜头/);
    await waitFor("the clip's still", () => loaded(items.first().locator("img").first()));
    await shot(page, "frequent");

    const last = () => new URL(api("/api/frequent-clips").at(-1).url()).searchParams;
    await page.getByRole("combobox", { name: "出现时间" }).click();
    await page.getByTitle("30 秒后").click();
    await page.getByText("这个范围内没有高频片段").waitFor();
    assert.equal(last().get("position"), "late_30s_plus");
    await page.getByRole("button", { name: "重置" }).click();
    await waitFor("the ranking again", async () => (await items.count()) === 1);
    await page.getByRole("textbox", { name: "关键词" }).fill("转向");
    await waitFor("the keyword sent", () => last().get("query") === "转向");
    await waitFor("the match kept", async () => (await items.count()) === 1);
    await page.getByRole("textbox", { name: "关键词" }).fill("没有这句台词");
    await page.getByText("这个范围内没有高频片段").waitFor();
    await page.getByRole("button", { name: "重置" }).click();
    await waitFor("the ranking after the reset", async () => (await items.count()) === 1);

    const [download] = await Promise.all([page.waitForEvent("download"), items.first().getByText("导出片段").click()]);
    assert.match(download.suggestedFilename(), /^(红色 画面|产品 demo\.final)_0\.0-1\.0s\.mp4$/);
    const saved = join(world.files, "frequent-" + download.suggestedFilename());
    await download.saveAs(saved);
    const seconds = probeSeconds(saved);
    assert.ok(Math.abs(seconds - 1) < 0.3, `clip of ${seconds} s`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("assets: counts per kind under the folder and text filters; a card opens the drawer at its frame", async () => {
    const [second] = await videosOf(world.added);
    writeSource(world.added, second.video_id, "第二", vsx("第二", 2, '    <character id="host" name="另一位主持"></character>\n',
      [{ id: "x1", start: 0, duration: 2, action: "挥手", refs: "host" }]));
    const { context, page, errors } = await openPage();
    await page.goto(svc.base + "/ui/assets");
    const tabs = async (...names) => { for (const name of names) await page.getByRole("tab", { name, exact: true }).waitFor(); };
    await tabs("全部 5", "人物 3", "场景 1", "道具 1");
    for (const img of await page.getByTestId("asset-card").locator("img").all()) await waitFor("an asset still", () => loaded(img));
    await shot(page, "assets");

    await page.getByRole("combobox", { name: "目录" }).click();
    await page.getByTitle(world.added).click();
    await tabs("全部 1", "人物 1", "场景 0", "道具 0");
    assert.match(await page.getByTestId("asset-card").innerText(), /另一位主持[\s\S]*第二[\s\S]*出现 1 次 · 0 帧/);
    await page.getByRole("combobox", { name: "目录" }).click();
    await page.getByTitle(world.library).click();
    await tabs("全部 4", "人物 2", "场景 1", "道具 1");
    await page.getByRole("textbox", { name: "名称或 ID" }).fill("CUP");
    await tabs("全部 1", "人物 0", "场景 0", "道具 1");
    await page.getByRole("tab", { name: "人物 0" }).click();
    await page.getByText("没有资产").waitFor();
    await page.getByRole("tab", { name: "道具 1" }).click();
    const card = page.getByTestId("asset-card");
    assert.match(await card.innerText(), /保温杯[\s\S]*开场[\s\S]*出现 1 次 · 1 帧/);

    await card.locator("strong").click();
    const drawer = page.getByRole("dialog", { name: "开场 镜头.v1.mp4" });
    const player = drawer.getByTestId("player");
    await waitFor("the player at the frame's time", () => player.evaluate((v) => v.readyState >= 1 && Math.abs(v.currentTime - 2) < 0.05));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("assets: the drawer a card opens asks the service for the video's source file", async () => {
    const { context, page, api } = await openPage();
    await page.goto(svc.base + "/ui/assets");
    await page.getByRole("textbox", { name: "名称或 ID" }).fill("cup");
    const card = page.getByTestId("asset-card");
    await waitFor("the one card", async () => (await card.count()) === 1);
    await card.locator("strong").click();
    const drawer = page.getByRole("dialog", { name: "开场 镜头.v1.mp4" });
    // Its source file is written, so the action writes it again.
    await drawer.getByRole("button", { name: "重新生成源文件" }).click();
    const sent = await waitFor("the describe request", () => requestsTo(api, "POST", /^\/api\/videos\/[0-9a-f]{64}\/describe$/)[0]);
    const url = new URL(sent.url());
    assert.equal(url.pathname, `/api/videos/${ids["开场 镜头.v1.mp4"]}/describe`);
    assert.equal(url.searchParams.get("path"), world.library);
    assert.equal(url.searchParams.get("force"), "1");
    // This service has no vision service, so it refuses with its own words,
    // which the drawer shows.
    const reply = await sent.response();
    assert.equal(reply.status(), 409);
    const refusal = (await reply.text()).trim();
    assert.equal(refusal, "未配置画面理解服务（TAVIK_VLM_BASE_URL / TAVIK_VLM_MODEL），无法生成源文件");
    await drawer.getByTestId("drawer-describe-result").getByText(refusal).waitFor();
    await context.close();
  });

  test("tasks: tabs, load more from 60 to 120, retry of a failed file task, clearing finished ones", async () => {
    await svc.post("/api/folders", { path: world.spare, no_vlm: true });
    await waitFor("the spare folder's scan", idle);
    // Rescans of an empty folder, one after another so that none merges
    // with a queued twin, until more than 120 tasks are listed.
    while ((await svc.api("/api/tasks?limit=1")).total <= 120) {
      await svc.post("/api/rescan", { path: world.spare, no_vlm: true });
      await waitFor("a rescan", idle);
    }
    writeFileSync(join(world.library, "坏 文件.v3.mp4"), "not a video");
    const failed = await waitFor("the corrupt file's task to fail", async () => {
      const page = await svc.api("/api/tasks?state=failed");
      return page.tasks?.length === 1 && page.tasks[0];
    });
    assert.equal(failed.kind, "file");
    assert.match(failed.error, /^ffprobe /);

    const { context, page, api, errors } = await openPage();
    await page.goto(svc.base + "/ui/tasks");
    const rows = page.getByTestId("task-row");
    const last = () => new URL(api("/api/tasks").at(-1).url()).searchParams;
    // Active: only the failed file task.
    await waitFor("the active tab", async () => (await rows.count()) === 1);
    assert.match(await rows.first().innerText(), /失败[\s\S]*索引新文件[\s\S]*坏 文件\.v3\.mp4[\s\S]*ffprobe/);

    await page.getByRole("tab", { name: "全部" }).click();
    await waitFor("60 rows", async () => (await rows.count()) === 60);
    await page.getByTestId("load-more").click();
    await waitFor("120 rows", async () => (await rows.count()) === 120);
    assert.equal(last().get("limit"), "120");
    assert.equal(last().has("state"), false);

    await page.getByRole("tab", { name: "已完成" }).click();
    await waitFor("the done tab", async () => last().get("state") === "done" && (await rows.count()) === 60);
    for (const text of (await rows.allInnerTexts()).slice(0, 5)) assert.match(text, /^已完成/);
    await page.getByRole("combobox", { name: "任务类型" }).click();
    await page.getByTitle("索引").click();
    await waitFor("the index group", () => last().get("kind") === "folder,rescan,file");
    await page.getByRole("tab", { name: "失败" }).click();
    await waitFor("the failed tab", async () => last().get("state") === "failed" && (await rows.count()) === 1);
    await shot(page, "tasks-failed");

    await rows.first().getByRole("button", { name: "重试" }).click();
    const retry = await waitFor("the retry request", () => api(`/api/tasks/${failed.id}/retry`, "POST")[0]);
    const retried = await (await retry.response()).json();
    assert.equal(retried.ok, true);
    assert.notEqual(retried.task_id, failed.id);
    // The runner ran it again, on the same still corrupt file.
    await waitFor("the retried task's failure", async () => (await rows.count()) === 2, 60000);
    const texts = await rows.allInnerTexts();
    assert.equal(texts.filter((t) => t.includes("坏 文件.v3.mp4") && t.includes("ffprobe")).length, 2, texts.join("\n"));
    const byId = (id) => texts.filter((t) => new RegExp(`\\b${id}\\b`).test(t)).length;
    assert.equal(byId(failed.id), 1);
    assert.equal(byId(retried.task_id), 1);

    await page.getByRole("button", { name: "清除已结束" }).click();
    await page.getByText(/^已清除 \d+ 条已结束的任务$/).waitFor();
    await page.getByRole("combobox", { name: "任务类型" }).click();
    await page.getByTitle("全部类型").click();
    await page.getByRole("tab", { name: "全部" }).click();
    await page.getByText("没有任务").waitFor();
    assert.match(await page.getByTestId("task-summary").innerText(), /^共 0 条/);
    assert.equal((await svc.api("/api/tasks")).total, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the panel over a service without a speech engine, as on a new machine", () => {
  let bare;
  let service;
  before(async () => {
    bare = makeHome("tavik-panel-bare-");
    bare.folder = join(bare.root, "新 素材");
    mkdirSync(bare.folder);
    makeVideo(join(bare.folder, "短片.mp4"), { seconds: 1 });
    service = await startService(EXE, bare, null, []);
  });
  after(async () => {
    const code = await service?.stop();
    if (bare && code === 0) rmSync(bare.root, { recursive: true, force: true });
    else if (bare) console.log(`kept ${bare.root} (service exit ${code})`);
  });

  test("a folder added whose scan fails shows the scan's error on the videos page and where speech is set up", async () => {
    const { context, page, errors } = await openPage();
    await page.goto(service.base + "/ui/videos");
    await page.getByText("还没有视频目录：点「添加目录」开始").waitFor();
    await page.getByRole("button", { name: "添加目录" }).click();
    const dialog = page.getByRole("dialog", { name: "添加视频目录" });
    await dialog.getByRole("textbox", { name: "目录路径" }).fill(bare.folder);
    await dialog.getByRole("button", { name: "添加", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });

    const failed = await waitFor("the folder's scan to fail", async () => (await service.api("/api/tasks?state=failed")).tasks?.[0]);
    assert.equal(failed.kind, "folder");
    assert.equal(failed.folder, bare.folder);
    assert.match(failed.error, /^asr: /);
    const notice = page.getByTestId("scan-failed");
    await notice.waitFor();
    assert.equal(await notice.getByTestId("scan-error").innerText(), failed.error);
    assert.match(await notice.innerText(), new RegExp(`目录 ${bare.folder} 扫描失败`));
    await page.getByText("没有视频", { exact: true }).waitFor();
    await shot(page, "videos-scan-failed");

    await notice.getByRole("link", { name: "「设置 › 语音转写」" }).click();
    await page.getByRole("tab", { name: "语音转写", selected: true }).waitFor();
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, "/ui/settings?tab=asr");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
