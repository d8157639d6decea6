// The demo's MCP client: starts kesto-server over stdio with the official MCP client and prints
// the answers of a few real tool calls. Usage: node demo_client.mjs <kesto-server> <project>
// (the environment of this process is handed to the server).

import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const sdk = join(here, "..", "tests", "peers", "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm", "client");
const { Client } = await import(join(sdk, "index.js"));
const { StdioClientTransport } = await import(join(sdk, "stdio.js"));

const [server, project] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: server,
  args: ["--project", project],
  env: process.env,
  stderr: "ignore",
});
const client = new Client({ name: "kesto-demo", version: "1.0.0" });
await client.connect(transport);

async function call(name, args) {
  console.log(`\n== ${name} ${JSON.stringify(args)}`);
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) {
    console.log(`   tool error: ${result.content[0].text}`);
    return null;
  }
  return result.structuredContent;
}

function firstLine(text, width = 90) {
  const line = (text ?? "").split("\n").find((l) => l.trim() && !l.startsWith("#")) ?? "";
  return line.length > width ? `${line.slice(0, width - 1)}…` : line;
}

function printHits(result) {
  if (!result) return;
  for (const hit of result.hits) {
    const title = hit.metadata?.title ?? hit.metadata?.path ?? "";
    console.log(`   ${hit.doc_id.padEnd(16)} ${title}`);
    console.log(`   ${"".padEnd(16)} ${firstLine(hit.text)}`);
    if (hit.related?.length) {
      console.log(`   ${"".padEnd(16)} related: ${hit.related.map((n) => `${n.id} (${n.type})`).join(", ")}`);
    }
  }
}

// The first line of a "## <name>" section of a hit's text.
function section(text, name) {
  const lines = (text ?? "").split("\n");
  const at = lines.indexOf(`## ${name}`);
  return at < 0 ? "" : (lines.slice(at + 1).find((l) => l.trim()) ?? "");
}

function printItems(result) {
  if (!result) return;
  for (const item of result.items) {
    console.log(`   ${String(item.id).padEnd(8)} ${String(item.work_item_type).padEnd(22)} ${String(item.state).padEnd(8)} ` +
      `parent ${String(item.parent_id ?? "-").padEnd(7)} ${item.title}`);
  }
}

try {
  const info = await call("kesto_info", {});
  if (info) {
    console.log(`   project ${info.project} (id ${info.project_id}), environment ${info.environment}`);
    console.log(`   graph: ${info.graph.enabled ? `${info.graph.total_nodes} nodes, ${info.graph.total_edges} edges` : "off"}`);
  }
  printHits(await call("query_specs", { question: "reserve a free locker when a courier scans a parcel", k: 3, expand_graph: true }));
  const bugs = await call("query_bugs", { symptom: "two couriers were given the same locker", k: 2 });
  printHits(bugs);
  for (const hit of bugs?.hits ?? []) console.log(`   fix of ${hit.doc_id}: ${section(hit.text, "Fix Summary")}`);
  const exact = await call("get_spec", { spec_id: "ADR-003" });
  if (exact) {
    console.log(`   match: ${exact.match} (${exact.matched_id})`);
    printHits(exact);
  }
  printItems(await call("list_devops", { state: "Active" }));
  printItems(await call("list_devops", { parent_id: "WI-88" }));
  const neighbours = await call("graph_neighbors", { node_id: "US-101", direction: "both", depth: 1 });
  if (neighbours) {
    for (const node of neighbours.neighbors) console.log(`   ${node.id.padEnd(16)} ${node.type.padEnd(10)} ${node.label}`);
  }
  const docs = await call("kesto_docs", { question: "roll one zone back to its previous snapshot", k: 2 });
  if (docs?.error) console.log(`   ${docs.error}`);
  else printHits(docs);
} finally {
  await client.close();
}
