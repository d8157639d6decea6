// kesto-server's tools over Streamable HTTP in local multi-project mode: each MCP session keeps
// its own active project and environment, and concurrent sessions get answers from their own
// corpus.

import assert from "node:assert/strict";
import { join } from "node:path";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { buildFixture, ingest } from "./fixture_project.mjs";
import { isolatedEnv, startHttp } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");

const sandbox = isolatedEnv({ KESTO_LOCAL_MULTIPROJECT: "1" });
const corpus = buildFixture(sandbox);
ingest(sandbox, ["bugs", "--path", join(corpus, "bugs"), "--project", "other-project", "--full", "--yes"]);
const server = await startHttp(sandbox.env, sandbox.root);
const clients = [];
const connect = async () => {
  const client = new Client({ name: "kesto-tools-http", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url)));
  clients.push(client);
  return client;
};
async function ok(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

let failed = 1;
try {
  const a = await connect();
  const b = await connect();
  failed = await runChecks([
    ["local multi-project listing and refusals", async () => {
      const listed = await ok(a, "list_projects");
      assert.deepEqual(listed.projects, [
        { project: "demo-project", access: "write" }, { project: "other-project", access: "write" }]);
      assert.equal(listed.note, "local multi-project (trusted local owner; authz off)");
      const unknown = await ok(a, "use_project", { project: "ghost" });
      assert.equal(unknown.error, "unknown local project ghost");
      assert.deepEqual(unknown.available, ["demo-project", "other-project"]);
    }],
    ["sessions keep separate active projects", async () => {
      assert.deepEqual(await ok(a, "use_project", { project: "other-project" }), { active_project: "other-project", access: "write" });
      const [fromA, fromB] = await Promise.all([
        ok(a, "query_bugs", { symptom: "same locker" }),
        ok(b, "query_bugs", { symptom: "same locker" }),
      ]);
      assert.equal(fromA.project, "other-project");
      assert.equal(fromB.project, "demo-project");
      assert.ok(fromA.hits.length > 0);
      // other-project holds bugs only.
      assert.equal((await ok(a, "list_devops")).count, 0);
      assert.equal((await ok(b, "list_devops")).count, 3);
      assert.equal((await ok(a, "list_projects")).active_project, "other-project");
      assert.equal((await ok(b, "list_projects")).active_project, "demo-project");
    }],
    ["sessions keep separate environments", async () => {
      const chosen = await ok(b, "use_environment", { environment: "prd" });
      assert.deepEqual([chosen.active_environment, chosen.active_project], ["prd", "demo-project"]);
      const prd = await ok(b, "query_specs", { question: "locker" });
      assert.deepEqual([prd.environment, prd.hits.length], ["prd", 0]);
      const dev = await ok(a, "use_project", { project: "demo-project" }) && await ok(a, "query_specs", { question: "locker" });
      assert.equal(dev.environment, "dev");
      assert.ok(dev.hits.length > 0);
    }],
  ]);
} finally {
  for (const client of clients) await client.close();
  await server.stop();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
