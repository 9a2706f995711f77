// The real MCP SDK client against the test host.
//
//   node sdk_client.mjs <url> <mode> [picture.png]
//
// Modes: "json" (every check), "sse" (the host answers as event streams),
// "expiry" (the host's sessions expire after 10 min, which its
// advance_clock tool lets pass at once). Prints "ok <check>" or
// "FAIL <check>: <why>" per check and exits 1 when any failed.
import { readFileSync } from "node:fs";
import { isDeepStrictEqual } from "node:util";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [url, mode, picture] = process.argv.slice(2);
let failed = false;

async function check(name, fn) {
  try {
    await fn();
    console.log(`ok ${name}`);
  } catch (e) {
    failed = true;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
  }
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

async function rejects(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  throw new Error("resolved, want a rejection");
}

async function connect() {
  const transport = new StreamableHTTPClientTransport(new URL(url));
  const client = new Client({ name: "tavik-tests", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

// A bound for a loaded machine, scaled as the test program's own bounds.
const LIMIT_MS = 60000 * Math.max(1, Number(process.env.TAVIK_TEST_TIME_FACTOR) || 1);

async function waitFor(client, pred, what) {
  const deadline = Date.now() + LIMIT_MS;
  for (;;) {
    const r = await client.callTool({ name: "stats" });
    if (pred(r.structuredContent)) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((res) => setTimeout(res, 25));
  }
}

async function rawPost(sessionId, body) {
  return fetch(url, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Mcp-Session-Id": sessionId,
      "MCP-Protocol-Version": "2025-11-25",
    },
    body: JSON.stringify(body),
  });
}

async function commonChecks(client) {
  // listTools first: the client then checks each result against its output schema.
  await check("listTools", async () => {
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    expect(isDeepStrictEqual(names.slice(0, 3), ["add", "fail", "picture"]), `names ${names}`);
    for (const t of tools) {
      expect(t.title === undefined && t.annotations === undefined && t.icons === undefined, `${t.name} has extras`);
      expect(t.inputSchema.type === "object", `${t.name} input schema`);
    }
  });
  await check("success: text equals structuredContent", async () => {
    const r = await client.callTool({ name: "add", arguments: { a: 2, b: 40 } });
    expect(!r.isError, "isError");
    expect(isDeepStrictEqual(r.structuredContent, { sum: 42 }), JSON.stringify(r.structuredContent));
    expect(r.content.length === 1 && r.content[0].type === "text", JSON.stringify(r.content));
    expect(isDeepStrictEqual(JSON.parse(r.content[0].text), r.structuredContent), r.content[0].text);
  });
  await check("tool error", async () => {
    const r = await client.callTool({ name: "fail", arguments: {} });
    expect(r.isError === true, "no error flag");
    expect(r.structuredContent === undefined, "structured content on an error");
    expect(isDeepStrictEqual(r.content, [{ type: "text", text: "故意失败" }]), JSON.stringify(r.content));
  });
  await check("image equals the file's bytes", async () => {
    const r = await client.callTool({ name: "picture", arguments: { path: picture } });
    expect(!r.isError, JSON.stringify(r.content));
    const image = r.content.find((c) => c.type === "image");
    expect(image && image.mimeType === "image/png", JSON.stringify(r.content));
    expect(Buffer.from(image.data, "base64").equals(readFileSync(picture)), "bytes differ");
    expect(r.structuredContent.bytes === readFileSync(picture).length, JSON.stringify(r.structuredContent));
  });
}

async function jsonMode() {
  const { client, transport } = await connect();
  await check("server info and capabilities", async () => {
    expect(isDeepStrictEqual(client.getServerVersion(), { name: "tavik", version: "dev" }),
           JSON.stringify(client.getServerVersion()));
    expect(isDeepStrictEqual(client.getServerCapabilities(), { tools: {} }),
           JSON.stringify(client.getServerCapabilities()));
    expect(client.getInstructions() === undefined, "instructions");
  });
  await commonChecks(client);
  await check("argument refusal", async () => {
    const r = await client.callTool({ name: "add", arguments: { a: "2", b: 1 } });
    expect(r.isError === true, "no error flag");
    expect(r.content[0].text.startsWith('validating "arguments": '), r.content[0].text);
  });
  await check("wrong output: the SDK's schema error", async () => {
    const e = await rejects(client.callTool({ name: "wrong_output", arguments: {} }));
    expect(e instanceof McpError && e.code === -32602, String(e));
    expect(e.message.includes("Structured content does not match the tool's output schema"), e.message);
  });
  await check("wrong output of a typed tool: a protocol error", async () => {
    const e = await rejects(client.callTool({ name: "broken_output", arguments: {} }));
    expect(e instanceof McpError && e.code === -32603, String(e));
    expect(e.message.includes("validating tool output: /videos: got object, want array"), e.message);
  });
  await check("abort: notifications/cancelled reaches the handler", async () => {
    const before = (await client.callTool({ name: "stats" })).structuredContent.cancelled;
    const abort = new AbortController();
    const call = client.callTool({ name: "wait", arguments: {} }, undefined, { signal: abort.signal });
    await waitFor(client, (s) => s.running === 1, "the call to run");
    abort.abort("test");
    await rejects(call);
    await waitFor(client, (s) => s.cancelled === before + 1 && s.running === 0, "the handler to see the cancel");
  });
  await check("terminateSession, then 404", async () => {
    const id = transport.sessionId;
    expect(typeof id === "string" && id.length === 32, `session id ${id}`);
    await transport.terminateSession();
    const r = await rawPost(id, { jsonrpc: "2.0", id: 9, method: "ping" });
    expect(r.status === 404, `status ${r.status}`);
  });
  await client.close();
}

async function sseMode() {
  const { client, transport } = await connect();
  await commonChecks(client);
  await check("replies come as event streams", async () => {
    const r = await rawPost(transport.sessionId, { jsonrpc: "2.0", id: 5, method: "ping" });
    expect(r.headers.get("content-type") === "text/event-stream", r.headers.get("content-type"));
    const text = await r.text();
    expect(text === 'event: message\ndata: {"jsonrpc":"2.0","id":5,"result":{}}\n\n', JSON.stringify(text));
  });
  await check("abort in SSE mode", async () => {
    const abort = new AbortController();
    const call = client.callTool({ name: "wait", arguments: {} }, undefined, { signal: abort.signal });
    await waitFor(client, (s) => s.running === 1, "the call to run");
    abort.abort("test");
    await rejects(call);
    await waitFor(client, (s) => s.cancelled === 1 && s.running === 0, "the handler to see the cancel");
  });
  await client.close();
}

async function expiryMode() {
  const { client } = await connect();
  await check("a fresh session answers", async () => {
    await client.listTools();
  });
  await check("an expired session is 404", async () => {
    // Another session moves the clock past the idle limit.
    const other = await connect();
    await other.client.callTool({ name: "advance_clock", arguments: { seconds: 3600 } });
    await other.client.close();
    const e = await rejects(client.callTool({ name: "add", arguments: { a: 1, b: 1 } }));
    expect(e.code === 404, `${e.constructor.name} ${e.code}: ${e.message}`);
  });
  await client.close();
}

const modes = { json: jsonMode, sse: sseMode, expiry: expiryMode };
if (!modes[mode]) {
  console.log(`FAIL usage: unknown mode ${mode}`);
  process.exit(2);
}
await modes[mode]();
process.exit(failed ? 1 : 0);
