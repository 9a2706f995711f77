// The settings page, the update dialog and the set-up wizard in headless
// Chromium against the test service's real routes: engine saves read back
// from GET /api/settings and daemon.toml, model installs from a loopback
// mirror, the speech list's filters over the real catalogue, the vector
// engine migration with the real sqlite-vec, the engine log and its export,
// updates from a loopback manifest, the window's general tab, the set-up
// wizard of a first-run service, screenshots.
//
//   SERVICE_HOST=build/dev/bin/service_host PANEL_SHOTS=/tmp/shots node --test panel_settings.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { agreeing, fakeDesktop, openPage, readToml, startServer, startService, tarGz } from "./settings/harness.mjs";
import { SHOTS, assertDrawn, launchBrowser, requireTools, waitFor } from "./support.mjs";

const HOST = process.env.SERVICE_HOST;

requireTools(HOST, "SERVICE_HOST");
// The build puts the ONNX Runtime library beside the test programs.
const ONNX_LIB = join(dirname(HOST), "libonnxruntime.so.1");

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SAVED = "已保存，立即生效；已有视频不会自动重建索引";
const CLIP_WAIT = "当前已选的画面模型还没下载完成——点「下载」，就绪后即可保存";
const TEXT_WAIT = "当前已选的语义模型还没下载完成——点「下载」，就绪后即可保存";
const CLIP_ID = "chinese-clip-vit-b-16";
const CLIP_NAME = "Chinese-CLIP ViT-B/16（中文，int8）";
const TEXT_ID = "fast-bge-small-zh-v1.5";
const TEXT_NAME = "BGE small zh v1.5（中文）";

// The CLIP row's two files on the mirror's hub (the model held part way
// until released) and the text model's archive.
const CLIP_FILES = "/hub/Xenova/chinese-clip-vit-base-patch16/resolve/main/";
function mirrorRoutes() {
  return {
    [CLIP_FILES + "onnx/model_quantized.onnx"]: { body: Buffer.alloc(300000, "o"), holdAfter: 4096 },
    [CLIP_FILES + "tokenizer.json"]: { body: "{}" },
    [`/${TEXT_ID}.tar.gz`]: {
      body: tarGz(TEXT_ID, Object.fromEntries(["model_optimized.onnx", "tokenizer.json", "config.json", "tokenizer_config.json",
                                                 "special_tokens_map.json", "vocab.txt"].map((f) => [f, "x"]))),
    },
  };
}

// The body of the one PUT /api/settings sent after `from` requests, and
// its reply.
async function putBody(page, sent, from) {
  const put = await waitFor("the settings PUT", () => sent("PUT", "/api/settings").slice(from)[0]);
  const reply = await put.response();
  // The page has taken the reply into its form once the button stops spinning.
  const save = page.getByRole("button", { name: "保存设置" });
  await waitFor("the page's reply", async () => !(await save.getAttribute("class")).includes("ant-btn-loading"));
  return { body: JSON.parse(put.postData()), status: reply.status(), text: await reply.text() };
}

describe("engine settings, saved through the page", () => {
  let svc;
  let mirror;
  before(async () => {
    mirror = await startServer(mirrorRoutes());
    svc = await startService(HOST, ["--model-mirror", mirror.url, "--onnx-lib", ONNX_LIB]);
  });
  after(async () => {
    await svc?.stop();
    await mirror?.close();
  });

  // The record as the service first holds it, and the body the page builds
  // from it with every switch as it opens: keyword search, no vision
  // service, no idle window.
  const keyword = (stored) => ({
    vector_engine: "blob",
    asr: { backend: "local", local_model: "", bin: "", model_dir: "", base_url: "", api_key: "", model: "" },
    embedding: { ...stored.embedding, backend: "off", model: stored.embedding.model ?? "" },
    vlm: {},
    clip: { backend: "off", model: stored.clip.model ?? "", cache_dir: "", text_query_off: stored.clip.text_query_off === true, level: "grid" },
    multimodal: { backend: "off", model: "embeddinggemma-2", dim: 256, model_dir: "", audio: stored.multimodal.audio !== false },
    describe: { auto: false, base_url: "", api_key: "", model: "", scene_threshold: 0, framework: "", frameworks: [], idle_window: "", idle_limit_index: false },
    similarity: { threshold: 0.8 },
  });

  // Saves, checks the body, and reads it back; `served` names the values
  // the service's own rules put in place of the body's.
  async function expectSaved(page, sent, from, want, served = {}) {
    await page.getByRole("button", { name: "保存设置" }).click();
    const { body, status, text } = await putBody(page, sent, from);
    assert.deepEqual(body, want);
    assert.equal(status, 200, text);
    await page.getByText(SAVED).waitFor();
    const got = await svc.api("/api/settings");
    const kept = structuredClone(body);
    for (const [section, values] of Object.entries(served)) Object.assign(kept[section], values);
    assert.deepEqual(agreeing(kept, got), [], "GET /api/settings");
    assert.deepEqual(agreeing(kept, readToml(svc.config)), [], "daemon.toml");
    return got;
  }

  test("CLIP: saving waits for the chosen model, the list's download button installs it from the mirror, then the save agrees", async () => {
    const { context, page, sent, errors } = await openPage(browser);
    const stored = await svc.api("/api/settings");
    await page.goto(svc.base + "/ui/settings?tab=search", { waitUntil: "domcontentloaded" });
    const save = page.getByRole("button", { name: "保存设置" });
    await waitFor("the loaded engine state", () => save.isEnabled());
    assert.equal(await page.getByTestId("save-reason").count(), 0);

    await page.getByText("语义 + 画面", { exact: true }).click();
    await page.getByRole("switch", { name: "画面搜索" }).click();
    const reason = page.getByTestId("save-reason");
    await reason.filter({ hasText: CLIP_WAIT }).waitFor();
    assert.equal(await save.isDisabled(), true);

    const row = page.locator(".ant-list-item").filter({ hasText: CLIP_NAME });
    await row.getByText("下载", { exact: true }).click();
    await waitFor("the held download", () => mirror.held(CLIP_FILES + "onnx/model_quantized.onnx"));
    await row.getByText("下载中").waitFor();
    // Choosing a model already in progress starts nothing more.
    await row.getByRole("radio").check();
    assert.equal(await reason.textContent(), CLIP_WAIT);
    assert.equal(await save.isDisabled(), true);
    mirror.release(CLIP_FILES + "onnx/model_quantized.onnx");
    await row.getByText("已就绪").waitFor();
    await waitFor("saving allowed", () => save.isEnabled());
    assert.equal(await reason.count(), 0);
    assert.equal(sent("POST", "/api/clip-models/download").length, 1);
    assert.deepEqual(JSON.parse(sent("POST", "/api/clip-models/download")[0].postData()), { id: CLIP_ID });
    assert.equal(mirror.requests.filter((r) => r.path === CLIP_FILES + "onnx/model_quantized.onnx").length, 1);
    assert.ok(statSync(join(svc.home, ".tavik", "models", "clip", CLIP_ID, "model_quantized.onnx")).size === 300000);

    const k = keyword(stored);
    await expectSaved(page, sent, 0, { ...k, clip: { ...k.clip, backend: "local", model: CLIP_ID } });
    assert.deepEqual(errors, []);
    await context.close();
  });

  // Goes on from the CLIP model installed above.
  test("each search mode and the vision, source and idle forms: the PUT body, GET /api/settings and daemon.toml agree", async () => {
    const { context, page, sent, errors } = await openPage(browser);
    await page.goto(svc.base + "/ui/settings?tab=search", { waitUntil: "domcontentloaded" });
    const save = page.getByRole("button", { name: "保存设置" });
    await waitFor("the loaded engine state", () => save.isEnabled());
    let stored = await svc.api("/api/settings");
    const k = () => keyword(stored);
    let n = 0;
    const saved = async (want, served) => {
      stored = await expectSaved(page, sent, n++, want, served);
    };

    // Unified multimodal, dimension 512, audio on: the two traditional
    // engines off (the service clears the text one), the CLIP model kept as
    // stored.
    await page.getByText("统一多模态", { exact: true }).click();
    await page.getByRole("spinbutton", { name: "向量维度" }).fill("512");
    await page.getByRole("switch", { name: "音频" }).click();
    await saved({ ...k(), multimodal: { ...k().multimodal, backend: "gemma", dim: 512, audio: true } },
                { embedding: { backend: "" } });
    assert.equal(stored.multimodal.backend, "gemma");

    // Separate engines with the remote text service and CLIP answering text.
    // The page sends the remote service's address and model as stored: with
    // none stored the service refuses, the page says why, nothing changes.
    const separateRemote = async () => {
      await page.getByText("语义 + 画面", { exact: true }).click();
      await page.getByRole("switch", { name: "语义搜索" }).click();
      await page.getByRole("switch", { name: "使用远程服务" }).click();
      await page.getByRole("switch", { name: "画面搜索" }).click();
      await page.getByRole("switch", { name: "文字查画面" }).click();
    };
    await separateRemote();
    await save.click();
    const refused = await putBody(page, sent, n++);
    assert.equal(refused.body.embedding.backend, "http");
    assert.equal(refused.status, 400);
    await page.getByText("保存失败：" + refused.text.trim()).waitFor();
    assert.deepEqual(await svc.api("/api/settings"), stored);
    // The service as daemon.toml would configure it, then the same form.
    const engineSet = ({ vector_engine, asr, embedding, vlm, clip, describe, similarity, multimodal: { ready, env_locks, installation, ...multimodal } }) =>
      ({ vector_engine, asr, embedding, vlm, clip, describe, similarity, multimodal });
    stored = await svc.api("/api/settings", { method: "PUT", body: JSON.stringify({ ...engineSet(stored),
      embedding: { ...stored.embedding, base_url: "http://127.0.0.1:9/v1", model: "bge-remote" } }) });
    await page.reload({ waitUntil: "domcontentloaded" });
    await waitFor("the loaded engine state", () => save.isEnabled());
    n = sent("PUT", "/api/settings").length;
    await separateRemote();
    await saved({ ...k(), embedding: { ...k().embedding, backend: "http" },
                  clip: { ...k().clip, backend: "local", model: CLIP_ID, text_query_off: false }, multimodal: { ...k().multimodal, dim: 512 } });
    assert.equal(stored.embedding.base_url, "http://127.0.0.1:9/v1");

    // The local text engine: choosing its model starts the download at once,
    // and saving waits until it is ready.
    await page.getByRole("switch", { name: "使用远程服务" }).click();
    const textRow = page.locator(".ant-list-item").filter({ hasText: TEXT_NAME });
    await textRow.getByRole("radio").check();
    await waitFor("the text model's download", () => sent("POST", "/api/embed-models/download").length === 1);
    assert.deepEqual(JSON.parse(sent("POST", "/api/embed-models/download")[0].postData()), { id: TEXT_ID });
    await textRow.getByText("已就绪").waitFor();
    await waitFor("saving allowed", () => save.isEnabled());
    await saved({ ...k(), embedding: { ...k().embedding, backend: "local", model: TEXT_ID },
                  clip: { ...k().clip, backend: "local", model: CLIP_ID }, multimodal: { ...k().multimodal, dim: 512 } });
    assert.equal(mirror.requests.filter((r) => r.path === `/${TEXT_ID}.tar.gz`).length, 1);

    // Keywords only, with the vision service, automatic source files and the
    // default idle window; then all of it off again.
    await page.getByText("仅关键词", { exact: true }).click();
    await page.getByRole("tab", { name: "画面理解" }).click();
    await page.getByRole("switch", { name: "画面理解服务" }).click();
    for (const [key, value] of [["base_url", "http://127.0.0.1:9/v1"], ["api_key", "vk-1"], ["model", "qwen-vl"]]) {
      await page.getByRole("textbox", { name: key }).fill(value);
    }
    await page.getByRole("switch", { name: "自动生成源文件" }).click();
    await page.getByText("只在空闲时段", { exact: true }).click();
    await page.getByRole("switch", { name: "索引也只在空闲时段" }).click();
    await saved({ ...k(), vlm: { base_url: "http://127.0.0.1:9/v1", api_key: "vk-1", model: "qwen-vl" },
                  multimodal: { ...k().multimodal, dim: 512 },
                  describe: { ...k().describe, auto: true, idle_window: "00:00-06:00", idle_limit_index: true } });
    assert.equal(readToml(svc.config).describe.idle_window, "00:00-06:00");

    await page.getByRole("switch", { name: "自动生成源文件" }).click();
    await page.getByRole("switch", { name: "画面理解服务" }).click();
    await page.getByText("随时生成", { exact: true }).click();
    await saved({ ...k(), multimodal: { ...k().multimodal, dim: 512 } });
    assert.equal(stored.embedding.model, TEXT_ID);
    assert.equal(stored.clip.model, CLIP_ID);
    assert.equal(stored.vlm.base_url ?? "", "");
    assert.equal(readToml(svc.config).vlm?.base_url, undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the speech list over the real catalogue: language, family and text filters", async () => {
    const { context, page, errors } = await openPage(browser);
    const catalogue = (await svc.api("/api/models")).models;
    await page.goto(svc.base + "/ui/settings?tab=asr", { waitUntil: "domcontentloaded" });
    const names = () => page.getByTestId("model-name").allTextContents();
    const shown = async (want, what) => {
      await waitFor(`the ${what} list`, async () => JSON.stringify(await names()) === JSON.stringify(want))
        .catch(async (e) => { assert.deepEqual(await names(), want, what); throw e; });
    };
    // Nothing is installed here: the installable group, in catalogue order.
    await shown(catalogue.map((m) => m.name), "whole");
    const pick = async (label, typed, title) => {
      await page.getByRole("combobox", { name: label }).click();
      await page.keyboard.type(typed);
      await page.getByTitle(title, { exact: true }).click();
    };
    const lang = (m, l) => (m.languages ?? []).includes(l);
    await pick("语言", "粤语", "粤语 yue");
    await shown(catalogue.filter((m) => lang(m, "yue")).map((m) => m.name), "Cantonese");
    await pick("系列", "sense", "sense-voice");
    const cantoneseSense = catalogue.filter((m) => lang(m, "yue") && m.family === "sense-voice");
    assert.ok(cantoneseSense.length > 0 && cantoneseSense.length < catalogue.filter((m) => lang(m, "yue")).length);
    await shown(cantoneseSense.map((m) => m.name), "Cantonese sense-voice");
    await page.getByRole("textbox", { name: "筛选语音模型" }).fill("INT8");
    await shown(cantoneseSense.filter((m) => [m.id, m.name, m.variant ?? ""].some((s) => s.toLowerCase().includes("int8"))).map((m) => m.name),
                "int8 Cantonese sense-voice");
    // Cleared filters give the whole list back; the text alone matches
    // language names too.
    for (const label of ["语言", "系列"]) {
      await page.getByRole("combobox", { name: label }).hover();
      await page.locator(".ant-select").filter({ has: page.getByRole("combobox", { name: label }) }).locator(".ant-select-clear").click();
    }
    await page.getByRole("textbox", { name: "筛选语音模型" }).fill("韩语");
    await shown(catalogue.filter((m) => lang(m, "ko")).map((m) => m.name), "Korean by name");
    await page.getByRole("textbox", { name: "筛选语音模型" }).fill("whisper");
    await shown(catalogue.filter((m) => [m.id, m.name, m.family].some((s) => s.toLowerCase().includes("whisper"))).map((m) => m.name), "whisper");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("a speech model chosen while a variable holds the speech program", () => {
  // A streaming catalogue model (no voice-activity model needed), its files
  // in place and a stand-in program, so the model is ready here.
  const catalogue = JSON.parse(readFileSync(new URL("../../src/asrmodels/catalog.json", import.meta.url), "utf8"));
  const model = catalogue.find((m) => m.streaming && !m.unavailable_reason && m.files);
  let svc;
  let bin;
  before(async () => {
    const dir = mkdtempSync(join(tmpdir(), "tavik-asr-bin-"));
    bin = join(dir, "sherpa-onnx");
    writeFileSync(bin, "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    svc = await startService(HOST, [], { TAVIK_ASR_BIN: bin });
    const data = join(svc.home, ".tavik");
    const modelDir = join(data, "models", "asr", model.id);
    mkdirSync(modelDir, { recursive: true });
    for (const file of [...Object.values(model.files), ...(model.required ?? [])]) {
      writeFileSync(join(modelDir, file), file.endsWith(".onnx") ? Buffer.alloc(4096, 7) : "a 0\nb 1\n");
    }
    const runtime = join(data, "tools", "sherpa-onnx-v1.0.0", "bin");
    mkdirSync(runtime, { recursive: true });
    writeFileSync(join(runtime, "sherpa-onnx"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  });
  after(async () => {
    await svc?.stop();
    if (bin) rmSync(dirname(bin), { recursive: true, force: true });
  });

  test("the save keeps the locked program and succeeds", async () => {
    const list = await svc.api("/api/models");
    assert.deepEqual(list.env_locks, { bin: "TAVIK_ASR_BIN" });
    assert.equal(list.models.find((m) => m.id === model.id).installation.state, "ready");
    assert.equal((await svc.api("/api/settings")).asr.bin, bin);

    const { context, page, sent, errors } = await openPage(browser);
    await page.goto(svc.base + "/ui/settings?tab=asr", { waitUntil: "domcontentloaded" });
    await page.getByRole("textbox", { name: "筛选语音模型" }).fill(model.id);
    const row = page.locator(".ant-list-item").filter({ hasText: model.name });
    await row.getByText("已就绪").waitFor();
    await row.getByRole("radio").check();
    const save = page.getByRole("button", { name: "保存设置" });
    await waitFor("saving allowed", () => save.isEnabled());
    await save.click();
    const { body, status, text } = await putBody(page, sent, 0);
    assert.equal(status, 200, text);
    assert.equal(body.asr.local_model, model.id);
    assert.equal(body.asr.bin, bin);
    assert.equal(body.asr.model_dir, "");
    await page.getByText(SAVED).waitFor();
    const got = await svc.api("/api/settings");
    assert.equal(got.asr.local_model, model.id);
    assert.equal(got.asr.bin, bin);
    assert.equal(readToml(svc.config).asr.local_model, model.id);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Records the texts of the alerts in `scope` as they appear, however briefly.
async function watchAlerts(page, testId) {
  await page.evaluate((id) => {
    window.__alerts = [];
    const seen = () => document.querySelectorAll(`[data-testid="${id}"] .ant-alert`).forEach((a) => {
      const t = a.textContent.trim();
      if (window.__alerts.at(-1) !== t) window.__alerts.push(t);
    });
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, testId);
  return () => page.evaluate(() => window.__alerts);
}

describe("the vector engine migration with the real sqlite-vec", () => {
  let svc;
  before(async () => { svc = await startService(HOST); });
  after(async () => { await svc?.stop(); });

  test("to sqlitevec, a folder whose vectors.db cannot be opened fails and then migrates, and back to blob", async () => {
    const folders = ["甲 素材", "乙"].map((name) => join(svc.home, name));
    for (const f of folders) {
      mkdirSync(f);
      await svc.api("/api/folders", { method: "POST", body: JSON.stringify({ path: f }) });
    }
    const engineSet = (s) => ({ vector_engine: s.vector_engine, asr: s.asr, embedding: s.embedding, vlm: s.vlm, clip: s.clip, describe: s.describe, similarity: s.similarity });
    const configure = async (engine) => {
      const s = await svc.api("/api/settings");
      await svc.api("/api/settings", { method: "PUT", body: JSON.stringify({ ...engineSet(s), vector_engine: engine }) });
    };
    const stored = async () => Object.fromEntries((await svc.api("/api/vector-engine")).folders.map((f) => [f.folder, [f.stored, f.mismatch]]));
    // The store file of the second folder is a directory, which sqlite cannot open.
    const blocker = join(folders[1], ".tavik", "vectors.db");
    mkdirSync(blocker, { recursive: true });
    await configure("sqlitevec");

    const { context, page, errors } = await openPage(browser);
    await page.goto(svc.base + "/ui/settings?tab=engine", { waitUntil: "domcontentloaded" });
    const card = page.getByTestId("vector-engine");
    await card.getByText("大规模存储", { exact: true }).first().waitFor();
    assert.equal(await card.locator(".ant-list-item").count(), 2);
    const alerts = await watchAlerts(page, "vector-engine");
    await card.getByRole("button", { name: "迁移到大规模存储" }).click();
    const failure = await card.getByText(/^迁移失败：/).textContent();
    assert.match(failure, new RegExp(`^迁移失败：sqlitevec: 打开 ${blocker.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}: `));
    assert.deepEqual(await stored(), { [folders[0]]: ["sqlitevec", false], [folders[1]]: ["blob", true] });
    assert.ok(statSync(join(folders[0], ".tavik", "vectors.db")).isFile());
    assert.deepEqual(await alerts(), ["迁移中…（拷贝已索引的数据，不重新识别画面与文字）", failure]);

    rmSync(blocker, { recursive: true });
    await card.getByRole("button", { name: "迁移到大规模存储" }).click();
    await card.getByText("迁移完成，已改用新的存储方式").waitFor();
    assert.deepEqual(await stored(), { [folders[0]]: ["sqlitevec", false], [folders[1]]: ["sqlitevec", false] });
    // Nothing left to migrate: no button.
    await card.getByRole("button").waitFor({ state: "detached" });

    await configure("blob");
    await page.reload({ waitUntil: "domcontentloaded" });
    await card.getByRole("button", { name: "迁移到标准存储" }).click();
    await card.getByText("迁移完成，已改用新的存储方式").waitFor();
    assert.deepEqual(await stored(), { [folders[0]]: ["blob", false], [folders[1]]: ["blob", false] });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the engine log, from the hub of a service that logs to it", () => {
  let svc;
  const seeded = [
    ["info", "引擎启动：测试记录 一"], ["warn", "⚠️ 模型目录不可写：/srv/模型"], ["error", "[task t9] 视觉服务超时"],
    ["info", "索引完成 3 个视频"], ["warn", "Error budget 接近上限"],
  ];
  before(async () => { svc = await startService(HOST, seeded.flatMap(([level, text]) => ["--log", `${level}:${text}`])); });
  after(async () => { await svc?.stop(); });

  const LABEL = { info: "信息", warn: "警告", error: "错误" };

  test("the records with level and text filters, the 5-s refresh, the export's file and lines, clear", async () => {
    const { context, page, errors } = await openPage(browser, { acceptDownloads: true });
    const boot = (await svc.api("/api/logs")).boot_seq;
    const api = async (q = "") => (await svc.api(`/api/logs?since=${boot - 1}${q}`)).logs;
    await page.goto(svc.base + "/ui/settings?tab=logs", { waitUntil: "domcontentloaded" });
    const lines = page.getByTestId("log-line");
    const matches = async (records) => {
      const texts = await lines.allInnerTexts();
      return texts.length === records.length && records.every((r, i) => texts[i].includes(LABEL[r.level]) && texts[i].endsWith(r.msg));
    };
    const shows = async (q, what) => {
      await waitFor(what, async () => matches(await api(q)));
    };
    await shows("", "every record");
    assert.deepEqual((await api()).slice(-seeded.length).reverse().map((r) => [r.level, r.msg]), seeded);

    await page.getByRole("checkbox", { name: /^警告/ }).check();
    await shows("&level=warn", "the warnings");
    assert.equal(await lines.count(), 2);
    await page.getByRole("checkbox", { name: /^错误/ }).check();
    await shows("&level=warn,error", "warnings and errors");
    await page.getByRole("textbox", { name: "日志筛选" }).fill("ERROR");
    await shows("&level=warn,error&q=ERROR", "warnings and errors with the text");
    assert.equal(await lines.count(), 1);

    // The export follows the filters: the same records, oldest first.
    const exported = async () => {
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "导出" }).click()]);
      const file = await download.path();
      return { name: download.suggestedFilename(), text: readFileSync(file, "utf8") };
    };
    const lineOf = (r) => new RegExp(`^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[${LABEL[r.level]}\\] ${r.msg.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
    const agree = (text, records) => {
      const got = text.split("\n");
      assert.equal(got.pop(), "");
      assert.equal(got.length, records.length, text);
      [...records].reverse().forEach((r, i) => assert.match(got[i], lineOf(r)));
    };
    let out = await exported();
    assert.match(out.name, /^tavik-logs-\d{8}-\d{6}\.log$/);
    agree(out.text, await api("&level=warn,error&q=ERROR"));

    // Indexing a folder logs through the hub; the open tab shows it on its
    // next refresh, without a reload.
    await page.getByRole("textbox", { name: "日志筛选" }).fill("");
    for (const l of ["警告", "错误"]) await page.getByRole("checkbox", { name: new RegExp(`^${l}`) }).uncheck();
    await shows("", "every record again");
    const before = await lines.count();
    const folder = join(svc.home, "新目录");
    mkdirSync(folder);
    await svc.api("/api/folders", { method: "POST", body: JSON.stringify({ path: folder }) });
    await waitFor("the task's lines", async () => (await api()).length > before);
    await waitFor("the refreshed list", async () => (await lines.count()) > before);
    await waitFor("the indexing's end", async () => (await svc.api("/api/tasks")).tasks.every((t) => t.state !== "running" && t.state !== "queued"));
    const settled = await api();
    await shows("", "the settled records");
    out = await exported();
    assert.equal(out.text, await (await fetch(`${svc.base}/api/logs/export?since=${boot - 1}`)).text());
    agree(out.text, settled);

    await page.getByRole("button", { name: "清空" }).click();
    await page.getByText("没有日志").waitFor();
    assert.equal((await svc.api("/api/logs")).total, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the general tab in the window: autostart and the service address through the bridge", async () => {
    const { context, page, errors } = await openPage(browser, {}, fakeDesktop);
    const bridge = [];
    let autostart = false;
    await page.route("**/desktop/bridge/**", async (route) => {
      const req = route.request();
      const method = new URL(req.url()).pathname.split("/").pop();
      const call = { method, body: req.postData(), header: req.headers()["x-json-body"] };
      bridge.push(call);
      const reply = (v) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(v) });
      if (method === "GetAutoStart") return reply(autostart);
      if (method === "GetServerAddr") return reply("127.0.0.1:8765");
      if (method === "SetAutoStart") {
        // The first attempt is refused, as a read-only autostart folder would.
        if (bridge.filter((b) => b.method === "SetAutoStart").length === 1) return route.fulfill({ status: 500, body: "无法写入开机自启项" });
        autostart = JSON.parse(call.body).enable;
        return reply({});
      }
      return reply({});
    });
    await page.goto(svc.base + "/ui/settings", { waitUntil: "domcontentloaded" });
    // In the window the general tab comes first and opens by default.
    await page.getByTestId("settings-general").waitFor();
    assert.equal((await page.getByRole("tab").allInnerTexts())[0], "常规");
    assert.equal(await page.getByRole("tab", { name: "常规", selected: true }).count(), 1);
    const sw = page.getByRole("switch", { name: "开机自启" });
    await waitFor("the autostart state", async () => (await sw.getAttribute("aria-checked")) === "false" && !(await sw.getAttribute("class")).includes("loading"));
    const addr = page.getByRole("textbox", { name: "服务地址" });
    await waitFor("the address", async () => (await addr.inputValue()) === "127.0.0.1:8765");

    await sw.click();
    await page.getByTestId("settings-general").getByText("无法写入开机自启项").waitFor();
    assert.equal(await sw.getAttribute("aria-checked"), "false");
    await sw.click();
    await waitFor("autostart on", async () => (await sw.getAttribute("aria-checked")) === "true");
    assert.equal(autostart, true);
    await addr.fill("127.0.0.1:9876");
    await page.getByRole("button", { name: "保存地址" }).click();
    await page.getByText("已保存，下次启动生效").waitFor();

    const bodies = bridge.filter((b) => b.method.startsWith("Set")).map((b) => [b.method, JSON.parse(b.body)]);
    assert.deepEqual(bodies, [["SetAutoStart", { enable: true }], ["SetAutoStart", { enable: true }], ["SetServerAddr", { addr: "127.0.0.1:9876" }]]);
    for (const b of bridge) assert.equal(b.header, encodeURIComponent(b.body), b.method);
    assert.deepEqual(errors, []);
    await context.close();

    // In a browser there is no general tab; the speech tab opens by default.
    const browserPage = await openPage(browser);
    await browserPage.page.goto(svc.base + "/ui/settings", { waitUntil: "domcontentloaded" });
    await browserPage.page.getByRole("tab", { name: "语音转写", selected: true }).waitFor();
    assert.equal(await browserPage.page.getByRole("tab", { name: "常规" }).count(), 0);
    assert.equal(browserPage.requests.filter((r) => r.url().includes("/desktop/bridge/")).length, 0);
    await browserPage.context.close();
  });
});

// A release server: version 2.0.0 with one binary for this platform, its
// download held part way until released.
async function startReleases() {
  const build = Buffer.from("#!/bin/sh\necho new\n" + "#".repeat(8192) + "\n");
  const goarch = { x64: "amd64", arm64: "arm64" }[process.arch] ?? process.arch;
  let server;
  const manifest = () => ({ type: "application/json", body: {
    schema: 1, app: "tavik", version: "2.0.0", released_at: "2026-12-01T12:00:00Z",
    assets: [{ kind: "binary", goos: "linux", goarch, variant: "default", filename: "tavik", url: server.url + "asset",
               sha256: createHash("sha256").update(build).digest("hex"), size: build.length }],
  } });
  server = await startServer({ "/manifest.json": manifest, "/asset": { body: build, holdAfter: 4096 } });
  return server;
}

describe("the update dialog against a loopback manifest", () => {
  let svc;
  let releases;
  before(async () => {
    releases = await startReleases();
    svc = await startService(HOST, ["--update-manifest", releases.url + "manifest.json"]);
    const checked = await svc.api("/api/update/check", { method: "POST" });
    assert.equal(checked.update_available, true);
  });
  after(async () => {
    await svc?.stop();
    await releases?.close();
  });

  // The page once its first update status has come back.
  async function statusSeen(page, sent) {
    const r = await waitFor("the update status", () => sent("GET", "/api/update/status")[0]);
    await r.response();
    // One more round of the 2-s polls, for the page to act on it.
    const n = sent("GET", "/api/overview").length;
    await waitFor("the next poll", () => sent("GET", "/api/overview").length > n);
  }

  test("in a browser it stays shut; the update tab shows the versions and opens it", async () => {
    const { context, page, sent, errors } = await openPage(browser);
    await page.goto(svc.base + "/ui/settings?tab=update", { waitUntil: "domcontentloaded" });
    await statusSeen(page, sent);
    const dialog = page.getByRole("dialog", { name: "软件更新" });
    assert.equal(await dialog.count(), 0);
    const tab = page.getByTestId("settings-update");
    await tab.getByText("当前版本 1.0.0").waitFor();
    await tab.getByText("最新版本 2.0.0（可更新）").waitFor();
    await tab.getByRole("button", { name: "更新详情" }).click();
    await dialog.getByText("2.0.0").waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("in the window it opens by itself: install, restart with its words, the dismissed version on close", async () => {
    const { context, page, sent, errors } = await openPage(browser, {}, fakeDesktop);
    await page.route("**/desktop/bridge/**", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "{}" }));
    await page.goto(svc.base + "/ui/videos", { waitUntil: "domcontentloaded" });
    const dialog = page.getByRole("dialog", { name: "软件更新" });
    await dialog.waitFor();
    const row = (label) => dialog.locator(".ant-descriptions-row").filter({ hasText: label });
    await row("当前版本").getByText("1.0.0").waitFor();
    await row("最新版本").getByText("2.0.0").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "重启" }).isDisabled(), true);

    await dialog.getByRole("button", { name: "安装更新" }).click();
    await waitFor("the held download", () => releases.held("/asset"));
    await dialog.getByRole("progressbar").waitFor();
    releases.release("/asset");
    await row("状态").getByText("ready").waitFor();
    assert.ok(svc.lines.includes("update: installed 2.0.0"), svc.lines.join("\n"));
    assert.equal(sent("POST", "/api/update/apply").length, 1);

    await dialog.getByRole("button", { name: "重启" }).click();
    await dialog.getByText("正在重启…窗口会短暂消失，稍后自动回来。").waitFor();
    await waitFor("the relaunch and the quit", () => svc.lines.includes("update: relaunched") && svc.lines.includes("update: quit 自更新重启"));

    assert.equal(await page.evaluate(() => localStorage.getItem("tavik_update_dismissed")), null);
    await dialog.locator(".ant-modal-close").click();
    await dialog.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => localStorage.getItem("tavik_update_dismissed")), "2.0.0");
    // A dismissed version does not open it again.
    const reloaded = sent("GET", "/api/update/status").length;
    await page.reload({ waitUntil: "domcontentloaded" });
    await waitFor("the status after the reload", () => sent("GET", "/api/update/status").length > reloaded);
    const n = sent("GET", "/api/overview").length;
    await waitFor("the next poll", () => sent("GET", "/api/overview").length > n + 1);
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Not blank, themed, no wider than the window, no broken image; saved
// under PANEL_SHOTS when set.
async function checkShot(page, name, viewport, theme) {
  await page.waitForLoadState("networkidle");
  // Tab ink bars and dialogs move into place first (spinners run for ever).
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))));
  await assertDrawn(page, `${name} ${viewport.width}x${viewport.height} ${theme}`, theme);
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}-${viewport.width}-${theme}.png`, fullPage: true });
}

describe("screenshots of the settings tabs, the update dialog and the wizard steps", () => {
  let svc;
  let firstRun;
  let releases;
  before(async () => {
    if (SHOTS) mkdirSync(SHOTS, { recursive: true });
    releases = await startReleases();
    svc = await startService(HOST, ["--update-manifest", releases.url + "manifest.json"]);
    await svc.api("/api/update/check", { method: "POST" });
    const folder = join(svc.home, "视频 素材");
    mkdirSync(folder);
    await svc.api("/api/folders", { method: "POST", body: JSON.stringify({ path: folder }) });
    firstRun = await startService(HOST, ["--first-run"]);
  });
  after(async () => {
    await svc?.stop();
    await firstRun?.stop();
    await releases?.close();
  });

  const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
  const themed = (t) => localStorage.setItem("tavik_theme", t);
  const bridge = (page) => page.route("**/desktop/bridge/**", (route) => {
    const method = new URL(route.request().url()).pathname.split("/").pop();
    const replies = { GetAutoStart: true, GetServerAddr: "127.0.0.1:8765", Platform: "linux" };
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(replies[method] ?? {}) });
  });
  // The panel's own router moves between tabs, as a click would.
  const visit = (page, to) => page.evaluate((path) => {
    history.pushState(null, "", path);
    dispatchEvent(new PopStateEvent("popstate"));
  }, to);

  for (const theme of ["light", "dark"]) {
    test(`${theme}: not blank, themed, no horizontal overflow, no console error or failed request`, async () => {
      for (const viewport of sizes) {
        // A browser: the tabs the page list elsewhere leaves out.
        let p = await openPage(browser, { viewport }, [themed, theme]);
        await p.page.goto(svc.base + "/ui/settings?tab=experience", { waitUntil: "domcontentloaded" });
        for (const tab of ["experience", "folders", "update"]) {
          await visit(p.page, `/ui/settings?tab=${tab}`);
          await p.page.getByRole("tab", { name: { experience: "体验", folders: "目录管理", update: "更新" }[tab], selected: true }).waitFor();
          if (tab === "folders") await p.page.getByText("视频 素材").first().waitFor();
          if (tab === "update") await p.page.getByText("最新版本 2.0.0（可更新）").waitFor();
          await checkShot(p.page, `settings-${tab}`, viewport, theme);
        }
        const all = [p];

        // The window: the update dialog opens by itself over the general tab.
        p = await openPage(browser, { viewport }, [themed, theme], fakeDesktop);
        await bridge(p.page);
        await p.page.goto(svc.base + "/ui/settings", { waitUntil: "domcontentloaded" });
        const dialog = p.page.getByRole("dialog", { name: "软件更新" });
        await dialog.getByText("2.0.0").waitFor();
        await checkShot(p.page, "update-dialog", viewport, theme);
        await dialog.locator(".ant-modal-close").click();
        await dialog.waitFor({ state: "hidden" });
        await p.page.getByRole("textbox", { name: "服务地址" }).waitFor();
        await waitFor("the bridge's address", async () => (await p.page.getByRole("textbox", { name: "服务地址" }).inputValue()) !== "");
        await checkShot(p.page, "settings-general", viewport, theme);
        all.push(p);

        // The set-up wizard, step by step.
        p = await openPage(browser, { viewport }, [themed, theme]);
        await p.page.goto(firstRun.base + "/ui/videos", { waitUntil: "domcontentloaded" });
        const wizard = p.page.getByRole("dialog", { name: "Tavik 首次设置" });
        for (const [i, id] of ["wizard-check", "wizard-mode", "wizard-models", "wizard-done"].entries()) {
          if (i > 0) await wizard.getByRole("button", { name: "下一步" }).click();
          await wizard.getByTestId(id).waitFor();
          if (id === "wizard-check") await wizard.getByText("onnxruntime", { exact: true }).waitFor();
          if (id === "wizard-models") await wizard.getByRole("button", { name: "下载" }).first().waitFor();
          await checkShot(p.page, `wizard-${i + 1}-${id.slice(7)}`, viewport, theme);
        }
        all.push(p);

        for (const { context, errors, failed, consoleErrors } of all) {
          assert.deepEqual(failed, []);
          assert.deepEqual(consoleErrors, []);
          assert.deepEqual(errors, []);
          await context.close();
        }
      }
    });
  }
});

describe("the set-up wizard against a first-run service", () => {
  let svc;
  let mirror;
  before(async () => {
    const routes = mirrorRoutes();
    delete routes[CLIP_FILES + "onnx/model_quantized.onnx"].holdAfter;
    mirror = await startServer(routes);
    svc = await startService(HOST, ["--first-run", "--model-mirror", mirror.url, "--onnx-lib", ONNX_LIB]);
  });
  after(async () => {
    await svc?.stop();
    await mirror?.close();
  });

  test("the classic mode's models from the mirror, a refused download sent again, the refused save, skip", async () => {
    const { context, page, sent, errors } = await openPage(browser);
    const downloads = [];
    await page.route("**/api/embed-models/download", async (route) => {
      downloads.push(Date.now());
      if (downloads.length === 1) return route.fulfill({ status: 429, body: "下载队列已满，请稍后重试" });
      return route.continue();
    });
    const before = await svc.api("/api/settings");
    const toml = readFileSync(svc.config, "utf8");
    await page.goto(svc.base + "/ui/videos", { waitUntil: "domcontentloaded" });
    const wizard = page.getByRole("dialog", { name: "Tavik 首次设置" });
    const check = wizard.getByTestId("wizard-check");
    await check.getByText("onnxruntime", { exact: true }).waitFor();
    // Every tool is there: nothing to install.
    assert.equal(await check.getByText("就绪").count(), 3);
    assert.equal(await check.getByRole("button").count(), 0);
    await wizard.getByRole("button", { name: "下一步" }).click();
    // "off" in the status is offered as the recommended mode.
    assert.equal(await wizard.getByRole("radio", { name: /全能搜索/ }).isChecked(), true);
    await wizard.getByRole("radio", { name: /经典搜索/ }).check();
    await wizard.getByRole("button", { name: "下一步" }).click();

    const models = wizard.getByTestId("wizard-models");
    const row = (name) => models.locator(".ant-list-item").filter({ hasText: name });
    await row(TEXT_NAME).getByRole("button", { name: "下载" }).click();
    await row(TEXT_NAME).getByText("已就绪").waitFor();
    assert.equal(downloads.length, 2);
    assert.ok(downloads[1] - downloads[0] >= 400, `${downloads[1] - downloads[0]} ms apart`);
    await row(CLIP_NAME).getByRole("button", { name: "下载" }).click();
    await row(CLIP_NAME).getByText("已就绪").waitFor();
    assert.deepEqual(sent("POST", "/api/embed-models/download").map((r) => JSON.parse(r.postData())), [{ id: TEXT_ID }, { id: TEXT_ID }]);
    assert.deepEqual(sent("POST", "/api/clip-models/download").map((r) => JSON.parse(r.postData())), [{ id: CLIP_ID }]);
    // The speech model stays missing here: its runtime comes from the network.
    const speech = await svc.api("/api/models");
    await row(speech.models.find((m) => m.id === speech.default_id).name).getByText("未安装").waitFor();

    await wizard.getByRole("button", { name: "下一步" }).click();
    await wizard.getByTestId("wizard-done").waitFor();
    await wizard.getByRole("button", { name: "完成" }).click();
    const put = await waitFor("the settings PUT", () => sent("PUT", "/api/settings")[0]);
    const reply = await put.response();
    const { ready, env_locks, installation, ...mm } = before.multimodal;
    assert.deepEqual(JSON.parse(put.postData()), {
      vector_engine: "blob",
      asr: { ...before.asr, backend: "local", local_model: speech.default_id },
      embedding: { ...before.embedding, backend: "local", model: TEXT_ID },
      clip: { ...before.clip, backend: "local", model: CLIP_ID, level: "grid" },
      multimodal: { ...mm, backend: "off", model: "embeddinggemma-2", dim: 256, audio: before.multimodal.audio !== false },
      vlm: before.vlm, describe: before.describe, similarity: { threshold: 0.8 },
    });
    // The service will not take a speech model that is not installed; set-up
    // stays open and nothing changed.
    assert.equal(reply.status(), 409);
    const refusal = (await reply.text()).trim();
    assert.match(refusal, /^模型及运行时尚未就绪，原配置保持不变: /);
    await wizard.getByText("保存失败：" + refusal).waitFor();
    assert.equal(sent("POST", "/api/setup/complete").length, 0);
    assert.equal((await svc.api("/api/setup/status")).initialized, false);
    assert.equal(readFileSync(svc.config, "utf8"), toml);

    await wizard.getByRole("button", { name: "跳过" }).click();
    await wizard.waitFor({ state: "hidden" });
    assert.deepEqual(sent("POST", "/api/setup/complete").map((r) => r.postData()), ['{"skip":true}']);
    assert.equal((await svc.api("/api/setup/status")).initialized, true);
    assert.equal(readToml(svc.config).setup?.done, true);
    // Set-up is recorded: a new page opens no wizard.
    await page.reload({ waitUntil: "domcontentloaded" });
    await waitFor("the set-up status", () => sent("GET", "/api/setup/status").length === 2 && sent("GET", "/api/setup/status")[1].response());
    await page.getByRole("button", { name: "添加目录" }).waitFor();
    assert.equal(await wizard.count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
