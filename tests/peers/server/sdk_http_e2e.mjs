// The official MCP TypeScript SDK client talks to kesto-server over Streamable HTTP; /health,
// the rebinding checks, sessions and the fail-closed start-up.

import assert from "node:assert/strict";
import { request } from "node:http";
import { createServer } from "node:net";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { clientChecks, freePort, isolatedEnv, runToEnd, startHttp } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");

const sandbox = isolatedEnv();
const server = await startHttp(sandbox.env, sandbox.root);
const connect = async () => {
  const transport = new StreamableHTTPClientTransport(new URL(server.url));
  const client = new Client({ name: "kesto-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
};

const post = (headers, body) =>
  fetch(server.url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream", ...headers },
    body: JSON.stringify(body),
  });

// A raw POST whose headers (Host included) are sent exactly as given; resolves to the status.
const rawPost = (headers, body) =>
  new Promise((resolve, reject) => {
    const payload = JSON.stringify(body);
    const req = request(
      { host: "127.0.0.1", port: server.port, path: "/mcp", method: "POST", setHost: false,
        headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream",
                   "Content-Length": Buffer.byteLength(payload), ...headers } },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.once("error", reject);
    req.end(payload);
  });

let failed = 1;
try {
  const { client, transport } = await connect();
  failed = await runChecks([
    ...clientChecks(client),
    ["start-up logged the anonymous warning and the listening line", async () => {
      assert.match(server.stderr(), /WARNING kesto\.mcp_server: HTTP auth: DISABLED \(anonymous\)\. Only safe behind a trusted network boundary\. Set KESTO_API_KEYS to require credentials\./);
      assert.match(server.stderr(), new RegExp(`Kesto HTTP MCP server listening on 127\\.0\\.0\\.1:${server.port} \\(Streamable HTTP at /mcp\\)`));
    }],
    ["sessions keep separate environments", async () => {
      const other = await connect();
      await other.client.callTool({ name: "use_environment", arguments: { environment: "col" } });
      const mine = await client.callTool({ name: "use_environment", arguments: { environment: "pre" } });
      assert.equal(mine.structuredContent.active_environment, "pre");
      assert.notEqual(other.transport.sessionId, transport.sessionId);
      await other.client.close();
    }],
    ["/health answers without a session", async () => {
      const response = await fetch(`http://127.0.0.1:${server.port}/health`);
      assert.equal(response.status, 200);
      assert.deepEqual(await response.json(), { status: "ok", service: "kesto" });
    }],
    ["a foreign Host or Origin is refused", async () => {
      const ping = { jsonrpc: "2.0", id: 1, method: "ping" };
      const session = { "Mcp-Session-Id": transport.sessionId };
      assert.equal(await rawPost({ Host: `127.0.0.1:${server.port}`, ...session }, ping), 200);
      assert.equal(await rawPost({ Host: "evil.example", ...session }, ping), 421);
      assert.equal(await rawPost({ Host: `localhost:${server.port}`, Origin: "http://evil.example", ...session }, ping), 403);
    }],
    ["a request without or with an unknown session id is refused", async () => {
      const ping = { jsonrpc: "2.0", id: 1, method: "ping" };
      assert.equal((await post({}, ping)).status, 400);
      assert.equal((await post({ "Mcp-Session-Id": "0".repeat(64) }, ping)).status, 404);
    }],
  ]);
  await client.close();
} finally {
  const code = await server.stop();
  if (code !== 0) {
    console.log(`FAIL the server exited with ${code} after SIGTERM`);
    failed += 1;
  }
}

// The fail-closed start-up: every refusal happens before anything binds the port.
const refusals = await runChecks([
  ["an unauthenticated network bind exits 2 without binding", async () => {
    const port = await freePort();
    for (const anonymous of [undefined, "on", " 1"]) {
      const env = { ...sandbox.env };
      if (anonymous !== undefined) env.KESTO_ALLOW_ANONYMOUS = anonymous;
      const run = await runToEnd(["--http", "--host", "0.0.0.0", "--port", String(port)], env, sandbox.root);
      assert.equal(run.code, 2, run.stderr);
      assert.match(run.stderr, /ERROR kesto\.mcp_server: Refusing to start an UNAUTHENTICATED HTTP server on 0\.0\.0\.0 \(reachable from the network\)\./);
      assert.doesNotMatch(run.stderr, /listening/);
    }
    // The port is still free.
    await new Promise((resolve, reject) => {
      const probe = createServer();
      probe.once("error", reject);
      probe.listen(port, "127.0.0.1", () => probe.close(resolve));
    });
  }],
  ["configured API keys are checked on every /mcp request", async () => {
    const keyed = await startHttp(sandbox.env, sandbox.root, ["--api-keys", "k1"]);
    try {
      const body = { jsonrpc: "2.0", id: 1, method: "initialize",
                     params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "e2e", version: "1" } } };
      const send = (headers) =>
        fetch(keyed.url, {
          method: "POST",
          headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream", ...headers },
          body: JSON.stringify(body),
        });
      const missing = await send({});
      assert.equal(missing.status, 401);
      assert.deepEqual(await missing.json(), { error: "missing_bearer_token" });
      const wrong = await send({ Authorization: "Bearer nope" });
      assert.equal(wrong.status, 403);
      assert.deepEqual(await wrong.json(), { error: "invalid_token" });
      const good = await send({ Authorization: "Bearer k1" });
      assert.equal(good.status, 200);
      const health = await fetch(keyed.url.replace("/mcp", "/health"));
      assert.equal(health.status, 200);
    } finally {
      await keyed.stop();
    }
  }],
]);
sandbox.remove();
process.exit(failed || refusals ? 1 : 0);
