// Lists the tools of an MCP endpoint with the SDK's own client.
//
//   node service/list_tools.mjs <url> ["Header: value" ...]
//
// Prints the tool names, one a line, in the server's order; on failure
// prints "error <message>" and exits 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, ...headerArgs] = process.argv.slice(2);
const headers = {};
for (const h of headerArgs) {
  const colon = h.indexOf(":");
  headers[h.slice(0, colon)] = h.slice(colon + 1).trim();
}
const client = new Client({ name: "tavik-tests", version: "1.0.0" });
try {
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
  const { tools } = await client.listTools();
  for (const t of tools) console.log(t.name);
  await client.close();
} catch (e) {
  console.log(`error ${e?.message ?? e}`);
  process.exit(1);
}
