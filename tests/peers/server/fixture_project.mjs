// A fixture project for the tool end-to-end tests: the sample corpus copied into a sandbox,
// with DevOps work items of our own (types, states, parents and change dates to filter on),
// ingested with the real kesto-ingest into the sandbox's store.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const sample = join(here, "..", "..", "..", "examples", "sample-corpus");

function isoHoursAgo(hours) {
  return new Date(Date.now() - hours * 3600 * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
}

function workItem(id, fields, body) {
  const lines = ["---", `id: ${id}`];
  for (const [key, value] of Object.entries(fields)) lines.push(`${key}: "${value}"`);
  lines.push("---", body, "");
  return lines.join("\n");
}

export function ingestProgram() {
  return join(process.env.KESTO_BIN_DIR, "kesto-ingest");
}

// Runs kesto-ingest with the sandbox's environment; asserts exit code 0.
export function ingest(sandbox, args) {
  const run = spawnSync(ingestProgram(), args, { env: sandbox.env, cwd: sandbox.root, encoding: "utf8", timeout: 120000 });
  assert.equal(run.status, 0, `kesto-ingest ${args.join(" ")}: ${run.stderr}`);
  return run;
}

// Copies the corpus into <root>/corpus and ingests its four axes into `project`.
export function buildFixture(sandbox, project = "demo-project") {
  const corpus = join(sandbox.root, "corpus");
  for (const axis of ["specs", "bugs", "code"]) cpSync(join(sample, axis), join(corpus, axis), { recursive: true });
  const devops = join(corpus, "devops");
  mkdirSync(devops, { recursive: true });
  writeFileSync(join(devops, "WI-88.md"), workItem("WI-88", {
    title: "Offline mode for station controllers", work_item_type: "feature", state: "Active",
    changed_date: isoHoursAgo(2), assigned_to: "mira",
  }, "The controller keeps accepting drop-offs while the reservation database is unreachable."));
  writeFileSync(join(devops, "WI-91.md"), workItem("WI-91", {
    title: "Show the nearest station with a free locker", work_item_type: "product-backlog-item", state: "New",
    parent_id: "WI-88", parent_title: "Offline mode for station controllers", changed_date: isoHoursAgo(1),
  }, "When no locker fits, list the three nearest stations with a free locker of that size."));
  writeFileSync(join(devops, "WI-95.md"), workItem("WI-95", {
    title: "Pickup code SMS arrives late", work_item_type: "bug", state: "Active",
    parent_id: "WI-88", changed_date: isoHoursAgo(24 * 30),
  }, "Recipients wait minutes for the six-digit pickup code at busy stations."));
  for (const axis of ["specs", "bugs", "devops"]) {
    ingest(sandbox, [axis, "--path", join(corpus, axis), "--project", project, "--full", "--yes"]);
  }
  ingest(sandbox, ["code", "--path", join(corpus, "code"), "--project", project, "--full"]);
  return corpus;
}
