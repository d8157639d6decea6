// A specs folder holding symbolic links to files outside it, ingested with the real kesto-ingest
// (which converts it first) and then read through kesto-server with the official MCP client:
// the linked files' text is in no answer, and the ingest names every link it passed over.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { ingestProgram } from "./fixture_project.mjs";
import { isolatedEnv, serverPath } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/stdio.js");

const here = dirname(fileURLToPath(import.meta.url));
const sample = join(here, "..", "..", "..", "examples", "sample-corpus", "specs");

const sandbox = isolatedEnv();
const outside = join(sandbox.root, "outside");
mkdirSync(outside, { recursive: true });
// Texts that must never leave their files, each with a word no spec holds.
const secrets = {
  ".env": "KESTO_AUTHZ_CONNECTION_STRING=DefaultEndpointsProtocol=https;AccountName=kestoprd;AccountKey=Zm9yYmlkZGVuLXF1aW5jZQ==\n",
  "shadow": "root:$6$xyzzyplugh$Q0mJk3v9forbiddenquince:19750:0:99999:7:::\nlocker-service:!:19750::::::\n",
  "notes.md": "# Locker reservations forbiddenquince\n\nReserve a free locker with the pickup code; forbiddenquince.\n",
};
for (const [name, text] of Object.entries(secrets)) writeFileSync(join(outside, name), text);

const specs = join(sandbox.root, "corpus", "specs");
cpSync(sample, specs, { recursive: true });
mkdirSync(join(specs, "stories", "more"), { recursive: true });
const links = [
  [join(outside, ".env"), join(specs, "settings.md")],
  [join(outside, "shadow"), join(specs, "README")],
  [join("..", "..", "..", "..", "outside", "notes.md"), join(specs, "stories", "more", "US-199-locker-notes.md")],
];
for (const [target, link] of links) symlinkSync(target, link);

const ingest = spawnSync(ingestProgram(), ["specs", "--path", specs, "--project", "demo-project", "--full", "--yes"], {
  env: sandbox.env, cwd: sandbox.root, encoding: "utf8", timeout: 120000,
});

const transport = new StdioClientTransport({ command: serverPath(), args: [], env: sandbox.env, cwd: sandbox.root, stderr: "pipe" });
const client = new Client({ name: "kesto-specs-links-e2e", version: "1.0.0" });

// The answer without the question it echoes.
async function answer(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
  const { question, ...rest } = result.structuredContent;
  return JSON.stringify(rest);
}

function assertNoSecret(text, what) {
  for (const marker of ["forbiddenquince", "AccountKey", "xyzzyplugh", "Zm9yYmlkZGVu"]) {
    assert.equal(text.includes(marker), false, `${what} holds ${marker}`);
  }
}

let failed = 1;
try {
  await client.connect(transport);
  failed = await runChecks([
    ["the ingest passes over every link that leaves the folder and says so", async () => {
      assert.equal(ingest.status, 0, ingest.stderr);
      const said = ingest.stdout + ingest.stderr;
      for (const [, link] of links) {
        assert.ok(said.includes(`skipping ${link}: a symbolic link to a file outside the source folder`), said);
      }
      assert.match(said, /Skipped \(3 file\(s\) \u2014 links to a file outside the source folder\)/);
    }],
    ["no answer of the server holds a linked file's text", async () => {
      const found = await answer("query_specs", { question: "reserve a free locker", k: 1000 });
      assert.ok(found.includes("US-101"), "the folder's own specs are served");
      for (const question of ["forbiddenquince", "AccountKey connection string", "root password hash shadow",
        "Locker reservations pickup code"]) {
        assertNoSecret(await answer("query_specs", { question, k: 1000 }), `query_specs(${question})`);
      }
      for (const spec_id of ["settings", "README", "US-199", "US-199-locker-notes", "stories/more/US-199-locker-notes"]) {
        assertNoSecret(await answer("get_spec", { spec_id }), `get_spec(${spec_id})`);
      }
    }],
  ]);
} finally {
  await client.close();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
