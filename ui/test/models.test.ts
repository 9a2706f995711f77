import { test } from "node:test";
import assert from "node:assert/strict";
import { modelGroup, saveBlockedReason, speechModelList, type ModelRow, type SaveState } from "../src/lib/models.ts";

const m = (id: string, state: string, extra: Partial<ModelRow> = {}): ModelRow => ({ id, name: id.toUpperCase(), installation: { state }, ...extra });

test("speech models: ready, in progress, installable, unavailable, each in catalogue order; filters", () => {
  const list = [
    m("a", "not_installed", { family: "whisper", languages: ["en"] }),
    m("b", "ready", { family: "sense", languages: ["zh", "en"] }),
    m("c", "downloading", { family: "sense", languages: ["zh"] }),
    m("d", "not_installed", { unavailable_reason: "平台不支持", languages: ["ja"] }),
    m("e", "ready", { family: "paraformer", variant: "int8", languages: ["zh"] }),
    m("f", "failed", { family: "whisper", languages: ["en"] }),
    m("g", "cancelling", {}),
  ];
  assert.deepEqual(speechModelList(list).map((x) => x.id), ["b", "e", "c", "g", "a", "f", "d"]);
  assert.deepEqual(speechModelList(list, { language: "zh" }).map((x) => x.id), ["b", "e", "c"]);
  assert.deepEqual(speechModelList(list, { family: "whisper" }).map((x) => x.id), ["a", "f"]);
  assert.deepEqual(speechModelList(list, { text: "INT8" }).map((x) => x.id), ["e"]);
  assert.deepEqual(speechModelList(list, { text: "ja" }).map((x) => x.id), ["d"]);
  assert.deepEqual(speechModelList(list, { text: "日语" }).map((x) => x.id), ["d"]);
  assert.equal(modelGroup(m("x", "unsupported")), "unavailable");
  assert.equal(modelGroup({ id: "y", name: "y" }), "installable");
});

test("saving waits for loading and for each chosen local model", () => {
  const ok: SaveState = {
    loading: false, speechLocal: true, speechChosen: "s1", speechInUse: "s0", speech: [m("s1", "ready")],
    textLocal: true, textChosen: "t1", text: [m("t1", "ready")], clipLocal: true, clipChosen: "c1", clip: [m("c1", "ready")],
  };
  const cases: [string, Partial<SaveState>, string][] = [
    ["all ready", {}, ""],
    ["loading", { loading: true }, "引擎状态还在加载，稍候可保存"],
    ["speech missing", { speech: [m("s1", "downloading")] }, "当前已选的语音模型还没下载完成——点上方「下载」，就绪后即可保存"],
    ["speech in use", { speech: [m("s1", "not_installed")], speechInUse: "s1" }, ""],
    ["speech remote", { speechLocal: false, speech: [] }, ""],
    ["text missing", { text: [m("t1", "not_installed")] }, "当前已选的语义模型还没下载完成——点「下载」，就绪后即可保存"],
    ["clip missing", { clip: [] }, "当前已选的画面模型还没下载完成——点「下载」，就绪后即可保存"],
    ["clip off", { clipLocal: false, clip: [] }, ""],
  ];
  for (const [name, change, want] of cases) assert.equal(saveBlockedReason({ ...ok, ...change }), want, name);
});

import { ffmpegInstallCommand, retryOnce, wizardPollMs } from "../src/lib/models.ts";

test("a refused download request is sent once more after 400 ms", async () => {
  const slept: number[] = [];
  const sleep = async (ms: number) => { slept.push(ms); };
  let calls = 0;
  const refusedOnce = () => (++calls === 1 ? Promise.reject(new Error("busy")) : Promise.resolve("ok"));
  assert.equal(await retryOnce(refusedOnce, 400, sleep), "ok");
  assert.deepEqual([calls, slept], [2, [400]]);
  calls = 0;
  slept.length = 0;
  assert.equal(await retryOnce(() => (++calls, Promise.resolve("first")), 400, sleep), "first");
  assert.deepEqual([calls, slept], [1, []]);
  await assert.rejects(retryOnce(() => Promise.reject(new Error("no")), 400, sleep), { message: "no" });
  assert.equal(wizardPollMs(true, false), 1500);
  assert.equal(wizardPollMs(false, true), 1500);
  assert.equal(wizardPollMs(false, false), 8000);
  assert.deepEqual(["darwin", "MacIntel", "windows", "Win32", "linux", "Linux x86_64"].map(ffmpegInstallCommand),
                   ["brew install ffmpeg", "brew install ffmpeg", "winget install ffmpeg", "winget install ffmpeg", "sudo apt install ffmpeg", "sudo apt install ffmpeg"]);
});
