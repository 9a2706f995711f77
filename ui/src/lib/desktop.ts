// The desktop window's side channel. Inside the window the desktop shell
// injects one global object, `window.tavikDesktop`, that carries its events
// both ways; its presence is how the panel knows where it runs. Native
// abilities are POSTs to /desktop/bridge/<Method>. Outside the window every
// call falls back to the browser's own dialogs and windows.

export interface DesktopRuntime {
  emit(event: string, ...data: unknown[]): void;
  on(event: string, listener: (...data: unknown[]) => void): (() => void) | void;
  // The service's own "http://127.0.0.1:port": the window's media player
  // loads no address on the window's scheme.
  loopbackBase?: string;
}

declare global {
  interface Window {
    tavikDesktop?: DesktopRuntime;
  }
}

export const EVENT_SHOWN = "panel:shown";
export const EVENT_ADD_FOLDER = "menu:add-folder";
export const EVENT_FILES_DROPPED = "desktop:files-dropped";
// The window saved (or failed to save) a download: its address, the file
// written ("" when it failed) and the failure's text.
export const EVENT_DOWNLOAD_DONE = "desktop:download-done";

type Host = { tavikDesktop?: DesktopRuntime };

function host(): Host {
  return globalThis as unknown as Host;
}

export function desktopRuntime(h: Host = host()): DesktopRuntime | undefined {
  const rt = h.tavikDesktop;
  return rt && typeof rt.emit === "function" && typeof rt.on === "function" ? rt : undefined;
}

export function inDesktop(h: Host = host()): boolean {
  return desktopRuntime(h) !== undefined;
}

// Where the page's media addresses point inside the window; "" elsewhere.
export function mediaBase(h: Host = host()): string {
  const base = desktopRuntime(h)?.loopbackBase;
  return typeof base === "string" ? base.replace(/\/+$/, "") : "";
}

// The copy of a JSON body that travels in "X-JSON-Body".
export function jsonBodyHeader(body: string): string {
  return encodeURIComponent(body);
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

// A bridge call: the reply's JSON value, or an error with the reply's text
// (the method name and status when it has none).
export async function callBridge<T>(method: string, args: Record<string, unknown> = {},
                                    fetchFn: FetchLike = (i, init) => fetch(i, init)): Promise<T> {
  const body = JSON.stringify(args);
  const res = await fetchFn(`/desktop/bridge/${method}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-JSON-Body": jsonBodyHeader(body) },
    body,
  });
  const text = await res.text();
  if (!res.ok) throw new Error(text.trim() || `${method} 失败（${res.status}）`);
  return (text.trim() ? JSON.parse(text) : {}) as T;
}

// Null when no folder was chosen; outside the window null as well, and the
// caller offers its own directory browser.
export async function selectFolder(title: string): Promise<string | null> {
  if (!inDesktop()) return null;
  const path = await callBridge<string>("SelectFolder", { title });
  return path || null;
}

export async function confirmDialog(title: string, message: string, okLabel = ""): Promise<boolean> {
  if (!inDesktop()) return window.confirm(`${title}\n\n${message}`);
  return callBridge<boolean>("Confirm", { title, message, okLabel });
}

export async function alertDialog(title: string, message: string): Promise<void> {
  if (!inDesktop()) {
    window.alert(title ? `${title}\n\n${message}` : message);
    return;
  }
  await callBridge<string>("Alert", { title, message });
}

// The saved path; "" when cancelled. In a browser the text is downloaded.
export async function saveTextFile(defaultFilename: string, title: string, content: string): Promise<string> {
  if (!inDesktop()) {
    const url = URL.createObjectURL(new Blob([content], { type: "text/plain;charset=utf-8" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = defaultFilename;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
    return defaultFilename;
  }
  return callBridge<string>("SaveTextFile", { defaultFilename, title, content });
}

function clickLink(href: string, filename: string): void {
  const a = document.createElement("a");
  a.href = href;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// Saves `blob` as a download named `filename` and answers where it went:
// in the window the file the shell wrote (it tells when the download has
// ended), in a browser only the name, since the browser decides the place.
export async function saveDownload(blob: Blob, filename: string, h: Host = host(),
                                   click: (href: string, filename: string) => void = clickLink): Promise<string> {
  const href = URL.createObjectURL(blob);
  const rt = desktopRuntime(h);
  try {
    if (!rt) {
      click(href, filename);
      return filename;
    }
    return await new Promise<string>((resolve, reject) => {
      const off = rt.on(EVENT_DOWNLOAD_DONE, (uri, path, error) => {
        if (uri !== href) return;
        if (typeof off === "function") off();
        if (typeof path === "string" && path !== "") resolve(path);
        else reject(new Error("导出失败: " + (typeof error === "string" && error ? error : "未知原因")));
      });
      click(href, filename);
    });
  } finally {
    // The view has read the blob once the download ended; a browser gets a minute.
    if (rt) {
      URL.revokeObjectURL(href);
    } else {
      const t = setTimeout(() => URL.revokeObjectURL(href), 60_000) as unknown as { unref?: () => void };
      t.unref?.();  // under Node (the logic tests) the timer keeps no process alive
    }
  }
}

export async function openURL(url: string): Promise<void> {
  if (!inDesktop()) {
    window.open(url, "_blank", "noopener");
    return;
  }
  await callBridge("OpenURL", { url });
}

export const platform = () => (inDesktop() ? callBridge<string>("Platform") : Promise.resolve("web"));
export const hello = (msg: string) => callBridge<string>("Hello", { msg });
export const getAutoStart = () => callBridge<boolean>("GetAutoStart");
export const setAutoStart = (enable: boolean) => callBridge("SetAutoStart", { enable });
export const getServerAddr = () => callBridge<string>("GetServerAddr");
export const setServerAddr = (addr: string) => callBridge("SetServerAddr", { addr });

// Tells the window that the first frame is drawn and asks it to show itself.
export function announceShown(h: Host = host()): void {
  const rt = desktopRuntime(h);
  if (!rt) return;
  rt.emit(EVENT_SHOWN);
  void callBridge("ShowWindow").catch(() => undefined);
}

export function onDesktopEvent(event: string, listener: (...data: unknown[]) => void, h: Host = host()): () => void {
  const rt = desktopRuntime(h);
  if (!rt) return () => undefined;
  const off = rt.on(event, listener);
  return typeof off === "function" ? off : () => undefined;
}

// The dropped paths of a "desktop:files-dropped" event: its one data item,
// when it is a list of texts.
export function droppedPaths(data: unknown[]): string[] {
  const first = data[0];
  return Array.isArray(first) ? first.filter((p): p is string => typeof p === "string" && p !== "") : [];
}
