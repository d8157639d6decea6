// The official MCP TypeScript SDK client talks to the toy server over stdio.

import assert from "node:assert/strict";
import { loadPeer, runChecks, toyServerPath } from "./harness.mjs";
import { clientChecks } from "./client_checks.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/stdio.js");

const transport = new StdioClientTransport({ command: toyServerPath(), args: [], stderr: "inherit" });
const client = new Client({ name: "kesto-e2e", version: "1.0.0" });
const transportErrors = [];
await client.connect(transport);
// A line on stdout that is not a protocol message (a stray log line) surfaces here.
client.onerror = (error) => transportErrors.push(String(error));

const failed = await runChecks([
  ...clientChecks(client),
  ["the session identity is one per stdio connection", async () => {
    const a = await client.callTool({ name: "echo", arguments: { text: "x" } });
    const b = await client.callTool({ name: "slow", arguments: { ms: 1 } });
    assert.match(a.structuredContent.session, /^stdio-[0-9a-f]{16}$/);
    assert.equal(b.structuredContent.session, a.structuredContent.session);
  }],
  ["calls overlap a long-running one", async () => {
    const started = Date.now();
    const slow = client.callTool({ name: "slow", arguments: { ms: 1500 } });
    await client.ping();
    assert.ok(Date.now() - started < 1000, "ping waited for the long-running call");
    await slow;
  }],
  ["standard output carried protocol messages only", async () => {
    assert.deepEqual(transportErrors, []);
  }],
]);
await client.close();
process.exit(failed ? 1 : 0);
