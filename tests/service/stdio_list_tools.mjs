// Runs an MCP server entry of a client configuration ("command", "args",
// "env") as the client would, over stdio with the SDK's own client, and
// lists its tools.
//
//   node service/stdio_list_tools.mjs '<entry as JSON>'
//
// Prints the tool names, one a line; on failure "error <message>", exit 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const entry = JSON.parse(process.argv[2]);
const client = new Client({ name: "tavik-tests", version: "1.0.0" });
try {
  await client.connect(
    new StdioClientTransport({
      command: entry.command,
      args: entry.args,
      env: { ...process.env, ...(entry.env ?? {}) },
      stderr: "ignore",
    }),
  );
  const { tools } = await client.listTools();
  for (const t of tools) console.log(t.name);
  await client.close();
} catch (e) {
  console.log(`error ${e?.message ?? e}`);
  process.exit(1);
}
