import { test } from "node:test";
import assert from "node:assert/strict";
import { Api, ApiError, buildUrl, errorText, TOKEN_KEY, withAdminToken, type KeyStore } from "../src/lib/api.ts";

class MemoryStore implements KeyStore {
  readonly m = new Map<string, string>();
  getItem(k: string) { return this.m.get(k) ?? null; }
  setItem(k: string, v: string) { this.m.set(k, v); }
  removeItem(k: string) { this.m.delete(k); }
}

interface Seen { url: string; init: RequestInit }

function fakeFetch(replies: [number, string][], seen: Seen[]) {
  return async (url: string, init: RequestInit = {}) => {
    seen.push({ url, init });
    const [status, body] = replies.shift() ?? [200, ""];
    return new Response(status === 204 || status === 304 ? null : body, { status });
  };
}

test("addresses with the token", () => {
  const cases: [string, string, string][] = [
    ["/api/videos/x/poster?path=/v", "s3cret", "/api/videos/x/poster?path=/v&admin_token=s3cret"],
    ["/api/videos/x/file", "a b&c", "/api/videos/x/file?admin_token=a%20b%26c"],
    ["/api/x?", "t", "/api/x?admin_token=t"],
    ["/api/x?a=1#t=3", "t", "/api/x?a=1&admin_token=t#t=3"],
    ["/api/x?a=1", "", "/api/x?a=1"],
  ];
  for (const [url, token, want] of cases) assert.equal(withAdminToken(url, token), want, url);
  assert.equal(buildUrl("/api/frequent-clips", { days: 7, query: "", position: undefined, folders: "/视频 a" }),
               "/api/frequent-clips?days=7&query=&folders=%2F%E8%A7%86%E9%A2%91+a");
});

test("error texts", () => {
  assert.equal(errorText(400, "path 不能为空\n"), "path 不能为空");
  assert.equal(errorText(502, "  \n"), "服务错误（HTTP 502）");
  assert.equal(errorText(500, ""), "服务错误（HTTP 500）");
});

test("token header, JSON bodies, X-JSON-Body only in the desktop window, empty bodies", async () => {
  const store = new MemoryStore();
  const seen: Seen[] = [];
  let desktop = false;
  const api = new Api({ fetch: fakeFetch([[200, ""], [200, '{"ok":true}'], [200, "{}"]], seen), storage: store,
                        desktop: () => desktop });
  assert.deepEqual(await api.get("/api/overview"), {});
  assert.deepEqual(seen[0].init.headers, {});

  api.setToken("  tok  ");
  assert.equal(store.getItem(TOKEN_KEY), "tok");
  const body = { path: "/视频/a b", no_vlm: true };
  assert.deepEqual(await api.post("/api/folders", body), { ok: true });
  assert.deepEqual(seen[1].init.headers, { "X-Admin-Token": "tok", "Content-Type": "application/json" });
  assert.equal(seen[1].init.body, JSON.stringify(body));

  desktop = true;
  await api.put("/api/adsync/accounts", body);
  const h = seen[2].init.headers as Record<string, string>;
  assert.equal(decodeURIComponent(h["X-JSON-Body"]), JSON.stringify(body));
  assert.equal(h["X-JSON-Body"], encodeURIComponent(JSON.stringify(body)));
  assert.equal(api.media("/api/videos/v/grid?file=a.jpg"), "/api/videos/v/grid?file=a.jpg&admin_token=tok");

  api.setToken("   ");
  assert.equal(store.getItem(TOKEN_KEY), null);
});

test("failures carry the reply's text; only the first 403 opens the dialog", async () => {
  const seen: Seen[] = [];
  let opened = 0;
  const api = new Api({ fetch: fakeFetch([[403, "需要管理令牌"], [403, ""], [400, "path 不能为空"], [500, ""]], seen),
                        storage: new MemoryStore(), onFirstForbidden: () => opened++ });
  const errors: ApiError[] = [];
  for (let i = 0; i < 4; i++) {
    await api.get("/api/overview").then(() => assert.fail("no error"), (e: ApiError) => errors.push(e));
  }
  assert.deepEqual(errors.map((e) => [e.status, e.message]), [
    [403, "需要管理令牌"], [403, "服务错误（HTTP 403）"], [400, "path 不能为空"], [500, "服务错误（HTTP 500）"],
  ]);
  assert.equal(opened, 1);
});

test("inside the window media addresses go to the service's loopback base; other addresses stay", () => {
  const store = new Map<string, string>([[TOKEN_KEY, "tok"]]);
  const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v),
                    removeItem: (k: string) => void store.delete(k) };
  const api = new Api({ fetch: async () => new Response(""), storage });
  const g = globalThis as { tavikDesktop?: unknown };
  g.tavikDesktop = { emit() {}, on() {}, loopbackBase: "http://127.0.0.1:8765/" };
  try {
    assert.equal(api.media("/api/videos/v/file"), "http://127.0.0.1:8765/api/videos/v/file?admin_token=tok");
    assert.equal(api.media("https://example.com/a.mp4"), "https://example.com/a.mp4?admin_token=tok");
  } finally {
    delete g.tavikDesktop;
  }
  assert.equal(api.media("/api/videos/v/file"), "/api/videos/v/file?admin_token=tok");
});

test("inside the window a file the panel fetches itself goes through the page's own origin", async () => {
  const store = new Map<string, string>([[TOKEN_KEY, "tok"]]);
  const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v),
                    removeItem: (k: string) => void store.delete(k) };
  const fetched: [string, RequestInit | undefined][] = [];
  const api = new Api({
    fetch: async (url, init) => {
      fetched.push([url, init]);
      return new Response("bytes", { headers: { "Content-Disposition": 'attachment; filename="a.log"' } });
    },
    storage,
  });
  const g = globalThis as { tavikDesktop?: unknown };
  g.tavikDesktop = { emit() {}, on() {}, loopbackBase: "http://127.0.0.1:8765/" };
  try {
    const got = await api.download("/api/logs/export?level=warn", "x.log");
    assert.equal(got.filename, "a.log");
    assert.equal(await got.blob.text(), "bytes");
  } finally {
    delete g.tavikDesktop;
  }
  assert.equal(fetched[0][0], "/api/logs/export?level=warn&admin_token=tok");
  assert.equal((fetched[0][1]?.headers as Record<string, string>)["X-Admin-Token"], "tok");
});

import { attachmentName } from "../src/lib/api.ts";

test("export names from the attachment header", () => {
  const cases: [string | null, string][] = [
    ['attachment; filename="tavik-logs-20261216-094512.log"', "tavik-logs-20261216-094512.log"],
    ["attachment; filename=plain.log", "plain.log"],
    ["attachment; filename*=UTF-8''%E6%97%A5%E5%BF%97.log", "日志.log"],
    ['attachment; filename="../../etc/passwd"', ".._.._etc_passwd"],
    ["attachment", "tavik-logs.log"],
    ['attachment; filename=""', "tavik-logs.log"],
    [null, "tavik-logs.log"],
  ];
  for (const [header, want] of cases) assert.equal(attachmentName(header, "tavik-logs.log"), want, String(header));
});
