// The changing tools over Streamable HTTP with API keys and the grant map (a grant table in
// Azurite): a grant decides the caller's rights alone, and a tool that names a project needs a
// grant that reaches that project with write access.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, createHmac, randomBytes } from "node:crypto";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { loadPeer, peersDir, runChecks } from "../mcp/harness.mjs";
import { buildFixture, ingest } from "./fixture_project.mjs";
import { freePort, isolatedEnv, startHttp } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");
const azuriteMain = join(peersDir, "node_modules", "azurite", "dist", "src", "table", "main.js");
if (!existsSync(azuriteMain)) {
  console.log("SKIP: Azurite is not installed (run scripts/install-deps.sh)");
  process.exit(77);
}

const account = `kt${randomBytes(3).toString("hex")}`;
const key = randomBytes(32).toString("base64");
const tablePort = await freePort();
const azurite = spawn(process.execPath, [azuriteMain, "--tableHost", "127.0.0.1", "--tablePort", String(tablePort),
  "--inMemoryPersistence", "--disableTelemetry", "--silent"], {
  env: { ...process.env, AZURITE_ACCOUNTS: `${account}:${key}` }, stdio: "ignore",
});

// One request of the table service, signed with the account key.
async function table(method, resource, body) {
  const path = `/${account}/${resource}`;
  const date = new Date().toUTCString();
  const contentType = body ? "application/json" : "";
  const toSign = `${method}\n\n${contentType}\n${date}\n/${account}${path}`;
  const signature = createHmac("sha256", Buffer.from(key, "base64")).update(toSign).digest("base64");
  const headers = { "x-ms-date": date, "x-ms-version": "2019-02-02", Accept: "application/json;odata=nometadata",
    Authorization: `SharedKey ${account}:${signature}` };
  if (body) headers["Content-Type"] = contentType;
  return fetch(`http://127.0.0.1:${tablePort}${path}`, { method, headers, body: body ? JSON.stringify(body) : undefined });
}

const hash = (text) => createHash("sha256").update(text).digest("hex");
let ready = false;
for (let i = 0; i < 200 && !ready; ++i) {
  try {
    const created = await table("POST", "Tables", { TableName: "kestoauthz" });
    ready = created.status === 201 || created.status === 409;
  } catch {
    await new Promise((r) => setTimeout(r, 50));
  }
}
assert.ok(ready, "Azurite did not start");
for (const [token, projects, scope] of [["k-admin", "demo-project", "admin"], ["k-beta", "beta-project,demo-project", "read"],
  ["k-beta-admin", "beta-project", "admin"]]) {
  const put = await table("POST", "kestoauthz", { PartitionKey: "apikey", RowKey: hash(token), projects, scope, enabled: true });
  assert.equal(put.status, 201, await put.text());
}

const sandbox = isolatedEnv({
  KESTO_API_KEYS: "k-beta,k-beta-admin",
  KESTO_ADMIN_API_KEYS: "k-admin",
  KESTO_AUTHZ_ENABLED: "1",
  KESTO_AUTHZ_CONNECTION_STRING:
    `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${key};TableEndpoint=http://127.0.0.1:${tablePort}/${account}`,
});
const corpus = buildFixture(sandbox);
ingest(sandbox, ["bugs", "--path", join(corpus, "bugs"), "--project", "beta-project", "--full", "--yes"]);
const code = join(sandbox.root, "code");
mkdirSync(code, { recursive: true });
const server = await startHttp(sandbox.env, sandbox.root);
const clients = [];
async function connect(token) {
  const client = new Client({ name: "kesto-grants", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url),
    { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  clients.push(client);
  return client;
}
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

// Tools naming demo-project: [tool, arguments, a check of the result of a grant that may write there].
const NAMED = [
  ["link_code", { project: "demo-project", path: code }, (r) => assert.equal(r.linked, "demo-project::code")],
  ["link_devops", { project: "demo-project", root_id: 3 }, (r) => assert.equal(r.linked, "demo-project::devops")],
  ["link_source", { project: "demo-project", kind: "code", config: { path: code } }, (r) => assert.equal(r.interval, 3600)],
  ["sync_source", { project: "demo-project", kind: "devops" }, (r) => assert.equal(r.pat_env, "AZURE_DEVOPS_PAT_DEMO_PROJECT")],
  ["unlink_source", { project: "demo-project", kind: "devops" }, (r) => assert.equal(r.unlinked, "demo-project::devops")],
];

let failed = 1;
try {
  const admin = await connect("k-admin");
  const betaAdmin = await connect("k-beta-admin");
  const reader = await connect("k-beta");
  failed = await runChecks([
    ["the grant picks the session's project", async () => {
      assert.equal((await call(admin, "query_bugs", { symptom: "same locker" })).project, "demo-project");
      assert.equal((await call(betaAdmin, "query_bugs", { symptom: "same locker" })).project, "beta-project");
      const listed = await call(reader, "list_projects", {});
      assert.deepEqual(listed.projects, [{ project: "beta-project", access: "read" }, { project: "demo-project", access: "read" }]);
      const unchosen = await reader.callTool({ name: "query_bugs", arguments: { symptom: "x" } });
      assert.equal(unchosen.isError, true);
      assert.equal(unchosen.content[0].text, "No project selected for this session. Call `use_project` first. " +
        "Projects you can access: beta-project, demo-project");
      assert.deepEqual(await call(betaAdmin, "use_project", { project: "demo-project" }),
        { error: "access denied to project demo-project", available: ["beta-project"] });
    }],
    ["a grant that does not reach the named project is refused, even with admin rights elsewhere", async () => {
      for (const [tool, args] of NAMED) {
        assert.deepEqual(await call(betaAdmin, tool, args),
          { error: "write access to project demo-project is not granted to this credential", project: "demo-project" }, tool);
      }
    }],
    ["a read grant gets the admin refusal; ingest_path refuses any grant", async () => {
      for (const [tool, args] of NAMED) {
        assert.match((await call(reader, tool, args)).error, /requires an admin credential/, tool);
      }
      assert.deepEqual(await call(admin, "ingest_path", { path: code }), { error:
        "ingest_path is available on local servers only (stdio or loopback HTTP); run `kesto-ingest` on the machine that holds the files." });
    }],
    ["a grant with write access to the project gets each tool's result", async () => {
      for (const [tool, args, check] of NAMED) check(await call(admin, tool, args));
    }],
  ]);
} finally {
  for (const client of clients) await client.close();
  await server.stop();
  azurite.kill("SIGTERM");
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
