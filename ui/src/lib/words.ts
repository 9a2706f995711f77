// Display words of the service's state values, and the small formats the
// pages share. Unknown values show themselves.

const modelStates: Record<string, string> = {
  not_installed: "未安装",
  queued: "排队中",
  preparing: "准备中",
  downloading: "下载中",
  extracting: "解压中",
  validating: "校验中",
  ready: "已就绪",
  failed: "失败",
  cancelled: "已取消",
  cancelling: "正在取消",
  unsupported: "暂不支持",
};

const installNotes: Record<string, string> = {
  runtime: "正在下载转写运行时（几秒到一分钟）…",
  vad: "正在下载人声检测模型…",
  preparing: "正在准备运行时…",
  waiting: "排队等候其他下载完成…",
};

const taskStates: Record<string, string> = {
  running: "进行中",
  queued: "排队中",
  failed: "失败",
  done: "已完成",
};

const taskKinds: Record<string, string> = {
  folder: "扫描目录",
  rescan: "重新扫描",
  file: "索引新文件",
  remove: "移除索引",
  describe: "生成源文件",
  adsync: "广告素材同步",
};

const videoStates: Record<string, string> = {
  pending: "等待",
  transcribed: "已转写",
  analyzing: "分析中",
  done: "已完成",
  failed: "失败",
};

const backends: Record<string, string> = {
  local: "本地模型",
  openai: "API 服务",
  http: "API 服务",
  off: "未开启",
  gemma: "统一多模态",
  multimodal: "统一多模态",
  "": "未开启",
};

const vectorEngines: Record<string, string> = { blob: "标准存储", sqlitevec: "大规模存储" };
const logLevels: Record<string, string> = { error: "错误", warn: "警告", info: "信息" };

// The names of the speech catalogue's commoner languages.
const languages: Record<string, string> = {
  zh: "中文", en: "英语", yue: "粤语", ja: "日语", ko: "韩语", ru: "俄语", vi: "越南语", th: "泰语", fr: "法语", de: "德语",
  es: "西班牙语", pt: "葡萄牙语", it: "意大利语", ar: "阿拉伯语", id: "印尼语", ms: "马来语", hi: "印地语", mul: "多语种",
};

const platforms: Record<string, string> = {
  meta: "Meta",
  google: "Google Ads",
  oceanengine: "巨量引擎",
  qianchuan: "巨量千川",
  tencent: "腾讯广告",
};

const adStatuses: Record<string, string> = {
  downloaded: "已下载",
  pending: "待下载",
  failed: "失败",
  reference: "仅引用",
  removed: "已下架",
};

function lookup(table: Record<string, string>, value: string | undefined | null): string {
  const v = value ?? "";
  return Object.prototype.hasOwnProperty.call(table, v) ? table[v] : v;
}

export const modelStateWord = (s: string | undefined) => lookup(modelStates, s);
export const installNoteWord = (s: string | undefined) => lookup(installNotes, s);
export const taskStateWord = (s: string | undefined) => lookup(taskStates, s);
export const videoStateWord = (s: string | undefined) => (s ? lookup(videoStates, s) : "未知");
export const backendWord = (s: string | undefined) => lookup(backends, s);
export const vectorEngineWord = (s: string | undefined) => lookup(vectorEngines, s);
export const logLevelWord = (s: string | undefined) => lookup(logLevels, s);
export const languageWord = (s: string | undefined) => lookup(languages, s);
export const platformWord = (s: string | undefined) => lookup(platforms, s);
export const adStatusWord = (s: string | undefined) => lookup(adStatuses, s);
export const adPlatforms = Object.keys(platforms);

// A task's kind; a describe task without a video is one for a whole folder.
export function taskKindWord(kind: string, videoId?: string): string {
  const word = lookup(taskKinds, kind);
  return kind === "describe" && !videoId ? word + "（整目录）" : word;
}

export type KindGroup = "index" | "source" | "cleanup" | "ad" | "other";

export const kindGroups: { key: KindGroup; label: string; kinds: string[] }[] = [
  { key: "index", label: "索引", kinds: ["folder", "rescan", "file"] },
  { key: "source", label: "源文件", kinds: ["describe"] },
  { key: "cleanup", label: "清理", kinds: ["remove"] },
  { key: "ad", label: "广告", kinds: ["adsync"] },
];

export function kindGroupOf(kind: string): KindGroup {
  return kindGroups.find((g) => g.kinds.includes(kind))?.key ?? "other";
}

// The kinds to ask the task list for: a group's kinds; "other" is every
// kind seen that no group names.
export function kindsOfGroup(group: KindGroup | "", seen: string[]): string[] {
  if (!group) return [];
  if (group === "other") return seen.filter((k) => kindGroupOf(k) === "other");
  return kindGroups.find((g) => g.key === group)!.kinds;
}

// In progress: set and none of the resting states.
export function modelInProgress(state: string | undefined): boolean {
  return !!state && !["ready", "failed", "cancelled", "not_installed", "unsupported"].includes(state);
}

// Bytes in steps of 1024: B, KB and MB with one decimal, GB with two.
export function formatBytes(bytes: number | undefined | null): string {
  if (bytes === undefined || bytes === null || !Number.isFinite(bytes)) return "—";
  if (bytes < 1024) return `${bytes.toFixed(1)} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export function formatCostMicros(micros: number | undefined | null): string {
  if (micros === undefined || micros === null) return "—";
  return (micros / 1_000_000).toFixed(2);
}

// The name of an exported clip: the file name without its extension (or
// "clip"), the span with one decimal, ".mp4".
export function clipFileName(filename: string, start: number, end: number): string {
  const base = filename.replace(/\.[^./\\]*$/, "");
  return `${base || "clip"}_${start.toFixed(1)}-${end.toFixed(1)}s.mp4`;
}

export function lastPathElement(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const i = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return i >= 0 ? trimmed.slice(i + 1) || path : trimmed || path;
}

export function formatDuration(sec: number): string {
  const s = Math.max(0, Math.round(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${m}:${two(r)}`;
}
