// Model catalogues as the settings page shows them: each row's state, the
// speech list's order and filter, and why saving must wait.
import { languageWord, modelInProgress } from "./words.ts";

export interface ModelRow {
  id: string; name: string; family?: string; variant?: string; languages?: string[] | null;
  unavailable_reason?: string; installation?: { state?: string; downloaded?: number; total?: number; error?: string; note?: string };
}

export type ModelGroup = "ready" | "progress" | "installable" | "unavailable";

export function modelGroup(m: ModelRow): ModelGroup {
  const state = m.installation?.state;
  if (state === "ready") return "ready";
  if (modelInProgress(state)) return "progress";
  if (m.unavailable_reason || state === "unsupported") return "unavailable";
  return "installable";
}

export const isReady = (m: ModelRow | undefined) => modelGroup(m ?? { id: "", name: "" }) === "ready" && !!m;
export const isInstallable = (m: ModelRow | undefined) => !!m && modelGroup(m) === "installable";

const ORDER: ModelGroup[] = ["ready", "progress", "installable", "unavailable"];

// Ready, then in progress, then installable, then unavailable, each in
// catalogue order; filtered by language, family and a text matched without
// case against id, name, family, variant and the languages' codes and names.
export function speechModelList(models: ModelRow[], filter: { language?: string; family?: string; text?: string } = {}): ModelRow[] {
  const text = (filter.text ?? "").trim().toLowerCase();
  const kept = models.filter((m) =>
    (!filter.language || (m.languages ?? []).includes(filter.language)) &&
    (!filter.family || m.family === filter.family) &&
    (!text || [m.id, m.name, m.family ?? "", m.variant ?? "", ...(m.languages ?? []), ...(m.languages ?? []).map(languageWord)].some((s) => s.toLowerCase().includes(text))));
  return ORDER.flatMap((g) => kept.filter((m) => modelGroup(m) === g));
}

export interface SaveState {
  loading: boolean;
  speechLocal: boolean; speechChosen: string; speechInUse: string; speech: ModelRow[];
  textLocal: boolean; textChosen: string; text: ModelRow[];
  clipLocal: boolean; clipChosen: string; clip: ModelRow[];
}

// Why the engine settings cannot be saved yet; "" when they can.
export function saveBlockedReason(s: SaveState): string {
  if (s.loading) return "引擎状态还在加载，稍候可保存";
  const find = (list: ModelRow[], id: string) => list.find((m) => m.id === id);
  if (s.speechLocal && s.speechChosen && s.speechChosen !== s.speechInUse && !isReady(find(s.speech, s.speechChosen))) {
    return "当前已选的语音模型还没下载完成——点上方「下载」，就绪后即可保存";
  }
  if (s.textLocal && !isReady(find(s.text, s.textChosen))) return "当前已选的语义模型还没下载完成——点「下载」，就绪后即可保存";
  if (s.clipLocal && !isReady(find(s.clip, s.clipChosen))) return "当前已选的画面模型还没下载完成——点「下载」，就绪后即可保存";
  return "";
}

// Sends a request and, when the service refuses it, once more after
// `delayMs`; the second answer stands.
export async function retryOnce<T>(send: () => Promise<T>, delayMs = 400,
                                   sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))): Promise<T> {
  try {
    return await send();
  } catch {
    await sleep(delayMs);
    return send();
  }
}

// The wizard's model status polling period.
export function wizardPollMs(stepOpen: boolean, downloading: boolean): number {
  return stepOpen || downloading ? 1500 : 8000;
}

// The ffmpeg install command shown for the platform.
export function ffmpegInstallCommand(platform: string): string {
  const p = platform.toLowerCase();
  if (p.startsWith("darwin") || p.startsWith("mac")) return "brew install ffmpeg";
  if (p.startsWith("win")) return "winget install ffmpeg";
  return "sudo apt install ffmpeg";
}
