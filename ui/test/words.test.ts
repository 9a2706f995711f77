import { test } from "node:test";
import assert from "node:assert/strict";
import {
  adStatusWord, backendWord, clipFileName, formatBytes, formatCostMicros, kindGroupOf, kindsOfGroup,
  modelInProgress, modelStateWord, platformWord, taskKindWord, taskStateWord, vectorEngineWord, videoStateWord,
} from "../src/lib/words.ts";

test("display words, with unknown values shown as they are", () => {
  const cases: [(v: string) => string, string, string][] = [
    [modelStateWord, "cancelling", "正在取消"],
    [modelStateWord, "mystery", "mystery"],
    [taskStateWord, "queued", "排队中"],
    [videoStateWord, "analyzing", "分析中"],
    [videoStateWord, "", "未知"],
    [videoStateWord, "odd", "odd"],
    [backendWord, "http", "API 服务"],
    [backendWord, "multimodal", "统一多模态"],
    [backendWord, "", "未开启"],
    [vectorEngineWord, "sqlitevec", "大规模存储"],
    [platformWord, "qianchuan", "巨量千川"],
    [platformWord, "tiktok", "tiktok"],
    [adStatusWord, "reference", "仅引用"],
    // Names of Object's own members are values like any other.
    [taskStateWord, "constructor", "constructor"],
  ];
  for (const [fn, value, want] of cases) assert.equal(fn(value), want, `${fn.name}(${value})`);
});

test("task kinds: a folder-wide describe, groups and the kinds each group asks for", () => {
  assert.equal(taskKindWord("describe", "ab12"), "生成源文件");
  assert.equal(taskKindWord("describe"), "生成源文件（整目录）");
  assert.equal(taskKindWord("alpha_job"), "alpha_job");
  const groups: [string, string][] = [
    ["folder", "index"], ["rescan", "index"], ["file", "index"], ["describe", "source"],
    ["remove", "cleanup"], ["remove_dir", "other"], ["adsync", "ad"], ["alpha_job", "other"],
  ];
  for (const [kind, group] of groups) assert.equal(kindGroupOf(kind), group, kind);
  assert.deepEqual(kindsOfGroup("index", []), ["folder", "rescan", "file"]);
  assert.deepEqual(kindsOfGroup("other", ["file", "remove_dir", "alpha_job", "adsync"]), ["remove_dir", "alpha_job"]);
  assert.deepEqual(kindsOfGroup("", ["file"]), []);
});

test("model installations in progress", () => {
  for (const s of ["queued", "preparing", "downloading", "extracting", "validating", "cancelling"]) assert.ok(modelInProgress(s), s);
  for (const s of ["", undefined, "ready", "failed", "cancelled", "not_installed", "unsupported"]) assert.ok(!modelInProgress(s), String(s));
});

test("byte and cost formats", () => {
  const bytes: [number | undefined, string][] = [
    [undefined, "—"], [0, "0.0 B"], [1023, "1023.0 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
    [1024 ** 2 - 1, "1024.0 KB"], [5 * 1024 ** 2, "5.0 MB"], [1024 ** 3, "1.00 GB"], [2.5 * 1024 ** 4, "2560.00 GB"],
  ];
  for (const [n, want] of bytes) assert.equal(formatBytes(n), want, String(n));
  assert.equal(formatCostMicros(12_345_678), "12.35");
  assert.equal(formatCostMicros(0), "0.00");
  assert.equal(formatCostMicros(undefined), "—");
});

test("clip names", () => {
  const cases: [string, number, number, string][] = [
    ["广告 v1.2.mp4", 3, 7.25, "广告 v1.2_3.0-7.3s.mp4"],
    ["a b.final.mov", 0, 1.04, "a b.final_0.0-1.0s.mp4"],
    ["noext", 12.34, 15, "noext_12.3-15.0s.mp4"],
    [".mp4", 1, 2, "clip_1.0-2.0s.mp4"],
    ["", 1, 2, "clip_1.0-2.0s.mp4"],
  ];
  for (const [name, s, e, want] of cases) assert.equal(clipFileName(name, s, e), want, name);
});

import { preselectTargets, skillInstallBody } from "../src/lib/access.ts";

test("install targets preselected: the detected ones, else the first three skill targets or every client", () => {
  const t = (id: string, env = false) => ({ id, name: id, env_detected: env });
  const none = [t("a"), t("b"), t("c"), t("d")];
  assert.deepEqual(preselectTargets(none, "first3"), ["a", "b", "c"]);
  assert.deepEqual(preselectTargets(none, "all"), ["a", "b", "c", "d"]);
  assert.deepEqual(preselectTargets([t("a"), t("b", true), t("c"), t("d", true)], "first3"), ["b", "d"]);
  assert.deepEqual(preselectTargets([], "all"), []);
  assert.deepEqual(skillInstallBody(["x", "y"], { x: "# X\n", y: "# Y\n", z: "# Z\n" }, ["cursor"], [" ~/s ", ""]),
                   { skill_ids: ["x", "y"], contents: { x: "# X\n", y: "# Y\n" }, target_ids: ["cursor"], custom_paths: ["~/s"] });
});
