// The official MCP TypeScript SDK client talks to kesto-server over stdio; the terminal guard.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { clientChecks, isolatedEnv, runToEnd, serverPath } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/stdio.js");

const sandbox = isolatedEnv();
const transport = new StdioClientTransport({ command: serverPath(), args: [], env: sandbox.env, cwd: sandbox.root, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (d) => (stderr += d));
const client = new Client({ name: "kesto-e2e", version: "1.0.0" });
const transportErrors = [];
let failed = 1;
try {
  await client.connect(transport);
  client.onerror = (error) => transportErrors.push(String(error));
  failed = await runChecks([
    ...clientChecks(client),
    ["the scope line goes to standard error", async () => {
      assert.match(stderr, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO kesto\.mcp_server: Kesto server scope: project=demo-project \(id=\d{3}\) env=dev$/m);
    }],
    ["standard output carried protocol messages only", async () => {
      assert.deepEqual(transportErrors, []);
    }],
    ["end of input ends the server with 0", async () => {
      const run = await runToEnd(["--env", "qa1"], sandbox.env, sandbox.root, "");
      assert.equal(run.code, 0);
      assert.equal(run.stdout, "");
      assert.match(run.stderr, /env=qa1/);
    }],
    ["a refused --env exits 2", async () => {
      const run = await runToEnd(["--env", "Prod"], sandbox.env, sandbox.root);
      assert.equal(run.code, 2);
      assert.match(run.stderr, /kesto-server: error: argument --env: Invalid environment /);
    }],
    ["a bad --project slug ends start-up with 1", async () => {
      const run = await runToEnd(["--project", "Bad_Slug"], sandbox.env, sandbox.root);
      assert.equal(run.code, 1);
      assert.equal(run.stdout, "");
    }],
    ["from a terminal: the hint, exit 0, nothing written", async () => {
      const guarded = isolatedEnv();
      try {
        const result = spawnSync("script", ["-qec", `${serverPath()} 2>${guarded.root}/err.txt`, "/dev/null"], {
          env: guarded.env,
          cwd: guarded.root,
          encoding: "utf8",
          timeout: 20000,
        });
        assert.equal(result.status, 0, result.stderr);
        const hint = (await import("node:fs")).readFileSync(`${guarded.root}/err.txt`, "utf8");
        assert.ok(hint.startsWith("kesto-server is an MCP stdio server.\n\n"), hint);
        assert.equal(hint.split("\n").length, 15);
        assert.ok(!existsSync(guarded.env.KESTO_HOME), "the guard created the store");
        assert.deepEqual(readdirSync(guarded.root), ["err.txt"]);
      } finally {
        guarded.remove();
      }
    }],
  ]);
} finally {
  await client.close();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
