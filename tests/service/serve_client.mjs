// The MCP SDK's own client against a running `tavik serve`.
//
//   node service/serve_client.mjs <url> <indexed folder> <keyword> <file name> <folder to add>
//
// Lists the tools, waits (at most 3 minutes times TAVIK_TEST_TIME_FACTOR)
// until a keyword search over the indexed folder finds the file, then
// registers another folder through index_folder. Prints "tools <names
// joined by ,>", "hit <file name>", "added <folder>", or "error <message>"
// and exits 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, folder, keyword, filename, extra] = process.argv.slice(2);
const client = new Client({ name: "tavik-serve-tests", version: "1.0.0" });
try {
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  const { tools } = await client.listTools();
  console.log(`tools ${tools.map((t) => t.name).join(",")}`);

  const deadline = Date.now() + 180_000 * Math.max(1, Number(process.env.TAVIK_TEST_TIME_FACTOR) || 1);
  let found = "";
  while (!found && Date.now() < deadline) {
    const r = await client.callTool({ name: "search", arguments: { query: keyword, mode: "keyword", folders: [folder] } });
    const hits = r.structuredContent?.results ?? r.structuredContent?.hits ?? [];
    const hit = hits.find((h) => JSON.stringify(h).includes(filename));
    if (hit) found = filename;
    else await new Promise((res) => setTimeout(res, 500));
  }
  if (!found) throw new Error(`no hit for ${keyword} in ${folder}`);
  console.log(`hit ${found}`);

  const added = await client.callTool({ name: "index_folder", arguments: { folder: extra } });
  if (added.isError) throw new Error(`index_folder: ${JSON.stringify(added.content)}`);
  console.log(`added ${extra}`);
  await client.close();
} catch (e) {
  console.log(`error ${e?.message ?? e}`);
  process.exit(1);
}
