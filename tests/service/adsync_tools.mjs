// Calls tools of an MCP endpoint with the SDK's own client, after listTools,
// so the client checks every structured result against the tool's output
// schema.
//
//   node service/adsync_tools.mjs <url> '<json array of {"name", "arguments"}>'
//
// Prints one JSON line for the tool list ({"tools": [...]}) and one per call:
// {"isError", "text", "structured"} or, when the client refused the call or
// its result, {"threw": message}. Exits 1 only when it cannot connect.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, callsText] = process.argv.slice(2);
const calls = JSON.parse(callsText ?? "[]");
const client = new Client({ name: "tavik-tests", version: "1.0.0" });
try {
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
} catch (e) {
  console.log(JSON.stringify({ threw: `connect: ${e?.message ?? e}` }));
  process.exit(1);
}
const { tools } = await client.listTools();
console.log(JSON.stringify({ tools }));
for (const call of calls) {
  try {
    const r = await client.callTool(call);
    const text = (r.content ?? []).filter((c) => c.type === "text").map((c) => c.text).join("\n");
    console.log(JSON.stringify({ isError: r.isError === true, text, structured: r.structuredContent ?? null }));
  } catch (e) {
    console.log(JSON.stringify({ threw: `${e?.message ?? e}` }));
  }
}
await client.close();
