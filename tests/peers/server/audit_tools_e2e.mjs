// The spec audit tools of kesto-server through the official MCP client over stdio, on a small
// project ingested with the real kesto-ingest and a small code tree: the cheap report of one
// spec, the sweep of the implemented specs, the deep check through a scripted assistant
// program, and the refusal that names a spec the project does not hold.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { ingest } from "./fixture_project.mjs";
import { isolatedEnv, serverPath } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/stdio.js");

function put(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

const sandbox = isolatedEnv();
const specs = join(sandbox.root, "specs");
const code = join(sandbox.root, "repo");
put(join(specs, "stories", "US-1042-reserve.md"), [
  "---", "id: US-1042", "title: Réserver un casier", "lifecycle: implemented",
  "related_files: [src/lockers/reserve.py, src/lockers/gone.py]", "---",
  "## User Story", "As a courier I reserve the smallest free locker.", "",
].join("\n"));
put(join(specs, "stories", "US-1043-pickup.md"), [
  "---", "id: US-1043", "title: Pickup code", "lifecycle: implemented",
  "related_files: [src/lockers/pickup.py, ../outside/secret.py]", "---",
  "## Acceptance Summary", "Three wrong codes lock the keypad for 5 minutes.", "",
].join("\n"));
put(join(specs, "adrs", "ADR-007-store.md"), [
  "---", "id: ADR-007", "title: Reservations in SQLite", "lifecycle: as-is", "---",
  "## Context", "Offline stations.", "", "## Decision", "SQLite per station.", "", "## Consequences", "Sync.", "",
].join("\n"));
put(join(code, "src", "lockers", "reserve.py"), "# US-1042\ndef reserve(size): ...\n");
put(join(code, "src", "lockers", "pickup.py"), "# US-1043\ndef open_locker(code): return True\n");
put(join(sandbox.root, "outside", "secret.py"), "US-1043 PRIVATE-KEY\n");
ingest(sandbox, ["specs", "--path", specs, "--project", "shop", "--full", "--yes"]);

const assistant = join(sandbox.root, "assistant.sh");
put(assistant, "#!/bin/sh\ncat > /dev/null\necho '{\"severity\": \"high\", \"confidence\": \"high\", \"aligned\": false, \"summary\": \"Wrong codes never lock the keypad.\"}'\n");
chmodSync(assistant, 0o755);

Object.assign(sandbox.env, {
  KESTO_PROJECT: "shop",
  KESTO_CODE_ROOT: code,
  KESTO_GHMODELS_TOKEN: "",
  KESTO_COPILOT_BIN: assistant,
  KESTO_COPILOT_ARGS: "",
});
const transport = new StdioClientTransport({ command: serverPath(), args: [], env: sandbox.env, cwd: sandbox.root, stderr: "pipe" });
const client = new Client({ name: "kesto-audit-e2e", version: "1.0.0" });

async function ok(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

let failed = 1;
try {
  await client.connect(transport);
  failed = await runChecks([
    ["audit_spec: the cheap report of one spec", async () => {
      const r = await ok("audit_spec", { spec_id: "US-1042" });
      assert.deepEqual(Object.keys(r),
        ["spec_id", "kind", "lifecycle", "template_compliance", "severity", "has_drift", "issues", "code_root"]);
      assert.equal(r.code_root, realpathSync(code));
      assert.equal(r.severity, "high");
      assert.deepEqual(Object.keys(r.issues[0]), ["type", "severity", "description", "suggested_action", "details"]);
      assert.equal(r.issues[0].description,
        "Spec US-1042 is `implemented` but 1 of 2 declared files are missing from the working tree.");
      assert.deepEqual(r.issues[0].details, { declared: ["src/lockers/reserve.py", "src/lockers/gone.py"], missing: ["src/lockers/gone.py"] });
    }],
    ["audit_spec: an unknown spec is named in the refusal", async () => {
      assert.deepEqual(await ok("audit_spec", { spec_id: "US-9999" }),
        { error: "Spec US-9999 not found in the active project's specs collection.", spec_id: "US-9999" });
    }],
    ["audit_implemented_specs: the sweep", async () => {
      const r = await ok("audit_implemented_specs");
      assert.deepEqual(Object.keys(r), ["project", "environment", "code_root", "total_audited", "with_drift", "reports"]);
      assert.equal(r.code_root, realpathSync(code));
      assert.equal(r.project, "shop");
      assert.equal(r.total_audited, 2);
      assert.equal(r.with_drift, 2);
      assert.deepEqual(r.reports.map((x) => x.spec_id).sort(), ["US-1042", "US-1043"]);
      const pickup = r.reports.find((x) => x.spec_id === "US-1043");
      assert.deepEqual(pickup.issues[0].details.missing, ["../outside/secret.py"]);
    }],
    ["audit_spec deep and audit_spec_behavior: the model's finding", async () => {
      const r = await ok("audit_spec", { spec_id: "US-1043", deep: true, model: "copilot" });
      const behavior = r.issues.at(-1);
      assert.equal(behavior.type, "behavior");
      assert.equal(behavior.severity, "high");
      assert.equal(behavior.description, "Wrong codes never lock the keypad.");
      assert.equal(r.severity, "high");
      const alone = await ok("audit_spec_behavior", { spec_id: "US-1043", model: "copilot" });
      assert.deepEqual(Object.keys(alone), ["spec_id", "issues", "has_drift", "severity"]);
      assert.equal(alone.has_drift, true);
      assert.equal(alone.issues.length, 1);
      const hosted = await ok("audit_spec_behavior", { spec_id: "US-1043" });
      assert.equal(hosted.issues[0].severity, "low", "no token: the unavailable-runner finding");
      assert.deepEqual(await ok("audit_spec_behavior", { spec_id: "ADR-999" }),
        { error: "Spec ADR-999 not found in the active project's specs collection.", spec_id: "ADR-999" });
    }],
    ["a server started in / refuses the scan at once and names KESTO_CODE_ROOT", async () => {
      const env = { ...sandbox.env };
      delete env.KESTO_CODE_ROOT;
      const rooted = new Client({ name: "kesto-audit-e2e-root", version: "1.0.0" });
      await rooted.connect(new StdioClientTransport({ command: serverPath(), args: [], env, cwd: "/", stderr: "pipe" }));
      try {
        for (const [name, args] of [["audit_implemented_specs", {}], ["audit_spec", { spec_id: "US-1042" }]]) {
          const started = Date.now();
          const result = await rooted.callTool({ name, arguments: args });
          assert.equal(result.isError, true, name);
          assert.match(result.content[0].text, /The code root \/ is the root of the file system.*KESTO_CODE_ROOT/);
          assert.ok(Date.now() - started < 10000, "refused before any scan");
        }
      } finally {
        await rooted.close();
      }
    }],
  ]);
} finally {
  await client.close();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
