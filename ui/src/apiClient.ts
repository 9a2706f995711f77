// The one API client of the page: browser storage, the page's fetch, and
// the token dialog opened by the first 403.
import { Api } from "./lib/api.ts";

export const FORBIDDEN_EVENT = "tavik:forbidden";

export const api = new Api({
  fetch: (url, init) => fetch(url, init),
  storage: window.localStorage,
  onFirstForbidden: () => window.dispatchEvent(new Event(FORBIDDEN_EVENT)),
});

export function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Adds a folder by path: the videos page's dialog, and the shell for the
// desktop window's folder events.
export async function addFolder(path: string, noVlm = false) {
  return api.post<{ path: string; task_id: string; state: string }>("/api/folders", { path, no_vlm: noVlm });
}

// A video's media address, carrying the token.
export function videoUrl(videoId: string, what: "poster" | "file" | "source/download", folder: string): string {
  return api.media(`/api/videos/${videoId}/${what}?path=${encodeURIComponent(folder)}`);
}

export function gridUrl(videoId: string, folder: string, file: string): string {
  return api.media(`/api/videos/${videoId}/grid?path=${encodeURIComponent(folder)}&file=${encodeURIComponent(file)}`);
}
