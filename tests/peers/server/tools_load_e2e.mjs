// Load: 16 concurrent HTTP sessions call the query, look-up and graph tools for a bounded time
// while kesto-ingest keeps writing new specs into the same store. No call may fail, the server
// must stay up, and every answer must be consistent with the fixture. The sessions connect
// before the clock starts and each makes at least one round of calls, so a slow machine makes
// the test do less work, never fail.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { buildFixture, ingestProgram } from "./fixture_project.mjs";
import { isolatedEnv, startHttp } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");

const SESSIONS = 16;
const DURATION_MS = 4000;
const sandbox = isolatedEnv();
const corpus = buildFixture(sandbox);
const server = await startHttp(sandbox.env, sandbox.root);

function runIngest() {
  return new Promise((resolve) => {
    const child = spawn(ingestProgram(), ["specs", "--path", join(corpus, "specs"), "--project", "demo-project"], {
      env: sandbox.env, cwd: sandbox.root, stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    child.on("exit", (code) => resolve({ code, stderr }));
  });
}

async function writer(until) {
  const runs = [];
  for (let i = 0; Date.now() < until; ++i) {
    writeFileSync(join(corpus, "specs", "stories", `US-9${String(i).padStart(2, "0")}-load.md`),
      `---\nid: US-9${String(i).padStart(2, "0")}\ntitle: Load story ${i}\nlifecycle: proposed\n---\n## User Story\nAs a courier I reserve locker ${i}.\n`);
    runs.push(await runIngest());
  }
  return runs;
}

async function connected() {
  const client = new Client({ name: "kesto-load", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url)));
  return client;
}

async function session(client, until) {
  const failures = [];
  let calls = 0;
  const check = async (name, args, verify) => {
    const result = await client.callTool({ name, arguments: args });
    calls += 1;
    try {
      assert.equal(result.isError, false, result.content?.[0]?.text);
      verify(result.structuredContent);
    } catch (error) {
      failures.push(`${name}: ${error.message}`);
    }
  };
  try {
    do {
      await check("query_specs", { question: "reserve a locker", k: 3 }, (r) => {
        assert.deepEqual([r.axis, r.project], ["specs", "demo-project"]);
        assert.ok(r.hits.length > 0 && r.hits.length <= 3);
        for (const hit of r.hits) assert.match(hit.doc_id, /^(US|ADR)-\d+$/);
      });
      await check("get_spec", { spec_id: "ADR-003" }, (r) => {
        assert.deepEqual([r.match, r.matched_id], ["exact", "ADR-003"]);
        assert.match(r.hits[0].text, /PostgreSQL/);
      });
      await check("graph_neighbors", { node_id: "WI-88", direction: "out" }, (r) => {
        assert.ok(r.neighbors.some((n) => n.id === "WI-91"), JSON.stringify(r.neighbors));
      });
      await check("query_bugs", { symptom: "same locker twice", k: 2 }, (r) => {
        assert.ok(r.hits.every((h) => /^BUG-\d+$/.test(h.doc_id)));
      });
    } while (Date.now() < until);
  } finally {
    await client.close();
  }
  return { calls, failures };
}

let failed = 1;
try {
  failed = await runChecks([
    [`${SESSIONS} sessions stay consistent while an ingest writes`, async () => {
      const clients = await Promise.all(Array.from({ length: SESSIONS }, connected));
      const until = Date.now() + DURATION_MS;
      const [runs, ...sessions] = await Promise.all([writer(until), ...clients.map((client) => session(client, until))]);
      for (const run of runs) assert.equal(run.code, 0, run.stderr);
      assert.ok(runs.length >= 1);
      const failures = sessions.flatMap((s) => s.failures);
      assert.deepEqual(failures.slice(0, 5), []);
      const calls = sessions.reduce((n, s) => n + s.calls, 0);
      console.log(`     ${calls} calls in ${DURATION_MS} ms across ${SESSIONS} sessions, ${runs.length} ingest run(s)`);
      assert.ok(sessions.every((s) => s.calls > 0));
      const health = await fetch(server.url.replace("/mcp", "/health"));
      assert.equal(health.status, 200);
    }],
  ]);
} finally {
  const code = await server.stop();
  if (code !== 0 && code !== null) {
    console.log(`FAIL the server ended with ${code}`);
    failed += 1;
  }
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
