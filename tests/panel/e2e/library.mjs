// The end-to-end panel test's world: a scratch home, videos made by ffmpeg,
// a generated CLIP model, a loopback transcription service, hand-written
// source files with their stills, and the real `tavik serve` over them.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { waitFor } from "../support.mjs";

const SOURCE_DIR = fileURLToPath(new URL("../../../", import.meta.url));
export const TRANSCRIPT = "会议开始";

export { waitFor };

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
}

// A small H.264 video; with `tone` an AAC sound track, which the indexer
// sends to the transcription service (a silent video is never transcribed).
export function makeVideo(path, { source = "testsrc2", seconds = 2, tone = false }) {
  const picture = source === "testsrc2" ? `testsrc2=size=320x240:rate=25:duration=${seconds}`
    : `color=c=${source}:size=320x240:rate=25:duration=${seconds}`;
  const args = ["-f", "lavfi", "-i", picture];
  if (tone) args.push("-f", "lavfi", "-i", `sine=frequency=440:sample_rate=16000:duration=${seconds}`);
  args.push("-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p");
  if (tone) args.push("-c:a", "aac", "-ac", "1");
  ffmpeg([...args, path]);
}

export function makeStill(path, source) {
  const picture = source === "testsrc2" ? "testsrc2=size=320x240:rate=1" : `color=c=${source}:size=320x240`;
  ffmpeg(["-f", "lavfi", "-i", picture, "-frames:v", "1", path]);
}

export function probeSeconds(path) {
  return Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path]).toString().trim());
}

// The OpenAI-style transcription endpoint: the same words for every sound
// track. While held, replies wait for the release.
export async function startTranscriber() {
  let gate = null;
  const requests = [];
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", async () => {
      requests.push(req.url);
      if (gate) await gate.promise;
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ text: TRANSCRIPT, language: "zh", segments: [{ start: 0, end: 1.5, text: TRANSCRIPT }] }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    hold() {
      let release;
      gate = { promise: new Promise((r) => { release = r; }) };
      return () => { gate = null; release(); };
    },
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// A scratch tree with a home and its configuration (past the first-run
// set-up, a short watch debounce).
export function makeHome(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const world = { root, home: join(root, "home"), config: join(root, "config") };
  mkdirSync(world.home);
  mkdirSync(join(world.config, "tavik"), { recursive: true });
  writeFileSync(join(world.config, "tavik", "daemon.toml"), '[setup]\ndone = true\n\n[watch]\ndebounce = "200ms"\n');
  return world;
}

// The scratch home with the CLIP model and the folders.
export function makeWorld() {
  const world = makeHome("tavik-panel-e2e-");
  const root = world.root;
  Object.assign(world, {
    clip: join(root, "clip"),
    library: join(root, "素材库 v1.0"),
    added: join(root, "home", "视频", "新 目录.素材"),
    spare: join(root, "任务 空目录"),
    files: join(root, "files"),
  });
  for (const d of [world.library, world.added, world.spare, world.files]) mkdirSync(d, { recursive: true });
  execFileSync("/usr/bin/python3", [join(SOURCE_DIR, "src/clip/testdata/clip_model.py"), world.clip, "unified"]);
  makeVideo(join(world.library, "开场 镜头.v1.mp4"), { seconds: 3, tone: true });
  makeVideo(join(world.library, "红色 画面.mp4"), { source: "red" });
  makeVideo(join(world.library, "产品 demo.final.mp4"), { source: "blue" });
  makeVideo(join(world.added, "第二 条.v2.mp4"), { tone: true });
  makeStill(join(world.files, "红色 截图.png"), "red");
  return world;
}

// `tavik serve` on a free loopback port over `folders`. Without a
// transcriber it has no speech engine, as on a new machine, and without the
// world's CLIP model no picture engine.
export async function startService(exe, world, transcriber, folders = [world.library]) {
  const port = await freePort();
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("TAVIK_") && k !== "DISPLAY" && k !== "WAYLAND_DISPLAY") env[k] = v;
  Object.assign(env, {
    HOME: world.home, XDG_CONFIG_HOME: world.config,
    TAVIK_VLM_BASE_URL: "",
    TAVIK_EMBED_ONNX_LIB: join(dirname(exe), "libonnxruntime.so.1"),
  });
  if (transcriber) {
    Object.assign(env, { TAVIK_ASR_BACKEND: "openai", TAVIK_ASR_BASE_URL: transcriber.url, TAVIK_ASR_API_KEY: "k", TAVIK_ASR_MODEL: "whisper-1" });
  }
  if (world.clip) Object.assign(env, { TAVIK_CLIP_BACKEND: "local", TAVIK_CLIP_MODEL: "unified", TAVIK_CLIP_CACHE_DIR: world.clip });
  const child = spawn(exe, ["serve", "--no-tray", "--addr", `127.0.0.1:${port}`, ...folders],
    { cwd: world.root, env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => { log += d; });
  const exited = new Promise((r) => child.once("exit", r));
  const base = `http://127.0.0.1:${port}`;
  let code = null;
  exited.then((c) => { code = c; });
  await waitFor("the service's panel line", () => {
    if (code !== null) throw new Error(`tavik serve exited with ${code}:\n${log}`);
    return log.includes("配置面板: ");
  }, 60000);
  const api = async (path, init) => {
    const r = await fetch(base + path, init);
    if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  return {
    base, api, log: () => log,
    post: (path, body) => api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) }),
    stop: async () => {
      if (child.exitCode === null) child.kill("SIGTERM");
      return exited;
    },
  };
}

// Marks the video's source file as written, as a finished generation
// leaves it: the file under ".tavik/sources" and its catalogue record.
export function writeSource(folder, id, title, doc) {
  const rel = `sources/${id}.vsx`;
  mkdirSync(join(folder, ".tavik", "sources"), { recursive: true });
  writeFileSync(join(folder, ".tavik", rel), doc);
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(folder, ".tavik", "index.db"),
    `INSERT OR REPLACE INTO sources(video_id, status, engine, path, title) VALUES('${id}', 'done', 'hand', '${rel}', '${title}')`]);
}

export function vsx(title, duration, assets, shots) {
  const shot = (s) => `      <shot id="${s.id}" start="${s.start}" duration="${s.duration}">` +
    (s.action ? `<action${s.refs ? ` refs="${s.refs}"` : ""}>${s.action}</action>` : "") +
    (s.dialogue ? `<dialogue speaker="${s.speaker ?? "narrator"}">${s.dialogue}</dialogue>` : "") +
    (s.still ? `<anchor role="first" href="${s.still}"${s.at !== undefined ? ` at="${s.at}"` : ""}></anchor>` : "") +
    "</shot>\n";
  return `<?xml version="1.0" encoding="UTF-8"?>
<vsx xmlns="https://tavik.dev/vsx/1" version="1" title="${title}" duration="${duration}">
${assets ? `  <assets>\n${assets}  </assets>\n` : ""}  <timeline>
    <scene id="s1">
${shots.map(shot).join("")}    </scene>
  </timeline>
</vsx>
`;
}
