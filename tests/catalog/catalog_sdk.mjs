// The real MCP SDK client against a service whose folders were indexed.
//
//   node catalog_sdk.mjs <fixture.json> <mode>
//
// Modes: "catalogue" (the catalogue tools and download_clip over the
// indexed folders), "index" (index_folder and index_status until done),
// "analysis" (the twelve tools in order, then the search and analysis tools).
// listTools comes first, so the client checks every structured result
// against its tool's output schema. Prints "ok <check>" or
// "FAIL <check>: <why>" per check and exits 1 when any failed.
import { readFileSync } from "node:fs";
import { isDeepStrictEqual } from "node:util";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [fixtureFile, mode] = process.argv.slice(2);
const fx = JSON.parse(readFileSync(fixtureFile, "utf8"));
let failed = false;

async function check(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    failed = true;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
  }
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

function same(got, want, what) {
  expect(isDeepStrictEqual(got, want), `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

let client;

async function call(name, args) {
  return client.callTool({ name, arguments: args });
}

// A success answered with one text item holding its structured content.
async function json(name, args) {
  const r = await call(name, args);
  expect(!r.isError, `${name} failed: ${JSON.stringify(r.content)}`);
  expect(r.content.length === 1 && r.content[0].type === "text", `${name} content ${JSON.stringify(r.content)}`);
  same(JSON.parse(r.content[0].text), r.structuredContent, `${name} text item`);
  return r.structuredContent;
}

// A tool error: one text item, no structured content.
async function error(name, args) {
  const r = await call(name, args);
  expect(r.isError === true, `${name} did not fail: ${JSON.stringify(r)}`);
  expect(r.structuredContent === undefined, `${name} error has structured content`);
  expect(r.content.length === 1 && r.content[0].type === "text", `${name} error content`);
  return r.content[0].text;
}

const kCatalogueTools = ["index_folder", "index_status", "list_videos", "get_video", "get_frames", "remove_video",
                         "get_video_source", "download_clip"];

async function listTools() {
  await check("listTools: the catalogue tools in order, without extras", async () => {
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name).filter((n) => kCatalogueTools.includes(n));
    same(names, kCatalogueTools, "names");
    for (const t of tools) {
      expect(t.title === undefined && t.annotations === undefined, `${t.name} has a title or annotations`);
      expect(t.outputSchema?.type === "object", `${t.name} output schema`);
    }
  });
}

async function catalogueMode() {
  await listTools();
  const zetaIds = [fx.speech, fx.silent, fx.hostile].sort();

  await check("list_videos: rows by folder, then id", async () => {
    const out = await json("list_videos", { folders: [fx.zeta, fx.alpha, fx.zeta] });
    same(out.videos.map((v) => v.folder), [fx.alpha, fx.zeta, fx.zeta, fx.zeta], "folders");
    same(out.videos.slice(1).map((v) => v.video_id), zetaIds, "ids");
    const speech = out.videos.find((v) => v.folder === fx.zeta && v.video_id === fx.speech);
    same([speech.segments, speech.source, speech.status], [2, "done", "done"], "speech row");
    expect(speech.shots >= 1 && speech.duration_sec > 0, JSON.stringify(speech));
    const silent = out.videos.find((v) => v.video_id === fx.silent);
    expect(!("source" in silent) && silent.segments === 0, JSON.stringify(silent));
  });
  await check("list_videos: each row's own vsx, exactly the asked keys", async () => {
    const out = await json("list_videos", { folders: [fx.zeta, fx.alpha], fields: ["video_id", "vsx"] });
    for (const v of out.videos) same(Object.keys(v), ["video_id", "vsx"], "keys");
    same(out.videos.map((v) => v.vsx), ["", ...zetaIds.map((id) => (id === fx.speech ? `<vsx>${id}</vsx>` : ""))],
         "vsx texts");
    const src = await json("list_videos", { folders: [fx.zeta], fields: ["source"] });
    same(src.videos.map((v) => v.source), zetaIds.map((id) => (id === fx.silent ? "" : "done")), "source");
  });
  await check("list_videos: an unknown field", async () => {
    same(await error("list_videos", { folders: [fx.zeta], fields: ["bogus"] }),
         '未知字段 "bogus"；可选：folder, video_id, filename, filepath, duration_sec, status, size_bytes, segments, ' +
             "shots, indexed_at, source, vsx", "message");
  });
  await check("get_video: transcript and shots, [] without transcript", async () => {
    const out = await json("get_video", { folder: fx.zeta, video_id: fx.speech });
    same(Object.keys(out), ["folder", "video", "meta", "segments", "shots"], "keys");
    same(out.segments.map((s) => s.text.trim()), ["hello", "catalogue"], "segments");
    expect(out.shots.length >= 1 && out.shots[0].grid_image.startsWith(`frames/${fx.speech}/`), JSON.stringify(out.shots));
    expect(out.video.segments === 2 && !("source" in out.video), JSON.stringify(out.video));
    const silent = await json("get_video", { folder: fx.zeta, video_id: fx.silent });
    same(silent.segments, [], "segments of the silent video");
  });
  await check("get_video: the projected form", async () => {
    const out = await json("get_video", { folder: fx.zeta, video_id: fx.speech, fields: ["segments"] });
    same(Object.keys(out), ["folder", "video", "segments", "shots"], "keys");
    same([out.folder, out.segments, out.shots], ["", null, null], "empty members");
    same(Object.keys(out.video), ["segments"], "video keys");
    expect(out.video.segments.length === 2, JSON.stringify(out.video));
  });
  await check("get_frames: the grid as a JPEG with its caption", async () => {
    const r = await call("get_frames", { folder: fx.zeta, video_id: fx.speech, start_sec: 0 });
    expect(!r.isError, JSON.stringify(r.content));
    same(r.content.map((c) => c.type), ["image", "text"], "content");
    expect(r.content[0].mimeType === "image/jpeg", r.content[0].mimeType);
    const jpeg = Buffer.from(r.content[0].data, "base64");
    expect(jpeg[0] === 0xff && jpeg[1] === 0xd8, "not a JPEG");
    expect(r.content[1].text.startsWith(`网格图 grid_image=frames/${fx.speech}/`), r.content[1].text);
    same([r.structuredContent.images.length, r.structuredContent.note], [1, ""], "images and note");
  });
  await check("get_frames: past the end", async () => {
    const r = await call("get_frames", { folder: fx.zeta, video_id: fx.speech, start_sec: 1000, end_sec: 2000 });
    same(r.content, [{ type: "text", text: "该时间段没有帧网格（可能尚未索引或时间超出时长）" }], "content");
    same([r.structuredContent.images, r.structuredContent.note], [null, ""], "images and note");
  });
  await check("stored paths out of the data directory read nothing", async () => {
    const frames = await error("get_frames", { folder: fx.zeta, video_id: fx.hostile, start_sec: 0 });
    expect(frames.startsWith("读取网格图 ../../secret.txt: ") && !frames.includes("TOP SECRET"), frames);
    const src = await error("get_video_source", { folder: fx.zeta, video_id: fx.hostile });
    expect(src.startsWith("读取源文件失败（可重新生成后重试）: ") && !src.includes("TOP SECRET"), src);
  });
  await check("get_video_source: the whole file, fields ignored", async () => {
    const out = await json("get_video_source", { folder: fx.zeta, video_id: fx.speech, fields: ["xml"] });
    same(Object.keys(out), ["folder", "video_id", "filename", "source"], "keys");
    same([out.source.status, out.source.engine, out.source.xml], ["done", "test-llm", `<vsx>${fx.speech}</vsx>`],
         "source");
    same(await error("get_video_source", { folder: fx.zeta, video_id: fx.silent }),
         "该视频尚未生成视频源文件（在配置面板开启自动生成，或在「视频」页手动生成后重试）", "no source");
  });
  await check("index_status: null for an unknown id, a list without one", async () => {
    same(await json("index_status", { task_id: "t424242" }), { tasks: null }, "unknown id");
    const all = await json("index_status", {});
    expect(Array.isArray(all.tasks), JSON.stringify(all));
  });
  await check("index_folder: blank after a Unicode trim", async () => {
    same(await error("index_folder", { folder: "\u3000" }), "folder 不能为空", "message");
  });
  await check("the schema refuses bad arguments", async () => {
    for (const [name, args] of [
      ["get_video", { folder: fx.zeta, video_id: fx.speech.toUpperCase() }],
      ["get_video", { folder: fx.zeta, video_id: fx.speech.slice(1) }],
      ["get_frames", { folder: fx.zeta, video_id: fx.speech, start_sec: "0" }],
      ["list_videos", { folders: [] }],
      ["list_videos", { folders: ["  "] }],
      ["remove_video", { folder: fx.zeta, video_id: fx.speech, extra: 1 }],
    ]) {
      const text = await error(name, args);
      expect(text.startsWith('validating "arguments": '), `${name} ${JSON.stringify(args)}: ${text}`);
    }
    await json("list_videos", { folders: [fx.alpha], fields: null });
  });
  await check("download_clip: the default place and its text", async () => {
    const r = await call("download_clip", { folder: fx.zeta, video_id: fx.speech, start_sec: 0, end_sec: 1 });
    expect(!r.isError, JSON.stringify(r.content));
    const out = r.structuredContent;
    expect(out.path.startsWith(`${fx.zeta}/.tavik/clips/`) && out.filename.endsWith("_0.0-1.0s.mp4"), out.path);
    same([out.start_sec, out.end_sec, out.duration_sec], [0, 1, 1], "span");
    expect(out.size_bytes > 0, JSON.stringify(out));
    expect(r.content.length === 1 && r.content[0].text.startsWith(`片段已保存: ${out.path}（0.0s–1.0s，共 1.0s，`),
           JSON.stringify(r.content));
  });
  await check("download_clip: span checks", async () => {
    same(await error("download_clip", { folder: fx.zeta, video_id: fx.speech, start_sec: 0, end_sec: 0.05 }),
         "片段区间过短（0.05s），至少 0.1 秒", "too short");
    same(await error("download_clip", { folder: fx.zeta, video_id: fx.speech, start_sec: -1, end_sec: 1 }),
         "片段起点不能为负", "negative");
  });
  await check("remove_video: once, then not found", async () => {
    const out = await json("remove_video", { folder: fx.zeta, video_id: fx.silent });
    expect(out.removed === true && out.note.startsWith("已移除索引与帧图（原视频文件未动）: "), JSON.stringify(out));
    const again = await error("remove_video", { folder: fx.zeta, video_id: fx.silent });
    expect(again.startsWith(`目录 ${fx.zeta} 的索引中没有 video_id=${fx.silent} 对应的视频`), again);
    const left = await json("list_videos", { folders: [fx.zeta] });
    same(left.videos.map((v) => v.video_id), zetaIds.filter((id) => id !== fx.silent), "left");
  });
  await check("unregistered folders are refused", async () => {
    same(await error("get_video", { folder: fx.fresh, video_id: fx.speech }),
         `folder 未注册: ${fx.fresh}（先用 index_folder 注册）`, "message");
  });
}

async function waitDone(id) {
  const deadline = Date.now() + 120000 * Math.max(1, Number(process.env.TAVIK_TEST_TIME_FACTOR) || 1);
  for (;;) {
    const out = await json("index_status", { task_id: id });
    expect(out.tasks && out.tasks.length === 1, JSON.stringify(out));
    const state = out.tasks[0].state;
    if (state === "done") return out.tasks[0];
    expect(state !== "failed", `task ${id} failed: ${out.tasks[0].error}`);
    expect(Date.now() < deadline, `task ${id} still ${state}`);
    await new Promise((res) => setTimeout(res, 100));
  }
}

async function indexMode() {
  await listTools();
  let first, second;
  await check("index_folder: twice on one folder while another runs, one task", async () => {
    first = await json("index_folder", { folder: fx.fresh });
    const a = await json("index_folder", { folder: fx.second, no_vlm: true });
    const b = await json("index_folder", { folder: fx.second, no_vlm: true });
    same([a.task_id, a.state], [b.task_id, "queued"], "second folder");
    expect(a.task_id !== first.task_id, "one task for two folders");
    expect(a.note === "索引已提交，用 index_status 查询进度；期间 list_videos/search 可查已有数据", a.note);
    second = a;
  });
  await check("index_status until done, then the videos list", async () => {
    const done = await waitDone(first.task_id);
    same([done.kind, done.folder, done.progress.done], ["folder", fx.fresh, 1], "first task");
    await waitDone(second.task_id);
    const out = await json("list_videos", { folders: [fx.fresh, fx.second] });
    same(out.videos.map((v) => [v.folder, v.status]), [[fx.fresh, "done"], [fx.second, "done"]], "videos");
    expect(out.videos[0].segments === 2, JSON.stringify(out.videos[0]));
  });
}

// A success: its structured content, which the client already checked
// against the tool's output schema.
async function structured(name, args) {
  const r = await call(name, args);
  expect(!r.isError, `${name} failed: ${JSON.stringify(r.content)}`);
  expect(typeof r.structuredContent === "object" && r.structuredContent !== null, `${name} structured content`);
  expect(r.content.length >= 1 && r.content[0].type === "text", `${name} content`);
  return { out: r.structuredContent, text: r.content[0].text };
}

const kAllTools = ["index_folder", "index_status", "list_videos", "search", "search_by_image", "get_video",
                   "get_frames", "remove_video", "get_video_source", "find_similar", "get_frequent_clips",
                   "download_clip"];

async function analysisMode() {
  await check("listTools: the twelve tools in order", async () => {
    const { tools } = await client.listTools();
    same(tools.map((t) => t.name), kAllTools, "names");
    for (const t of tools) {
      expect(t.title === undefined && t.annotations === undefined, `${t.name} has a title or annotations`);
    }
  });
  await check("search: the spoken word in both folders", async () => {
    const { out } = await structured("search", { query: "catalogue", folders: [fx.zeta, fx.alpha] });
    const text = JSON.stringify(out);
    expect(text.includes(fx.speech), `no hit of the speech video: ${text}`);
    expect(text.includes(fx.zeta) && text.includes(fx.alpha), `not both folders: ${text}`);
  });
  await check("search: a blank query is a tool error", async () => {
    same(await error("search", { query: "  ", folders: [fx.zeta] }), "query 不能为空", "text");
  });
  await check("search_by_image: a still of the colour video", async () => {
    await structured("search_by_image", { folders: [fx.zeta], image_path: fx.still });
  });
  await check("find_similar: the video sharing the still", async () => {
    const { out } = await structured("find_similar", { folder: fx.alpha, video_id: fx.speech });
    const text = JSON.stringify(out);
    expect(text.includes(fx.silent), `the colour video is not listed: ${text}`);
  });
  await check("get_frequent_clips: one clip over two materials, in Markdown", async () => {
    const { out, text } = await structured("get_frequent_clips", {});
    expect(text.startsWith("# Tavik 高频片段榜"), text);
    same(out.total_clips, 1, "total_clips");
    same([out.items[0].id, out.items[0].material_count], ["clip-001", 2], "first clip");
  });
}

const transport = new StreamableHTTPClientTransport(new URL(fx.url));
client = new Client({ name: "tavik-tests", version: "1.0.0" });
await client.connect(transport);
if (mode === "catalogue") await catalogueMode();
else if (mode === "index") await indexMode();
else if (mode === "analysis") await analysisMode();
else throw new Error(`unknown mode ${mode}`);
await client.close();
process.exit(failed ? 1 : 0);
