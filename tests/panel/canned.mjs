// Canned admin API replies in the service's own shapes, for screenshots of
// pages whose endpoints the test service may not serve.
const folderA = "/srv/视频 素材";
const folderB = "/srv/campaign.v2";
const vid = (n) => n.toString(16).padStart(64, "0");

const task = (id, kind, state, extra = {}) => ({
  id, seq: Number(id.slice(1)), kind, folder: folderA, state, no_vlm: false,
  progress: { total: 10, done: state === "done" ? 10 : 4, skipped: 0, failed: 0, elapsed_ms: 1200, current_file: "开场 镜头.mp4" },
  logs_tail: null, created_at: "2026-12-16T08:00:00Z", ...extra,
});

const videos = (folder) => [
  { folder, video_id: vid(1), filename: "开场 镜头.v1.mp4", filepath: folder + "/开场 镜头.v1.mp4", duration_sec: 31.5, size_bytes: 5_400_000,
    width: 1280, height: 720, segments: 12, shots: 8, status: "done", indexed_at: "2026-12-15 10:00:00",
    describe: { status: "done", engine: "vlm", title: "开场" } },
  { folder, video_id: vid(2), filename: "product demo.mp4", filepath: folder + "/product demo.mp4", duration_sec: 95, size_bytes: 18_000_000,
    width: 1920, height: 1080, segments: 40, shots: 22, status: "analyzing", indexed_at: "", index_state: "running", describe: null },
  { folder, video_id: vid(3), filename: "失败的视频.mov", filepath: folder + "/失败的视频.mov", duration_sec: 12, size_bytes: 900_000,
    width: 640, height: 360, segments: 0, shots: 0, status: "failed", error: "ffprobe 失败", indexed_at: "", describe: null },
];

const frame = { role: "anchor", file: "sources/a.jpg", at: 3.2, shot_id: "s1" };

export const canned = {
  "/api/overview": { version: "dev", uptime_sec: 42, addr: "127.0.0.1:8765", folders: 2, watching: true,
    tasks: { running: 1, queued: 2, failed: 1, done: 20 },
    asr: { backend: "local", model: "sense-voice" }, embedding: { backend: "local", model: "bge-small-zh" },
    multimodal: { backend: "off" }, vlm: { backend: "openai", model: "qwen-vl" }, vlm_enabled: true },
  "/api/folders": { folders: [
    { path: folderA, no_vlm: false, stats: { total: 3, by_status: { done: 1, analyzing: 1, failed: 1 }, done: 1, failed: 1, segments: 52, shots: 30, embeddings: 52 },
      active_tasks: [task("t7", "folder", "running")] },
    { path: folderB, no_vlm: true, stats: { total: 3, by_status: { done: 3 }, done: 3, failed: 0, segments: 9, shots: 4, embeddings: 9 }, active_tasks: null },
  ] },
  "/api/tasks": { tasks: [
    task("t7", "folder", "running"), task("t8", "file", "queued", { path: folderA + "/new.mp4" }),
    task("t6", "describe", "failed", { video_id: vid(3), target: "失败的视频.mov", error: "视觉服务超时" }),
    task("t5", "describe", "done"), task("t4", "adsync", "done", { target: "meta-main" }),
  ], total: 5, counts: { running: 1, queued: 1, failed: 1, done: 2 }, kind_counts: { folder: 1, file: 1, describe: 2, adsync: 1 } },
  "/api/tools": { tools: [{ name: "search", description: "搜索" }], count: 1 },
  "/api/setup/status": { initialized: true },
  "/api/update/status": { enabled: false, current_version: "dev", update_available: false, comparable: false, state: "", platform_supported: true },
  "/api/plugins": { plugins: [{ id: "adsync", name: "广告素材同步", enabled: true }] },
  "/api/models/status": { models: [{ id: "sense-voice", state: "ready" }] },
  "/api/embed-models/status": { models: [{ id: "bge-small-zh", state: "ready" }] },
  "/api/clip-models/status": { models: [] },
  "/api/multimodal-models/status": { models: [] },
  "/api/assets": { total: 3, assets: [
    { folder: folderA, video_id: vid(1), filename: "开场 镜头.v1.mp4", video_title: "开场", kind: "character", id: "c1", name: "店长小王",
      frame, appearances: [{ scene_id: "sc1", shot_id: "s1", start: 3, end: 6, via: "refs", frames: [frame] }] },
    { folder: folderA, video_id: vid(1), filename: "开场 镜头.v1.mp4", kind: "location", id: "l1", name: "门店",
      frame, appearances: [{ scene_id: "sc1", shot_id: "s1", start: 3, end: 6, via: "refs", frames: [] }] },
    { folder: folderB, video_id: vid(2), filename: "product demo.mp4", kind: "prop", id: "p1", name: "保温杯",
      appearances: [{ scene_id: "sc2", shot_id: "s4", start: 10, end: 12.5, via: "refs", frames: [] }] },
  ] },
  "/api/frequent-clips": { total_clips: 2, total_materials: 6, items: [1, 2].map((n) => ({
    id: `clip-00${n}`, dialogue: n === 1 ? "限时优惠，今天下单立减五十" : "", action: "手持产品转向镜头", grid_image: "sources/a.jpg",
    video_id: vid(n), folder: folderA, avg_duration_sec: 2.4, avg_order: 1.3, avg_position_sec: 1.8, material_count: 4 - n, frequency_count: 6 - n,
    related_videos: [{ video_id: vid(n), folder: folderA, filename: "开场 镜头.v1.mp4", count: 2 }],
    occurrences: [{ folder: folderA, video_id: vid(n), filename: "开场 镜头.v1.mp4", order_index: 1, start_sec: 0, end_sec: 2.4, duration_sec: 2.4, mtime: 1765000000 }],
  })) },
  "/api/settings": {
    vector_engine: "blob",
    asr: { backend: "local", local_model: "sense-voice", model_dir: "", bin: "", base_url: "", api_key: "", model: "" },
    embedding: { backend: "local", model: "bge-small-zh", base_url: "", api_key: "", onnx_lib: "", cache_dir: "" },
    vlm: { base_url: "https://vlm.example", api_key: "k", model: "qwen-vl", prompt: "", concurrency: 2 },
    clip: { backend: "local", model: "cn-clip", cache_dir: "", text_query_off: false, level: "grid" },
    describe: { auto: true, base_url: "", api_key: "", model: "", scene_threshold: 0, framework: "", frameworks: [], idle_window: "22:00-07:00", idle_limit_index: false },
    similarity: { threshold: 0.8 },
    multimodal: { backend: "off", model: "embeddinggemma-2", dim: 256, model_dir: "", audio: true },
  },
  "/api/models": { default_id: "sense-voice", models: [
    { id: "sense-voice", name: "SenseVoice 多语种", family: "sense", languages: ["zh", "en"], installation: { state: "ready" } },
    { id: "paraformer", name: "Paraformer 中文", family: "paraformer", languages: ["zh"], installation: { state: "downloading", downloaded: 10, total: 100 } },
    { id: "whisper-tiny", name: "Whisper tiny", family: "whisper", languages: ["en"], installation: { state: "not_installed" } },
    { id: "big", name: "超大模型", family: "x", languages: ["zh"], unavailable_reason: "本机内存不足", installation: { state: "not_installed" } },
  ] },
  "/api/embed-models": { default_id: "bge-small-zh", models: [{ id: "bge-small-zh", name: "BGE small 中文", installation: { state: "ready" } }] },
  "/api/clip-models": { default_id: "cn-clip", models: [{ id: "cn-clip", name: "Chinese CLIP", installation: { state: "ready" } }] },
  "/api/admin-token": { token: "", env_locked: false },
  "/api/vector-engine": { configured: "sqlitevec", folders: [
    { folder: "/srv/视频 素材", stored: "blob", mismatch: true }, { folder: "/srv/campaign.v2", stored: "sqlitevec", mismatch: false },
  ] },
  "/api/logs": { logs: [
    { seq: 12, ts: 1765872000000, level: "error", msg: "[task t6] 视觉服务超时" },
    { seq: 11, ts: 1765871990000, level: "warn", msg: "⚠️  插件 lab 启动失败: 未配置" },
    { seq: 10, ts: 1765871980000, level: "info", msg: "引擎设置已保存（写入 /home/u/.tavik/daemon.toml）" },
  ], total: 3, counts: { error: 1, warn: 1, info: 1 }, boot_seq: 10, persisted: true },
  "/api/skills/targets": { targets: [
    { id: "claude", name: "Claude Code", env_detected: true, installed: false, resolved_dir: "~/.claude/skills" },
    { id: "cursor", name: "Cursor", env_detected: false, installed: true, resolved_dir: "~/.cursor/skills" },
  ] },
  "/api/mcp/targets": { targets: [
    { id: "claude-desktop", name: "Claude Desktop", env_detected: false, installed: false, config_path: "~/.config/Claude/claude_desktop_config.json" },
  ] },
  "/api/mcpauth": { enabled: true, keys: [{ id: "k1", name: "Claude", key: "tvk_0123456789abcdef", created_at: "2026-12-16T08:00:00Z" }] },
  "/api/adsync/overview": { disabled: false, interval: "6h0m0s", lookback_days: 30, google_video: "ytdlp", accounts: [
    { id: "meta-main", platform: "meta", name: "主账号", enabled: true, folder: "/srv/ads/meta", ad_account_ids: ["act_1", "act_2"],
      last_sync_at: "2026-12-16T07:00:00Z", asset_count: 12, has_token: true, has_app: false },
    { id: "qc", platform: "qianchuan", enabled: false, folder: "/srv/ads/qc", ad_account_ids: [], last_error: "授权已过期", asset_count: 0,
      has_ocean: true, has_ocean_token: false },
  ] },
  "/api/adsync/assets": { items: [
    { id: "a1", account_id: "meta-main", platform: "meta", type: "image", status: "downloaded", name: "冬季促销主图",
      impressions: 12000, clicks: 340, cost_micros: 123_450_000, conversions: 12, video_views: 0, bytes: 204_800 },
    { id: "a2", account_id: "meta-main", platform: "meta", type: "video", status: "reference", name: "开箱视频",
      impressions: 5000, clicks: 80, cost_micros: 45_000_000, conversions: 3, video_views: 2100 },
  ] },
};

export function videosFor(folder) {
  return { folder, videos: videos(folder) };
}

// A 32 × 18 PNG, for posters, grids and ad previews.
export const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAACAAAAASCAIAAAC1qksFAAAACXBIWXMAAAABAAAAAQBPJcTWAAAAH0lEQVR4nGOwzl1KU8QwasGoBaMWjFowasGoBfSwAAC9OO1f++xnEgAAAABJRU5ErkJggg==",
  "base64");
