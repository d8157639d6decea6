// Every tool that changes something, over Streamable HTTP with API keys: without a token the
// request is refused before any tool runs, a read key gets the tool's admin refusal, an admin
// key gets the tool's own result.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { isolatedEnv, startHttp } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");

const sandbox = isolatedEnv({ KESTO_API_KEYS: "read-key-1", KESTO_ADMIN_API_KEYS: "admin-key-1" });
const code = join(sandbox.root, "code");
mkdirSync(code, { recursive: true });
const server = await startHttp(sandbox.env, sandbox.root);
const clients = [];
async function connect(token) {
  const client = new Client({ name: "kesto-keys", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  clients.push(client);
  return client;
}
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

// [tool, arguments, the read key's refusal, a check of the admin key's result]
const MATRIX = [
  ["set_runtime_config", { key: "KESTO_TOP_K", value: "4" },
    "set_runtime_config requires an admin credential (kesto.admin). Your token grants read-only access.",
    (r) => assert.equal(r.new_value, "4")],
  ["default_project", { project: "demo-project" },
    "setting default_project requires an admin credential (kesto.admin).",
    (r) => assert.equal(r.default_project, "demo-project")],
  ["propose_memory", { axis: "specs", doc_id: "NOTE-1", title: "t", body: "b" },
    "propose_memory requires an admin credential (kesto.admin).", (r) => assert.equal(r.status, "staged")],
  ["link_devops", { project: "demo-project", root_id: 7 }, "link_devops requires an admin credential.",
    (r) => assert.equal(r.linked, "demo-project::devops")],
  ["link_source", { project: "demo-project", kind: "code", config: { path: code } }, "link_source requires an admin credential.",
    (r) => assert.equal(r.linked, "demo-project::code")],
  ["link_code", { project: "demo-project", path: code }, "link_code requires an admin credential.",
    (r) => assert.equal(r.location, "local")],
  ["sync_source", { project: "demo-project", kind: "devops" }, "sync_source requires an admin credential.",
    (r) => assert.equal(r.pat_env, "AZURE_DEVOPS_PAT_DEMO_PROJECT")],
  ["unlink_source", { project: "demo-project", kind: "devops" }, "unlink_source requires an admin credential.",
    (r) => assert.equal(r.unlinked, "demo-project::devops")],
  ["ingest_document", { text: "A short note." }, "ingest_document requires write access (admin scope).",
    (r) => assert.match(r.ingested, /^doc-/)],
  ["flush_axis", { axis: "specs" }, "flush_axis requires an admin credential (kesto.admin).",
    (r) => assert.equal(r.flushed, "specs")],
  ["ingest_path", { path: join(sandbox.root, "nothing") }, "ingest_path requires write access (admin scope).",
    (r) => assert.equal(r.error, `not a directory: ${join(sandbox.root, "nothing")}`)],
];

let failed = 1;
try {
  const reader = await connect("read-key-1");
  const admin = await connect("admin-key-1");
  failed = await runChecks([
    ["no token: every call is refused before it reaches a tool", async () => {
      for (const [tool, args] of MATRIX) {
        const response = await fetch(server.url, {
          method: "POST",
          headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
          body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: tool, arguments: args } }),
        });
        assert.equal(response.status, 401, tool);
        assert.deepEqual(await response.json(), { error: "missing_bearer_token" }, tool);
      }
    }],
    ["a read key gets each changing tool's refusal and may still read", async () => {
      for (const [tool, args, refusal] of MATRIX) {
        const result = await call(reader, tool, args);
        assert.equal(Object.keys(result)[0], "error", tool);
        assert.equal(result.error, refusal, tool);
      }
      const read = await call(reader, "list_sources", {});
      assert.deepEqual(read.sources, []);
      assert.equal((await call(reader, "query_specs", { question: "anything" })).axis, "specs");
    }],
    ["an admin key gets each tool's own result", async () => {
      for (const [tool, args, , check] of MATRIX) check(await call(admin, tool, args));
    }],
  ]);
} finally {
  for (const client of clients) await client.close();
  await server.stop();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
