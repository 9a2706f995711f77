// The settings page, the update dialog and the set-up wizard in headless
// Chromium against the test service's real routes: engine saves read back
// from GET /api/settings and daemon.toml, model installs from a loopback
// mirror, the speech list's filters over the real catalogue, the vector
// engine migration with the real sqlite-vec, the engine log and its export,
// updates from a loopback manifest, the window's general tab, screenshots.
//
//   SERVICE_HOST=build/dev/bin/service_host PANEL_SHOTS=/tmp/shots node --test panel_settings.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";
import { agreeing, fakeDesktop, openPage, readToml, startServer, startService, tarGz, waitFor } from "./settings/harness.mjs";

const CHROMIUM = "/usr/bin/chromium";
const HOST = process.env.SERVICE_HOST;
const SHOTS = process.env.PANEL_SHOTS ?? "";

if (!HOST || !existsSync(HOST)) throw new Error(`SERVICE_HOST must name the service_host executable (got ${HOST})`);
if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup`);
// The build puts the ONNX Runtime library beside the test programs.
const ONNX_LIB = join(dirname(HOST), "libonnxruntime.so.1");

let browser;
before(async () => { browser = await chromium.launch({ executablePath: CHROMIUM }); });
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
async function putBody(sent, from) {
  const put = await waitFor("the settings PUT", () => sent("PUT", "/api/settings").slice(from)[0]);
  const reply = await put.response();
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
    const { body, status, text } = await putBody(sent, from);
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
    const refused = await putBody(sent, n++);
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
      await waitFor(`the ${what} list`, async () => JSON.stringify(await names()) === JSON.stringify(want), 10000)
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
