// Lists the tools of an MCP endpoint with the SDK's own client.
//
//   node service/list_tools.mjs <url>
//
// Prints the tool names, one a line, in the server's order.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url] = process.argv.slice(2);
const client = new Client({ name: "tavik-tests", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const { tools } = await client.listTools();
for (const t of tools) console.log(t.name);
await client.close();
