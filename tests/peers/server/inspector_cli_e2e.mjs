// kesto-server driven by the MCP Inspector's command-line client over stdio, as a user checks a
// server by hand: the Inspector types every --tool-arg from the tool's schema, and sends the
// value of an integer-or-null parameter (an anyOf schema) as the string it was given. The
// server takes such an exact integer string for the integer and still refuses anything else.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { SKIP, peersDir, runChecks } from "../mcp/harness.mjs";
import { buildFixture } from "./fixture_project.mjs";
import { isolatedEnv, serverPath } from "./kesto_server.mjs";

const inspector = join(peersDir, "node_modules", "@modelcontextprotocol", "inspector", "clients", "launcher", "build",
  "index.js");
if (!existsSync(inspector)) {
  console.log(`SKIP: ${inspector} is missing (run scripts/install-deps.sh)`);
  process.exit(SKIP);
}

const sandbox = isolatedEnv();
buildFixture(sandbox);

// One call through `mcp-inspector --cli`; the server gets the sandbox's settings with -e, since
// the Inspector hands a stdio server only a few variables of its own environment.
// `refused`: the call is expected to end as a tool error, which the Inspector reports with exit
// status 5 and the result on standard output.
function inspect(tool, args, refused = false) {
  // HOME is the sandbox, so whatever the Inspector keeps of its own stays there.
  const argv = [inspector, "--cli"];
  for (const [name, value] of Object.entries(sandbox.env)) {
    if (name === "HOME" || name.startsWith("KESTO_")) argv.push("-e", `${name}=${value}`);
  }
  argv.push("--cwd", sandbox.root, "--method", "tools/call", "--tool-name", tool);
  for (const [name, value] of Object.entries(args)) argv.push("--tool-arg", `${name}=${value}`);
  argv.push("--", serverPath());
  const run = spawnSync(process.execPath, argv, {
    env: { PATH: process.env.PATH, HOME: sandbox.root }, cwd: sandbox.root, encoding: "utf8", timeout: 120000,
  });
  if (refused) {
    assert.equal(run.status, 5, `inspector ${tool}: ${run.stderr}\n${run.stdout}`);
    return run.stdout;
  }
  assert.equal(run.status, 0, `inspector ${tool}: ${run.stderr}\n${run.stdout}`);
  return JSON.parse(run.stdout);
}

let failed = 1;
try {
  failed = await runChecks([
    ["query_specs with k", async () => {
      const reply = inspect("query_specs", { question: "reserve a locker", k: "2" });
      assert.equal(reply.isError, false, JSON.stringify(reply));
      assert.equal(reply.structuredContent.hits.length, 2);
      assert.equal(inspect("query_specs", { question: "reserve a locker", k: "1" }).structuredContent.hits.length, 1);
    }],
    ["graph_neighbors with depth", async () => {
      const reply = inspect("graph_neighbors", { node_id: "US-101", depth: "2" });
      assert.equal(reply.isError, false, JSON.stringify(reply));
      assert.equal(reply.structuredContent.depth, 2);
    }],
    ["a value that is no integer literal is still refused", async () => {
      const reply = inspect("query_specs", { question: "reserve a locker", k: "2.5" }, true);
      assert.match(reply, /Invalid arguments for tool query_specs: parameter 'k' must be an integer or null/);
    }],
  ]);
} finally {
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
