// The admin API's request convention: JSON in and out, the stored admin
// token in "X-Admin-Token" (and as `admin_token` in addresses the browser
// loads by itself), the reply's text as the error, and the token dialog
// opened by the first 403 of the page's life.
import { inDesktop, jsonBodyHeader, mediaBase, type FetchLike } from "./desktop.ts";

export const TOKEN_KEY = "tavik_admin_token";

export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

export function errorText(status: number, body: string): string {
  return body.trim() || `服务错误（HTTP ${status}）`;
}

// `url` with `admin_token` set to the token (unchanged without one).
export function withAdminToken(url: string, token: string): string {
  if (!token) return url;
  const hash = url.indexOf("#");
  const head = hash >= 0 ? url.slice(0, hash) : url;
  const tail = hash >= 0 ? url.slice(hash) : "";
  const sep = head.includes("?") ? (head.endsWith("?") || head.endsWith("&") ? "" : "&") : "?";
  return `${head}${sep}admin_token=${encodeURIComponent(token)}${tail}`;
}

// A path with query parameters; undefined and null values are left out.
export function buildUrl(path: string, params: Record<string, string | number | boolean | undefined | null> = {}): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null) continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

export interface ApiEnv {
  fetch: FetchLike;
  storage: KeyStore;
  desktop?: () => boolean;
  onFirstForbidden?: () => void;
}

export class Api {
  private readonly env: ApiEnv;
  private forbiddenSeen = false;

  constructor(env: ApiEnv) {
    this.env = env;
  }

  token(): string {
    try {
      return (this.env.storage.getItem(TOKEN_KEY) ?? "").trim();
    } catch {
      return "";
    }
  }

  setToken(token: string): void {
    const t = token.trim();
    if (t) this.env.storage.setItem(TOKEN_KEY, t);
    else this.env.storage.removeItem(TOKEN_KEY);
  }

  clearToken(): void {
    this.env.storage.removeItem(TOKEN_KEY);
  }

  // An address the browser loads by itself (image, video, download).
  // Inside the desktop window it goes to the service's loopback address.
  media(url: string): string {
    const base = url.startsWith("/") && !url.startsWith("//") ? mediaBase() : "";
    return base + withAdminToken(url, this.token());
  }

  private headers(json: string | undefined): Record<string, string> {
    const h: Record<string, string> = {};
    const token = this.token();
    if (token) h["X-Admin-Token"] = token;
    if (json !== undefined) {
      h["Content-Type"] = "application/json";
      if ((this.env.desktop ?? inDesktop)()) h["X-JSON-Body"] = jsonBodyHeader(json);
    }
    return h;
  }

  private async check(res: Response): Promise<Response> {
    if (res.ok) return res;
    const text = await res.text().catch(() => "");
    if (res.status === 403 && !this.forbiddenSeen) {
      this.forbiddenSeen = true;
      this.env.onFirstForbidden?.();
    }
    throw new ApiError(errorText(res.status, text), res.status);
  }

  async request<T = Record<string, unknown>>(method: "GET" | "POST" | "PUT" | "DELETE", url: string,
                                              body?: unknown): Promise<T> {
    const json = body === undefined ? undefined : JSON.stringify(body);
    const res = await this.check(await this.env.fetch(url, { method, headers: this.headers(json), body: json }));
    const text = await res.text();
    return (text.trim() === "" ? {} : JSON.parse(text)) as T;
  }

  get<T = Record<string, unknown>>(url: string) {
    return this.request<T>("GET", url);
  }
  post<T = Record<string, unknown>>(url: string, body: unknown = {}) {
    return this.request<T>("POST", url, body);
  }
  put<T = Record<string, unknown>>(url: string, body: unknown) {
    return this.request<T>("PUT", url, body);
  }
  del<T = Record<string, unknown>>(url: string, body?: unknown) {
    return this.request<T>("DELETE", url, body);
  }

  // A multipart upload (the browser sets its own Content-Type).
  async upload<T = Record<string, unknown>>(url: string, form: FormData): Promise<T> {
    const res = await this.check(await this.env.fetch(url, { method: "POST", headers: this.headers(undefined), body: form }));
    const text = await res.text();
    return (text.trim() === "" ? {} : JSON.parse(text)) as T;
  }

  // A file the panel fetches itself: token in the header and the address.
  async blob(url: string): Promise<Blob> {
    return (await this.download(url, "")).blob;
  }

  // Like blob, with the attachment's file name (else `fallback`). Fetched
  // from the page's own origin: inside the desktop window that is the
  // window's scheme, whose handler passes it to the service, while the
  // service refuses the window's origin on its loopback address.
  async download(url: string, fallback: string): Promise<{ blob: Blob; filename: string }> {
    const res = await this.check(await this.env.fetch(withAdminToken(url, this.token()), { headers: this.headers(undefined) }));
    return { blob: await res.blob(), filename: attachmentName(res.headers.get("Content-Disposition"), fallback) };
  }
}

// The file name of a "Content-Disposition" attachment, else `fallback`.
export function attachmentName(header: string | null, fallback: string): string {
  if (!header) return fallback;
  const star = /filename\*\s*=\s*(?:UTF-8'')?([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim().replace(/^"|"$/g, "")) || fallback;
    } catch {
      // A malformed escape: fall through to the plain name.
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(header);
  const name = plain ? (plain[2] ?? plain[1]).trim() : "";
  return name.replace(/[/\\]/g, "_") || fallback;
}
