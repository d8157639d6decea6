// The official MCP TypeScript SDK client talks to the toy server over Streamable HTTP.

import assert from "node:assert/strict";
import { loadPeer, runChecks, startHttpServer } from "./harness.mjs";
import { clientChecks } from "./client_checks.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");

const server = await startHttpServer(["--require-token", "secret"]);
const auth = { headers: { Authorization: "Bearer secret" } };
const connect = async () => {
  const transport = new StreamableHTTPClientTransport(new URL(server.url), { requestInit: auth });
  const client = new Client({ name: "kesto-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
};

let failed = 1;
try {
  const { client, transport } = await connect();
  failed = await runChecks([
    ...clientChecks(client),
    ["the session id is a random hex token and reaches the tools", async () => {
      assert.match(transport.sessionId, /^[0-9a-f]{64}$/);
      const result = await client.callTool({ name: "echo", arguments: { text: "x" } });
      assert.equal(result.structuredContent.session, transport.sessionId);
      assert.equal(result.structuredContent.caller, "token-holder");
    }],
    ["two clients get two sessions", async () => {
      const other = await connect();
      assert.notEqual(other.transport.sessionId, transport.sessionId);
      const [a, b] = await Promise.all([
        client.callTool({ name: "slow", arguments: { ms: 300 } }),
        other.client.callTool({ name: "echo", arguments: { text: "y" } }),
      ]);
      assert.equal(a.structuredContent.slept_ms, 300);
      assert.equal(b.structuredContent.session, other.transport.sessionId);
      await other.client.close();
    }],
    ["without a token the middleware answers 401", async () => {
      const response = await fetch(server.url, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
      assert.equal(response.status, 401);
      assert.deepEqual(await response.json(), { error: "missing_bearer_token" });
    }],
    ["/health needs no token", async () => {
      const response = await fetch(`http://127.0.0.1:${server.port}/health`);
      assert.equal(response.status, 200);
      assert.deepEqual(await response.json(), { status: "ok", service: "toy" });
    }],
    ["a batch in a session of the newest revision is refused whole", async () => {
      const ping = (id) => ({ jsonrpc: "2.0", id, method: "ping" });
      await assert.rejects(transport.send([ping(41), ping(42)]), (error) => {
        assert.equal(error.code, 400);
        const answer = JSON.parse(error.message.slice(error.message.indexOf("{")));
        assert.equal(answer.id, null);
        assert.equal(answer.error.code, -32600);
        return true;
      });
      // The session goes on serving single messages.
      assert.deepEqual(await client.ping(), {});
    }],
    ["a batch in a 2025-03-26 session is served, one answer per request", async () => {
      const post = (body, session) =>
        fetch(server.url, {
          method: "POST",
          headers: { "Content-Type": "application/json", ...auth.headers, ...(session ? { "Mcp-Session-Id": session } : {}) },
          body: JSON.stringify(body),
        });
      const init = await post({
        jsonrpc: "2.0", id: 0, method: "initialize",
        params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "old", version: "1" } },
      });
      assert.equal(init.status, 200);
      const session = init.headers.get("mcp-session-id");
      const batch = await post([{ jsonrpc: "2.0", id: 1, method: "ping" }, { jsonrpc: "2.0", id: 2, method: "tools/list" }], session);
      assert.equal(batch.status, 200);
      const answers = await batch.json();
      assert.deepEqual(answers.map((a) => a.id), [1, 2]);
    }],
    ["terminating the session ends it", async () => {
      const id = transport.sessionId;
      await transport.terminateSession();
      const response = await fetch(server.url, {
        method: "POST",
        headers: { "Content-Type": "application/json", "Mcp-Session-Id": id, ...auth.headers },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
      });
      assert.equal(response.status, 404);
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
process.exit(failed ? 1 : 0);
