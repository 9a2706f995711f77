// What the settings flows share: the test service in a home of its own,
// polling, pages that record their requests, loopback servers (a model
// mirror, an update manifest), and daemon.toml read back.
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { newContext } from "../support.mjs";

// service_host with `args`, HOME a fresh directory. `lines` collects what it
// prints after its first line.
export async function startService(host, args = [], env = {}) {
  const home = mkdtempSync(join(tmpdir(), "tavik-settings-home-"));
  const child = spawn(host, args, { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, HOME: home, ...env } });
  const lines = [];
  const rl = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    rl.once("line", (l) => {
      rl.on("line", (more) => lines.push(more));
      resolve(l);
    });
    child.once("exit", (code) => reject(new Error(`service_host exited with ${code}`)));
  });
  const [, base, config, remote] = first.split(" ");
  return {
    base, remote, config, home, lines,
    api: async (path, init = {}) => {
      const r = await fetch(base + path, init);
      const text = await r.text();
      if (!r.ok) throw new Error(`${init.method ?? "GET"} ${path}: ${r.status} ${text}`);
      return text.trim() ? JSON.parse(text) : {};
    },
    stop: async () => {
      if (child.exitCode === null) {
        await new Promise((resolve) => {
          child.once("exit", resolve);
          child.kill("SIGTERM");
        });
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}


// A page that records its requests, page errors, console errors and failed
// requests (an aborted poll is no failure).
export async function openPage(browser, options = {}, ...inits) {
  const context = await newContext(browser, { viewport: { width: 1280, height: 800 }, ...options });
  for (const init of inits) await context.addInitScript(...(Array.isArray(init) ? init : [init]));
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  const failed = [];
  const consoleErrors = [];
  page.on("request", (r) => requests.push(r));
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("requestfailed", (r) => {
    const why = r.failure()?.errorText ?? "";
    if (!/ERR_ABORTED/.test(why)) failed.push(`${r.url()} (${why})`);
  });
  page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  const sent = (method, path) => requests.filter((r) => r.method() === method && new URL(r.url()).pathname === path);
  return { context, page, requests, errors, failed, consoleErrors, sent };
}

// The desktop window's injected object, as the shell would put it there.
export function fakeDesktop() {
  window.__emitted = [];
  window.tavikDesktop = { emit: (e, ...d) => window.__emitted.push([e, ...d]), on: () => () => {} };
}

// A loopback HTTP server answering from `routes` (path → reply function or
// value); every request is recorded. A reply {body, holdAfter} sends that
// many bytes, then waits for release(path).
export async function startServer(routes) {
  const requests = [];
  const holds = new Map();
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    requests.push({ method: req.method, path });
    const route = routes[path];
    const reply = typeof route === "function" ? route(req) : route;
    if (reply === undefined) {
      res.writeHead(404).end("not found");
      return;
    }
    const { status = 200, body = "", type = "application/octet-stream", holdAfter } = reply;
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
    res.writeHead(status, { "Content-Type": type, "Content-Length": bytes.length });
    if (holdAfter === undefined) {
      res.end(bytes);
      return;
    }
    res.write(bytes.subarray(0, holdAfter));
    const rest = () => res.end(bytes.subarray(holdAfter));
    const hold = holds.get(path) ?? {};
    if (hold.released) rest();
    else holds.set(path, { ...hold, held: true, rest });
  });
  server.keepAliveTimeout = 1;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    url, requests,
    held: (path) => holds.get(path)?.held === true,
    release: (path) => {
      const hold = holds.get(path);
      holds.set(path, { released: true });
      hold?.rest?.();
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A gzip-compressed tar archive holding `dir/<name>` for each file.
export function tarGz(dir, files) {
  const work = mkdtempSync(join(tmpdir(), "tavik-archive-"));
  try {
    execFileSync("mkdir", ["-p", join(work, dir)]);
    for (const [name, text] of Object.entries(files)) {
      execFileSync("sh", ["-c", 'printf %s "$1" > "$2"', "sh", text, join(work, dir, name)]);
    }
    return execFileSync("tar", ["-czf", "-", "-C", work, dir]);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// daemon.toml as JSON (Python's own TOML reader).
export function readToml(path) {
  return JSON.parse(execFileSync("python3", ["-c", "import json,sys,tomllib;print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))", path]));
}

// Each key of `body` against `got`: a non-empty value must be equal; an
// empty text, false, 0 or an empty list may also be absent (the service
// leaves zero values out).
export function agreeing(body, got, where = "") {
  const problems = [];
  for (const [k, v] of Object.entries(body)) {
    const g = got?.[k];
    const at = where ? `${where}.${k}` : k;
    if (v !== null && typeof v === "object" && !Array.isArray(v)) {
      problems.push(...agreeing(v, g ?? {}, at));
    } else if (g === undefined && (v === "" || v === false || v === 0 || (Array.isArray(v) && v.length === 0))) {
      continue;
    } else if (JSON.stringify(g) !== JSON.stringify(v)) {
      problems.push(`${at}: sent ${JSON.stringify(v)}, got ${JSON.stringify(g)}`);
    }
  }
  return problems;
}
