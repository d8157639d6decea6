// A replaced container: a project is ingested with snapshots on (Azurite's blob service on
// loopback), the local store is wiped, and `kesto-boot kesto-server --http ...` restores it
// before it serves; an MCP client gets the same answers as before the wipe.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { loadPeer, peersDir, runChecks, SKIP } from "../mcp/harness.mjs";
import { buildFixture } from "../server/fixture_project.mjs";
import { freePort, isolatedEnv, serverPath, startHttp } from "../server/kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/streamableHttp.js");

const azuriteMain = join(peersDir, "node_modules", "azurite", "dist", "src", "blob", "main.js");
if (!existsSync(azuriteMain)) {
  console.log(`SKIP: ${azuriteMain} is missing`);
  process.exit(SKIP);
}

async function waitFor(url, isDone, what) {
  const deadline = Date.now() + 180000;  // generous, for a busy machine
  for (;;) {
    if (isDone()) throw new Error(`${what} ended before it answered`);
    if (Date.now() > deadline) throw new Error(`${what} did not answer`);
    try {
      await fetch(url);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// Azurite's blob service with an account and key of its own, in memory.
async function startAzurite() {
  const port = await freePort();
  const account = "e2e" + randomBytes(4).toString("hex");
  const key = randomBytes(32).toString("base64");
  const workdir = mkdtempSync(join(tmpdir(), "kesto-azurite-"));
  const child = spawn(process.execPath, [azuriteMain, "--blobHost", "127.0.0.1", "--blobPort", String(port),
    "--inMemoryPersistence", "--disableTelemetry"], {
    cwd: workdir,
    env: { ...process.env, AZURITE_ACCOUNTS: `${account}:${key}` },
    stdio: ["ignore", "ignore", "inherit"],
  });
  let exited = false;
  child.once("exit", () => (exited = true));
  await waitFor(`http://127.0.0.1:${port}/${account}`, () => exited, "Azurite");
  return {
    connectionString: `DefaultEndpointsProtocol=http;AccountName=${account};AccountKey=${key};` +
      `BlobEndpoint=http://127.0.0.1:${port}/${account};`,
    stop: () => {
      child.kill("SIGKILL");
      rmSync(workdir, { recursive: true, force: true });
    },
  };
}

// kesto-boot in front of kesto-server --http; resolves once the server's /health answers.
async function startBooted(env, cwd) {
  const port = await freePort();
  const child = spawn(join(process.env.KESTO_BIN_DIR, "kesto-boot"),
    [serverPath(), "--http", "--host", "127.0.0.1", "--port", String(port)], { env, cwd, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  let exited = null;
  child.once("exit", (code) => (exited = code));
  const deadline = Date.now() + 180000;  // generous, for a busy machine
  for (;;) {
    if (exited !== null) throw new Error(`kesto-boot exited with ${exited}:\n${stderr}`);
    if (Date.now() > deadline) throw new Error(`the booted server did not start:\n${stderr}`);
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).status === 200) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    pid: child.pid,
    stderr: () => stderr,
    stop: () => new Promise((done) => {
      if (exited !== null) return done(exited);
      child.once("exit", (code) => done(code));
      child.kill("SIGTERM");
    }),
  };
}

async function ask(url) {
  const client = new Client({ name: "kesto-boot-e2e", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  try {
    const call = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
      return result.structuredContent;
    };
    const specs = await call("query_specs", { question: "reserve a free locker when scanning a parcel", k: 3 });
    const bugs = await call("query_bugs", { symptom: "same locker", k: 3 });
    const info = await call("kesto_info", {});
    return {
      specs: specs.hits.map((h) => [h.id ?? h.chunk_id, h.text]),
      bugs: bugs.hits.map((h) => [h.id ?? h.chunk_id, h.text]),
      projectId: info.project_id,
    };
  } finally {
    await client.close();
  }
}

const azurite = await startAzurite();
const sandbox = isolatedEnv({
  KESTO_SNAPSHOT_ENABLED: "1",
  KESTO_SNAPSHOT_CONNECTION_STRING: azurite.connectionString,
  KESTO_SNAPSHOT_CONTAINER: "kesto-snapshots",
  KESTO_PROJECT: "demo-project",
  KESTO_ENVIRONMENT: "dev",
  KESTO_SNAPSHOT_STAMP: "e2e-build-1",
});
let failed = 1;
try {
  buildFixture(sandbox);
  const before = await startHttp(sandbox.env, sandbox.root);
  let answers;
  try {
    answers = await ask(before.url);
  } finally {
    await before.stop();
  }

  failed = await runChecks([
    ["the ingest left answers to compare", async () => {
      assert.ok(answers.specs.length > 0);
      assert.ok(answers.bugs.length > 0);
    }],
    ["a wiped store is restored by kesto-boot before the server answers", async () => {
      rmSync(join(sandbox.env.KESTO_HOME, "data"), { recursive: true, force: true });
      const booted = await startBooted(sandbox.env, sandbox.root);
      try {
        const after = await ask(booted.url);
        assert.deepEqual(after, answers);
        const log = booted.stderr();
        for (const zone of ["meta", "specs", "bugs", "devops", "code", "graph"]) {
          assert.match(log, new RegExp(`^INFO:kesto\\.snapshot:snapshot: restored zone ${zone} \\(\\d+ bytes\\)$`, "m"));
        }
        // kesto-boot became the server: the process it started is the one that serves.
        assert.match(log, /INFO kesto\.mcp_server: /);
      } finally {
        await booted.stop();
      }
    }],
  ]);
} finally {
  sandbox.remove();
  azurite.stop();
}
process.exit(failed ? 1 : 0);
