import { test } from "node:test";
import assert from "node:assert/strict";
import {
  buildSettingsBody, buildWizardSettings, chooseSpeechModel, initialForm, localRandomToken, settingsTab, wizardModeFrom, type StoredSettings,
} from "../src/lib/settings.ts";

const empty: StoredSettings = {};
const stored: StoredSettings = {
  vector_engine: "sqlitevec",
  asr: { backend: "openai", local_model: "sense-voice", bin: "/opt/asr", model_dir: "/m", base_url: "https://asr", api_key: "k1", model: "whisper-1" },
  embedding: { backend: "local", model: "bge-small-zh", base_url: "https://emb", api_key: "k2", onnx_lib: "/ort.so", cache_dir: "/c" },
  vlm: { base_url: "https://vlm", api_key: "k3", model: "qwen-vl", prompt: "", concurrency: 2 },
  clip: { backend: "local", model: "cn-clip", cache_dir: "/clip", text_query_off: false, level: "shot" },
  describe: { auto: true, base_url: "https://llm", api_key: "k4", model: "gpt", scene_threshold: 0.3, framework: "ad",
              frameworks: [], idle_window: "22:00-07:00", idle_limit_index: true },
  similarity: { threshold: 0.7 },
  multimodal: { backend: "off", model: "gemma-x", dim: 512, model_dir: "/mm", audio: false, ready: true },
};

test("an empty record opens the form with the defaults and saves them", () => {
  const form = initialForm(empty);
  assert.equal(form.searchMode, "keyword");
  assert.equal(form.idleMode, "anytime");
  assert.deepEqual(buildSettingsBody(empty, form), {
    vector_engine: "blob",
    asr: { backend: "local", local_model: "", bin: "", model_dir: "", base_url: "", api_key: "", model: "" },
    embedding: { backend: "off", model: "" },
    vlm: {},
    clip: { backend: "off", model: "", cache_dir: "", text_query_off: false, level: "grid" },
    multimodal: { backend: "off", model: "embeddinggemma-2", dim: 256, model_dir: "", audio: true },
    describe: { auto: false, base_url: "", api_key: "", model: "", scene_threshold: 0, framework: "", frameworks: [],
                idle_window: "", idle_limit_index: false },
    similarity: { threshold: 0.8 },
  });
});

test("the separate-engines mode with the local text engine and CLIP on sends both local with the chosen models", () => {
  const form = { ...initialForm(stored), textLocalModel: "bge-m3", clipModel: "cn-clip-large", clipTextQuery: false };
  assert.equal(form.searchMode, "separate");
  const body = buildSettingsBody(stored, form);
  assert.deepEqual(body.embedding, { backend: "local", model: "bge-m3", base_url: "https://emb", api_key: "k2", onnx_lib: "/ort.so", cache_dir: "/c" });
  assert.deepEqual(body.clip, { backend: "local", model: "cn-clip-large", cache_dir: "/clip", text_query_off: true, level: "shot" });
  assert.equal((body.multimodal as { backend: string }).backend, "off");
  // Stored values everywhere else.
  assert.equal(body.vector_engine, "sqlitevec");
  assert.deepEqual(body.asr, stored.asr);
  assert.deepEqual(body.vlm, stored.vlm);
  assert.deepEqual(body.multimodal, { backend: "off", model: "gemma-x", dim: 512, model_dir: "/mm", audio: false });
  assert.deepEqual(body.describe, { ...stored.describe });
  assert.deepEqual(body.similarity, { threshold: 0.7 });
});

test("search modes: unified, the remote text service, text off, keywords only", () => {
  const cases: [string, Partial<ReturnType<typeof initialForm>>, string, string, string, string][] = [
    // name, form change, embedding backend, embedding model, clip backend, multimodal backend
    ["unified", { searchMode: "multimodal" }, "off", "bge-small-zh", "off", "gemma"],
    ["remote text", { searchMode: "separate", textRemote: true, textLocalModel: "ignored" }, "http", "bge-small-zh", "local", "off"],
    ["text off, CLIP on", { searchMode: "separate", textEngineOn: false }, "off", "bge-small-zh", "local", "off"],
    ["CLIP off", { searchMode: "separate", clipOn: false }, "local", "bge-small-zh", "off", "off"],
    ["keywords", { searchMode: "keyword" }, "off", "bge-small-zh", "off", "off"],
  ];
  for (const [name, change, eb, em, cb, mb] of cases) {
    const body = buildSettingsBody(stored, { ...initialForm(stored), ...change });
    const e = body.embedding as Record<string, unknown>;
    const c = body.clip as Record<string, unknown>;
    assert.deepEqual([e.backend, e.model, c.backend, (body.multimodal as Record<string, unknown>).backend], [eb, em, cb, mb], name);
    // A CLIP that is off keeps the stored model name.
    if (cb === "off") assert.equal(c.model, "cn-clip", name);
  }
});

test("the vision-language service off sends an empty vlm object; the summary service off empties its keys", () => {
  const body = buildSettingsBody(stored, { ...initialForm(stored), vlmOn: false, summaryServiceOn: false });
  assert.deepEqual(body.vlm, {});
  const d = body.describe as Record<string, unknown>;
  assert.deepEqual([d.base_url, d.api_key, d.model], ["", "", ""]);
});

test("idle window: anytime sends an empty window; window mode without a stored one sends 00:00-06:00", () => {
  const anytime = buildSettingsBody(stored, { ...initialForm(stored), idleMode: "anytime" }).describe as Record<string, unknown>;
  assert.deepEqual([anytime.idle_window, anytime.idle_limit_index], ["", false]);
  const fresh = initialForm(empty);
  const windowed = buildSettingsBody(empty, { ...fresh, idleMode: "window" }).describe as Record<string, unknown>;
  assert.deepEqual([windowed.idle_window, windowed.idle_limit_index], ["00:00-06:00", false]);
  const kept = initialForm(stored);
  assert.equal(kept.idleMode, "window");
  const d = buildSettingsBody(stored, kept).describe as Record<string, unknown>;
  assert.deepEqual([d.idle_window, d.idle_limit_index], ["22:00-07:00", true]);
});

test("the wizard's settings in each mode", () => {
  const defaults = { asr: "sense-voice-small", embed: "bge-small-zh", clip: "cn-clip" };
  const unified = buildWizardSettings(empty, "multimodal", false, defaults);
  assert.deepEqual(unified, {
    vector_engine: "blob",
    asr: { backend: "local", local_model: "sense-voice-small" },
    embedding: { backend: "off", model: "" },
    clip: { backend: "off", model: "", level: "grid" },
    multimodal: { backend: "gemma", model: "embeddinggemma-2", dim: 256, audio: true },
    vlm: {},
    describe: { auto: false },
    similarity: { threshold: 0.8 },
  });
  const separate = buildWizardSettings(stored, "traditional", true, defaults);
  assert.deepEqual(separate.asr, { ...stored.asr });
  assert.deepEqual(separate.embedding, { ...stored.embedding, backend: "local", model: "bge-small-zh" });
  assert.deepEqual(separate.clip, { ...stored.clip, backend: "local", model: "cn-clip" });
  assert.deepEqual(separate.multimodal, { backend: "off", model: "gemma-x", dim: 512, model_dir: "/mm", audio: false });
  assert.deepEqual(separate.describe, stored.describe);
  assert.equal(separate.vector_engine, "sqlitevec");
  const off = buildWizardSettings({ asr: {} }, "off", true, defaults);
  assert.deepEqual(off.asr, { backend: "local", local_model: "" });
  assert.equal((off.multimodal as Record<string, unknown>).backend, "off");
  assert.equal(wizardModeFrom("off"), "multimodal");
  assert.equal(wizardModeFrom("traditional"), "traditional");
  assert.equal(wizardModeFrom(undefined), "multimodal");
});

test("settings tabs: old names, the window's general tab, the defaults", () => {
  const cases: [string | null, boolean, string][] = [
    ["embed", false, "search"], ["clip", false, "search"], ["engine", true, "search"], ["vsx", false, "vlm"],
    ["appearance", false, "experience"], ["theme", false, "experience"], ["token", false, "remote"],
    [null, false, "asr"], [null, true, "general"], ["general", false, "asr"], ["general", true, "general"],
    ["nope", false, "asr"], ["lab", false, "lab"],
  ];
  for (const [q, desktop, want] of cases) assert.equal(settingsTab(q, desktop), want, `${q} ${desktop}`);
});

test("a token drawn locally is 16 bytes as 32 hex digits", () => {
  assert.equal(localRandomToken((b) => b.fill(0xab)), "ab".repeat(16));
  assert.match(localRandomToken(), /^[0-9a-f]{32}$/);
});

test("choosing a speech model clears the program and model directory unless a variable locks them", () => {
  const form = initialForm(stored);
  const cases: [string, Record<string, string> | null, string, string][] = [
    ["no locks", null, "", ""],
    ["bin locked", { bin: "TAVIK_ASR_BIN" }, "/opt/asr", ""],
    ["model_dir locked", { model_dir: "TAVIK_ASR_MODEL_DIR" }, "", "/m"],
    ["both locked", { bin: "TAVIK_ASR_BIN", model_dir: "TAVIK_ASR_MODEL_DIR", model: "TAVIK_ASR_MODEL" }, "/opt/asr", "/m"],
  ];
  for (const [name, locks, bin, dir] of cases) {
    const next = chooseSpeechModel(form, "paraformer", locks);
    assert.equal(next.asrLocalModel, "paraformer", name);
    assert.deepEqual([next.asrBin, next.asrModelDir], [bin, dir], name);
    const body = buildSettingsBody(stored, next).asr as Record<string, unknown>;
    assert.deepEqual([body.bin, body.model_dir], [bin, dir], name);
  }
});
