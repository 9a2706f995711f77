// The engine settings as the panel saves them: one PUT /api/settings body
// built from the stored record and the form, and the set-up wizard's
// settings built from the current ones and the chosen mode.

export type Section = Record<string, unknown>;
export interface StoredSettings {
  vector_engine?: string;
  asr?: Section; embedding?: Section; vlm?: Section; clip?: Section; describe?: Section; multimodal?: Section;
  similarity?: Section;
  [key: string]: unknown;
}

export type SearchMode = "multimodal" | "separate" | "keyword";
export interface Framework { id: string; name: string; dimensions: { key: string; hint: string }[] }

export interface SettingsForm {
  searchMode: SearchMode;
  asrLocalModel: string;
  asrBin: string;
  asrModelDir: string;
  textEngineOn: boolean;
  textRemote: boolean;
  textLocalModel: string;
  vlmOn: boolean;
  vlm: Section;
  clipOn: boolean;
  clipModel: string;
  clipTextQuery: boolean;
  dim: number | null;
  audio: boolean;
  describeAuto: boolean;
  summaryServiceOn: boolean;
  summaryBaseUrl: string;
  summaryApiKey: string;
  summaryModel: string;
  frameworks: Framework[];
  idleMode: "anytime" | "window";
  idleWindow: string;
  idleLimitIndex: boolean;
}

export const DEFAULT_IDLE_WINDOW = "00:00-06:00";
export const IDLE_PRESETS = ["00:00-06:00", "22:00-07:00", "02:00-06:00"];
export const DEFAULT_MULTIMODAL_MODEL = "embeddinggemma-2";
export const DEFAULT_DIM = 256;
export const DEFAULT_SIMILARITY = 0.8;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const orElse = (v: unknown, fallback: string): string => str(v) || fallback;
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
// A stored value counts as set when it is non-zero (0 reads as "unset").
const numSet = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) && v !== 0 ? v : fallback);

// The form as a stored record opens it.
export function initialForm(stored: StoredSettings): SettingsForm {
  const asr = stored.asr ?? {};
  const emb = stored.embedding ?? {};
  const clip = stored.clip ?? {};
  const mm = stored.multimodal ?? {};
  const vlm = stored.vlm ?? {};
  const d = stored.describe ?? {};
  const embBackend = str(emb.backend);
  const unified = str(mm.backend) === "gemma";
  const separate = !unified && ((embBackend !== "" && embBackend !== "off") || str(clip.backend) === "local");
  const window = str(d.idle_window);
  return {
    searchMode: unified ? "multimodal" : separate ? "separate" : "keyword",
    asrLocalModel: str(asr.local_model),
    asrBin: str(asr.bin),
    asrModelDir: str(asr.model_dir),
    textEngineOn: embBackend !== "" && embBackend !== "off",
    textRemote: embBackend === "http",
    textLocalModel: str(emb.model),
    vlmOn: str(vlm.base_url) !== "" || str(vlm.model) !== "",
    vlm: { ...vlm },
    clipOn: str(clip.backend) === "local",
    clipModel: str(clip.model),
    clipTextQuery: clip.text_query_off !== true,
    dim: typeof mm.dim === "number" && mm.dim > 0 ? mm.dim : null,
    audio: mm.audio !== false,
    describeAuto: d.auto === true,
    summaryServiceOn: str(d.base_url) !== "" || str(d.model) !== "",
    summaryBaseUrl: str(d.base_url),
    summaryApiKey: str(d.api_key),
    summaryModel: str(d.model),
    frameworks: Array.isArray(d.frameworks) ? (d.frameworks as Framework[]) : [],
    idleMode: window ? "window" : "anytime",
    idleWindow: window || DEFAULT_IDLE_WINDOW,
    idleLimitIndex: d.idle_limit_index === true,
  };
}

// Choosing a catalogue speech model: the model's own place replaces an
// edited program and model directory, except where an environment variable
// holds them (the service refuses any change to a locked value).
export function chooseSpeechModel(form: SettingsForm, id: string, envLocks: Record<string, string> | null | undefined): SettingsForm {
  const locks = envLocks ?? {};
  return {
    ...form,
    asrLocalModel: id,
    asrBin: locks.bin ? form.asrBin : "",
    asrModelDir: locks.model_dir ? form.asrModelDir : "",
  };
}

// The whole engine set for PUT /api/settings.
export function buildSettingsBody(stored: StoredSettings, form: SettingsForm): StoredSettings {
  const asr = stored.asr ?? {};
  const emb = stored.embedding ?? {};
  const clip = stored.clip ?? {};
  const mm = stored.multimodal ?? {};
  const d = stored.describe ?? {};
  const separate = form.searchMode === "separate";
  const textLocal = separate && form.textEngineOn && !form.textRemote;
  const embBackend = separate && form.textEngineOn ? (form.textRemote ? "http" : "local") : "off";
  const clipLocal = separate && form.clipOn;
  const window = form.idleMode === "window";
  const summary = form.summaryServiceOn;
  return {
    vector_engine: orElse(stored.vector_engine, "blob"),
    asr: {
      backend: orElse(asr.backend, "local"),
      local_model: form.asrLocalModel,
      bin: form.asrBin,
      model_dir: form.asrModelDir,
      base_url: str(asr.base_url),
      api_key: str(asr.api_key),
      model: str(asr.model),
    },
    embedding: {
      ...emb,
      backend: embBackend,
      model: textLocal ? form.textLocalModel : str(emb.model),
    },
    vlm: form.vlmOn ? { ...form.vlm } : {},
    clip: {
      backend: clipLocal ? "local" : "off",
      model: clipLocal ? form.clipModel : str(clip.model),
      cache_dir: str(clip.cache_dir),
      text_query_off: !form.clipTextQuery,
      level: orElse(clip.level, "grid"),
    },
    multimodal: {
      backend: form.searchMode === "multimodal" ? "gemma" : "off",
      model: orElse(mm.model, DEFAULT_MULTIMODAL_MODEL),
      dim: form.dim ?? DEFAULT_DIM,
      model_dir: str(mm.model_dir),
      audio: form.audio,
    },
    describe: {
      auto: form.describeAuto,
      base_url: summary ? form.summaryBaseUrl : "",
      api_key: summary ? form.summaryApiKey : "",
      model: summary ? form.summaryModel : "",
      scene_threshold: num(d.scene_threshold, 0),
      framework: str(d.framework),
      frameworks: form.frameworks,
      idle_window: window ? form.idleWindow || DEFAULT_IDLE_WINDOW : "",
      idle_limit_index: window ? form.idleLimitIndex : false,
    },
    similarity: { threshold: numSet(stored.similarity?.threshold, DEFAULT_SIMILARITY) },
  };
}

export type WizardMode = "multimodal" | "traditional" | "off";
export interface CatalogueDefaults { asr: string; embed: string; clip: string }

// The wizard's mode preselected from the set-up status ("off" is offered
// as the recommended unified mode).
export function wizardModeFrom(searchMode: unknown): WizardMode {
  return searchMode === "traditional" ? "traditional" : "multimodal";
}

// The settings the wizard saves when it is done.
export function buildWizardSettings(current: StoredSettings, mode: WizardMode, speechReady: boolean,
                                    defaults: CatalogueDefaults): StoredSettings {
  const asr = current.asr ?? {};
  const emb = current.embedding ?? {};
  const clip = current.clip ?? {};
  // The reply-only keys of the multimodal section are not sent back.
  const { ready: _ready, env_locks: _locks, installation: _installation, ...mm } = current.multimodal ?? {};
  const separate = mode === "traditional";
  const storedSpeech = str(asr.local_model);
  return {
    vector_engine: orElse(current.vector_engine, "blob"),
    asr: {
      ...asr,
      backend: orElse(asr.backend, "local"),
      local_model: storedSpeech || (speechReady ? "" : defaults.asr),
    },
    embedding: { ...emb, backend: separate ? "local" : "off", model: separate ? defaults.embed : "" },
    clip: { ...clip, backend: separate ? "local" : "off", model: separate ? defaults.clip : "", level: orElse(clip.level, "grid") },
    multimodal: {
      ...mm,
      backend: mode === "multimodal" ? "gemma" : "off",
      model: orElse(mm.model, DEFAULT_MULTIMODAL_MODEL),
      dim: typeof mm.dim === "number" && mm.dim > 0 ? mm.dim : DEFAULT_DIM,
      audio: mm.audio !== false,
    },
    vlm: { ...(current.vlm ?? {}) },
    describe: current.describe ? { ...current.describe } : { auto: false },
    similarity: { threshold: numSet(current.similarity?.threshold, DEFAULT_SIMILARITY) },
  };
}

// 16 random bytes as 32 hexadecimal digits: a drawn token when the
// service cannot draw one.
export function localRandomToken(random: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  return Array.from(random(new Uint8Array(16)), (x) => x.toString(16).padStart(2, "0")).join("");
}

export const SETTINGS_TABS = [
  { key: "general", label: "常规", desktopOnly: true },
  { key: "experience", label: "体验" },
  { key: "asr", label: "语音转写" },
  { key: "vlm", label: "画面理解" },
  { key: "search", label: "智能搜索" },
  { key: "folders", label: "目录管理" },
  { key: "logs", label: "日志" },
  { key: "remote", label: "远程访问" },
  { key: "update", label: "更新" },
  { key: "lab", label: "实验室" },
];

const TAB_ALIASES: Record<string, string> = {
  embed: "search", clip: "search", engine: "search", vsx: "vlm", appearance: "experience", theme: "experience", token: "remote",
};

// The tab a `tab` query opens.
export function settingsTab(query: string | null, desktop: boolean): string {
  const key = TAB_ALIASES[query ?? ""] ?? query ?? "";
  const known = SETTINGS_TABS.some((t) => t.key === key && (desktop || !t.desktopOnly));
  return known ? key : desktop ? "general" : "asr";
}
