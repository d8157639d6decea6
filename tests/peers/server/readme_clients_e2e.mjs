// The client configurations of the README's "Connecting a client", used as a user pastes them:
// the paths changed to this checkout, this build and a temporary store, nothing else. The SDK
// client starts the stdio server from the stdio entry alone (command, arguments, environment)
// and reaches the HTTP server with the address and key of the HTTP entry; the MCP Inspector's
// command line reads the same file with --config and --server.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { SKIP, loadPeer, peersDir, runChecks } from "../mcp/harness.mjs";
import { TOOLS, isolatedEnv, serverPath, startHttp } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");
const inspector = join(peersDir, "node_modules", "@modelcontextprotocol", "inspector", "clients", "launcher", "build",
  "index.js");
if (!existsSync(inspector)) {
  console.log(`SKIP: ${inspector} is missing (run scripts/install-deps.sh)`);
  process.exit(SKIP);
}

const checkout = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const readme = readFileSync(join(checkout, "README.md"), "utf8");
const section = readme.slice(readme.indexOf("### Connecting a client"), readme.indexOf("### DevOps board write-back"));
const blocks = (fence) => [...section.matchAll(new RegExp("```" + fence + "\\n([\\s\\S]*?)```", "g"))].map((m) => m[1]);
const [stdioBlock, httpBlock] = blocks("json");
const [startBlock] = blocks("sh");
assert.ok(stdioBlock && httpBlock && startBlock, "the README shows a stdio entry, an HTTP entry and the HTTP start");

const sandbox = isolatedEnv();
const store = join(sandbox.root, "store");
// Where a user's paths differ from the README's.
const mine = (text) =>
  text
    .replaceAll("/opt/kesto/bin", dirname(serverPath()))
    .replaceAll("/home/dev/.kesto", store)
    .replaceAll("/home/dev/kesto", checkout);

const stdioConfig = JSON.parse(mine(stdioBlock));
const entry = stdioConfig.mcpServers.kesto;
const project = entry.args[entry.args.indexOf("--project") + 1];

// The project of the snippet, filled by kesto-ingest with the snippet's own environment.
const specs = join(sandbox.root, "specs");
spawnSync("mkdir", ["-p", specs]);
writeFileSync(join(specs, "US-1042-nightly-export.md"),
  "---\nid: US-1042\ntitle: Nächtlicher Export der Buchungen\nlifecycle: implemented\ncreated: 2026-03-02\n---\n" +
  "## User Story\nAs an operator I want the nightly CSV export of all bookings so that finance can reconcile " +
  "the day before 06:00.\n");
const ingested = spawnSync(join(dirname(serverPath()), "kesto-ingest"),
  ["specs", "--path", specs, "--project", project, "--env", "dev"],
  { env: { PATH: process.env.PATH, HOME: sandbox.root, ...entry.env }, cwd: sandbox.root, encoding: "utf8" });
assert.equal(ingested.status, 0, ingested.stderr);

// The HTTP server as the README starts it: its variables and flags, on a port of our own.
const startEnv = {};
for (const [, name, value] of mine(startBlock).matchAll(/\b(KESTO_[A-Z_]+)=(\S+)/g)) startEnv[name] = value;
const key = startEnv.KESTO_API_KEYS;
const startArgs = mine(startBlock).split("/kesto-server ")[1].trim().split(/\s+/);
const flag = (name) => startArgs[startArgs.indexOf(name) + 1];
const http = await startHttp({ PATH: process.env.PATH, HOME: sandbox.root, ...startEnv }, sandbox.root,
  ["--project", flag("--project"), "--env", flag("--env")]);
const httpConfig = JSON.parse(mine(httpBlock).replace("http://127.0.0.1:8765/mcp", http.url));
const configFile = join(sandbox.root, "mcp.json");
writeFileSync(configFile, JSON.stringify({ mcpServers: { ...stdioConfig.mcpServers, ...httpConfig.mcpServers } }));

async function reachedBy(transport) {
  const client = new Client({ name: "readme-e2e", version: "1.0.0" });
  await client.connect(transport);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS.map(([name]) => name));
    const info = await client.callTool({ name: "kesto_info", arguments: {} });
    assert.equal(info.structuredContent.project, project);
    assert.ok(!("hint" in info.structuredContent), JSON.stringify(info.structuredContent.hint));
    const found = await client.callTool({ name: "get_spec", arguments: { spec_id: "US-1042" } });
    assert.equal(found.structuredContent.match, "exact", JSON.stringify(found.structuredContent));
  } finally {
    await client.close();
  }
}

function inspect(server) {
  const run = spawnSync(process.execPath,
    [inspector, "--cli", "--config", configFile, "--server", server, "--method", "tools/call", "--tool-name",
      "get_spec", "--tool-arg", "spec_id=US-1042"],
    { env: { PATH: process.env.PATH, HOME: sandbox.root }, cwd: sandbox.root, encoding: "utf8", timeout: 120000 });
  assert.equal(run.status, 0, `inspector --server ${server}: ${run.stderr}\n${run.stdout}`);
  const reply = JSON.parse(run.stdout);
  assert.equal(reply.structuredContent.match, "exact", run.stdout);
  assert.equal(reply.structuredContent.project, project);
}

let failed = 1;
try {
  failed = await runChecks([
    ["the SDK client starts the stdio server from the stdio entry", async () => {
      // Only what the entry names reaches the server, as a client that starts it passes it.
      await reachedBy(new StdioClientTransport({ command: entry.command, args: entry.args, env: entry.env,
        cwd: sandbox.root, stderr: "ignore" }));
    }],
    ["the SDK client reaches the HTTP server with the entry's address and key", async () => {
      const remote = httpConfig.mcpServers["kesto-http"];
      assert.equal(remote.headers.Authorization, `Bearer ${key}`);
      await reachedBy(new StreamableHTTPClientTransport(new URL(remote.url), { requestInit: { headers: remote.headers } }));
    }],
    ["without the key the HTTP server refuses", async () => {
      const response = await fetch(http.url, { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }) });
      assert.equal(response.status, 401);
    }],
    ["the Inspector's command line reads the file for both servers", async () => {
      inspect("kesto");
      inspect("kesto-http");
    }],
  ]);
} finally {
  await http.stop();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
