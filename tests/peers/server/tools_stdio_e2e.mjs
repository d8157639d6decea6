// The tools of kesto-server through the official MCP client over stdio, on a fixture project
// ingested with the real kesto-ingest: result keys and values for real queries, the fallback
// of the look-up tools, filters, the graph tools, configuration and the refusals.

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { loadPeer, runChecks } from "../mcp/harness.mjs";
import { buildFixture, ingest } from "./fixture_project.mjs";
import { isolatedEnv, serverPath } from "./kesto_server.mjs";

const { Client } = await loadPeer("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await loadPeer("@modelcontextprotocol/sdk/client/stdio.js");

const sandbox = isolatedEnv();
const corpus = buildFixture(sandbox);
// A stand-in for the built-in user guide.
ingest(sandbox, ["specs", "--path", join(corpus, "specs"), "--project", "kesto-help", "--full", "--yes"]);
sandbox.env.KESTO_SPECS_SOURCE_DIR = join(corpus, "specs");
sandbox.env.KESTO_GHMODELS_TOKEN = "";
const transport = new StdioClientTransport({ command: serverPath(), args: [], env: sandbox.env, cwd: sandbox.root, stderr: "pipe" });
const client = new Client({ name: "kesto-tools-e2e", version: "1.0.0" });

async function ok(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}
async function toolError(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, name);
  return result.content[0].text;
}
const HIT_KEYS = ["doc_id", "chunk_id", "score", "text", "metadata"];

let failed = 1;
try {
  await client.connect(transport);
  failed = await runChecks([
    ["query_specs: keys, shaped hits, lifecycle filter, graph expansion", async () => {
      const r = await ok("query_specs", { question: "reserve a free locker when scanning a parcel", k: 3 });
      assert.deepEqual(Object.keys(r), ["axis", "project", "environment", "lifecycle_filter", "question", "hits"]);
      assert.equal(r.axis, "specs");
      assert.equal(r.project, "demo-project");
      assert.equal(r.environment, "dev");
      assert.equal(r.lifecycle_filter, null);
      assert.ok(r.hits.length > 0 && r.hits.length <= 3);
      for (const hit of r.hits) assert.deepEqual(Object.keys(hit), HIT_KEYS);
      assert.ok(r.hits.some((h) => h.doc_id === "US-101"));
      const filtered = await ok("query_specs", { question: "locker", k: 10, lifecycle: "in-progress" });
      assert.equal(filtered.lifecycle_filter, "in-progress");
      assert.deepEqual([...new Set(filtered.hits.map((h) => h.doc_id))], ["US-102"]);
      assert.match(await toolError("query_specs", { question: "locker", lifecycle: "Done" }), /Done/);
      const expanded = await ok("query_specs", { question: "reserve a locker", k: 5, expand_graph: true });
      const us101 = expanded.hits.find((h) => h.doc_id === "US-101");
      assert.deepEqual(Object.keys(us101), [...HIT_KEYS, "related"]);
      assert.ok(us101.related.length > 0 && us101.related.length <= 8);
      for (const node of us101.related) assert.deepEqual(Object.keys(node), ["id", "type", "label"]);
      assert.ok(us101.related.some((n) => n.id === "EPIC-10" && n.type === "Epic"), JSON.stringify(us101.related));
    }],
    ["get tools: exact match and semantic fallback", async () => {
      const spec = await ok("get_spec", { spec_id: "ADR-003" });
      assert.deepEqual(Object.keys(spec), ["axis", "project", "environment", "match", "matched_id", "hits"]);
      assert.equal(spec.match, "exact");
      assert.equal(spec.matched_id, "ADR-003");
      assert.equal(spec.hits.length, 1);
      assert.equal(spec.hits[0].score, 1);
      assert.match(spec.hits[0].text, /row-level locks|PostgreSQL/);
      const fallback = await ok("get_spec", { spec_id: "US-999 pickup code" });
      assert.equal(fallback.match, "semantic_fallback");
      assert.equal(fallback.matched_id, null);
      assert.ok(fallback.hits.length > 0 && fallback.hits.length <= 10);
      const code = await ok("get_code", { path: "src/pickup.py" });
      assert.equal(code.axis, "code");
      assert.equal(code.match, "exact");
      assert.match(code.hits[0].text, /def open_with_code/);
      const bug = await ok("get_bug", { bug_id: "BUG-214" });
      assert.equal(bug.axis, "bug_memory");
      assert.equal(bug.hits[0].metadata.severity, "high");
      const bugFallback = await ok("get_bug", { bug_id: "BUG-000" });
      assert.equal(bugFallback.match, "semantic_fallback");
      assert.ok(bugFallback.hits.length <= 3);
      const item = await ok("get_devops_item", { work_item_id: "WI-91" });
      assert.equal(item.axis, "devops");
      assert.equal(item.matched_id, "WI-91");
    }],
    ["query_code, query_bugs and query_devops with their filters", async () => {
      const code = await ok("query_code", { question: "pickup code", k: 5, language: "python" });
      assert.deepEqual(Object.keys(code), ["axis", "project", "environment", "language_filter", "question", "hits"]);
      assert.equal(code.language_filter, "python");
      assert.ok(code.hits.length > 0);
      for (const hit of code.hits) assert.equal(hit.metadata.language, "python");
      const bugs = await ok("query_bugs", { symptom: "two couriers got the same locker" });
      assert.deepEqual(Object.keys(bugs), ["axis", "project", "environment", "question", "hits"]);
      assert.equal(bugs.axis, "bug_memory");
      assert.ok(bugs.hits.length > 0);
      const devops = await ok("query_devops", { question: "station", k: 10, state: "Active", work_item_type: "bug" });
      assert.deepEqual(Object.keys(devops),
        ["axis", "project", "environment", "state_filter", "work_item_type_filter", "question", "hits"]);
      assert.deepEqual([...new Set(devops.hits.map((h) => h.doc_id))], ["WI-95"]);
    }],
    ["list_devops and recent_devops", async () => {
      const all = await ok("list_devops");
      assert.deepEqual(Object.keys(all), ["axis", "project", "environment", "filters", "count", "items"]);
      assert.equal(all.count, 3);
      assert.deepEqual(Object.keys(all.items[0]), ["id", "title", "work_item_type", "state", "parent_id",
        "parent_title", "assigned_to", "changed_date", "area_path", "devops_url"]);
      const children = await ok("list_devops", { parent_id: "WI-88" });
      assert.deepEqual(children.items.map((i) => i.id).sort(), ["WI-91", "WI-95"]);
      const one = await ok("list_devops", { limit: 0 });
      assert.equal(one.count, 1);
      const recent = await ok("recent_devops", { hours: 24 });
      assert.deepEqual(Object.keys(recent), ["axis", "project", "environment", "since", "hours", "count", "items"]);
      assert.match(recent.since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.deepEqual(recent.items.map((i) => i.id), ["WI-91", "WI-88"]);
    }],
    ["graph tools on the fed graph", async () => {
      const n = await ok("graph_neighbors", { node_id: "WI-88", direction: "out" });
      assert.deepEqual(Object.keys(n), ["axis", "project", "environment", "seed", "edge_type_filter", "direction", "depth", "count", "neighbors"]);
      assert.ok(n.neighbors.some((x) => x.id === "WI-91"), JSON.stringify(n));
      assert.deepEqual(Object.keys(n.neighbors[0]), ["id", "type", "label", "attrs"]);
      assert.equal(await toolError("graph_neighbors", { node_id: "WI-88", direction: "up" }),
        "direction must be one of out/in/both, got up");
      const p = await ok("graph_path", { from_id: "BUG-214", to_id: "US-101" });
      assert.equal(p.found, true);
      assert.ok(p.length >= 1);
      assert.deepEqual(Object.keys(p.edges[0]), ["from", "to", "type", "attrs"]);
      const none = await ok("graph_path", { from_id: "BUG-214", to_id: "NOPE-1" });
      assert.deepEqual([none.found, none.edges], [false, []]);
      const sub = await ok("graph_subgraph", { node_id: "WI-88", depth: 1 });
      assert.equal(sub.nodes_count, sub.nodes.length);
      assert.ok(sub.edges_count >= 1);
      const node = await ok("get_graph_node", { node_id: "WI-88" });
      assert.equal(node.found, true);
      assert.equal(node.node.id, "WI-88");
      assert.ok(Object.keys(node.edges_by_type).includes("parent_of"));
      assert.deepEqual(await ok("get_graph_node", { node_id: "NOPE-1" }),
        { axis: "graph", project: "demo-project", id: "NOPE-1", found: false });
      const stats = await ok("graph_stats");
      assert.equal(stats.read_only, true);
      assert.ok(stats.total_nodes > 0);
      assert.deepEqual(stats.non_canonical_types, []);
    }],
    ["kesto_info, kesto_docs and answer", async () => {
      const info = await ok("kesto_info");
      assert.deepEqual(Object.keys(info), ["about", "routing_guide", "project", "project_id", "environment",
        "effective_prefix", "store", "pipeline", "embed_model", "collections", "sources", "chunking", "top_k",
        "ghmodels", "family_aliases", "graph"]);
      assert.equal(info.effective_prefix, `${info.project_id}_dev`);
      assert.equal(info.graph.enabled, true);
      assert.equal(info.ghmodels.token_present, false);
      const docs = await ok("kesto_docs", { question: "how do I ingest?" });
      assert.deepEqual(Object.keys(docs), ["source", "question", "hits"]);
      assert.equal(docs.source, "kesto-help (built-in user guide)");
      assert.ok(docs.hits.length > 0 && docs.hits.length <= 5);
      const refused = await ok("answer", { question: "why row locks?", axis: "bug" });
      assert.deepEqual(refused, { error: "unknown axis bug; use specs|bugs|devops|code" });
      const noLlm = await ok("answer", { question: "why row locks?" });
      assert.equal(Object.keys(noLlm)[0], "error");
      assert.match(noLlm.error, /^answer requires an LLM provider/);
      assert.equal(noLlm.axis, "specs");
    }],
    ["runtime configuration: listing, refusals, an accepted change", async () => {
      const listing = await ok("list_runtime_config");
      assert.deepEqual(Object.keys(listing), ["editable_now", "editable_with_restart", "readonly", "hidden"]);
      assert.equal(listing.readonly.KESTO_PROJECT, "demo-project");
      assert.ok(!JSON.stringify(listing).includes("KESTO_GHMODELS_TOKEN\":"));
      const cases = [
        ["KESTO_GHMODELS_TOKEN", "x", false, "Key KESTO_GHMODELS_TOKEN is a token. Tokens must be exported in the shell environment, not set via MCP."],
        ["KESTO_AUTH_MODE", "none", false, "Key KESTO_AUTH_MODE is read-only via MCP (scope/security-sensitive)."],
        ["KESTO_CHUNK_SIZE", "256", false, "Key KESTO_CHUNK_SIZE is structural and requires `confirm_structural=True` (the change will only take effect after restarting kesto-server)."],
      ];
      for (const [key, value, confirm, error] of cases) {
        const r = await ok("set_runtime_config", { key, value, confirm_structural: confirm });
        assert.deepEqual(Object.keys(r), ["error", "key", "category", "value"]);
        assert.equal(r.error, error);
        assert.equal(r.value, key === "KESTO_GHMODELS_TOKEN" ? "<hidden>" : value);
      }
      for (const value of ["abc", "5\nKESTO_AUTH_MODE=none"]) {
        const r = await ok("set_runtime_config", { key: "KESTO_TOP_K", value });
        assert.equal(Object.keys(r)[0], "error", JSON.stringify(r));
      }
      const unknown = await ok("set_runtime_config", { key: "KESTO_NOPE", value: "1" });
      assert.equal(Object.keys(unknown)[0], "error");
      const accepted = await ok("set_runtime_config", { key: "KESTO_WRAP_UNTRUSTED", value: "1" });
      assert.deepEqual(Object.keys(accepted), ["key", "old_value", "new_value", "category", "takes_effect", "env_file"]);
      assert.equal(accepted.takes_effect, "immediately");
      assert.equal(accepted.env_file, join(sandbox.env.KESTO_HOME, ".env"));
      const written = readFileSync(accepted.env_file, "utf8");
      assert.match(written, /^KESTO_WRAP_UNTRUSTED=1$/m);
      assert.doesNotMatch(written, /KESTO_AUTH_MODE/);
      const wrapped = await ok("query_bugs", { symptom: "same locker" });
      for (const hit of wrapped.hits) {
        assert.ok(hit.text.startsWith("<<<UNTRUSTED_CONTENT>>>\n") && hit.text.endsWith("\n<<<END_UNTRUSTED_CONTENT>>>"));
      }
      const structural = await ok("set_runtime_config", { key: "KESTO_CHUNK_SIZE", value: "256", confirm_structural: true });
      assert.equal(structural.takes_effect, "on_restart");
      await ok("set_runtime_config", { key: "KESTO_WRAP_UNTRUSTED", value: "0" });
    }],
    ["projects without a grant", async () => {
      assert.deepEqual(await ok("list_projects"), {
        projects: [{ project: "demo-project", access: "write" }], active_project: "demo-project",
        note: "authz disabled \u2014 single project",
      });
      assert.deepEqual(await ok("use_project", { project: "other" }),
        { error: "authz disabled; this server serves only demo-project" });
      assert.deepEqual(await ok("use_project", { project: "demo-project" }), { active_project: "demo-project", access: "write" });
      const current = await ok("default_project");
      assert.equal(current.default_project, "demo-project");
      assert.equal(current.source, "KESTO_PROJECT (env var / .env)");
      const bad = await ok("default_project", { project: "Bad Slug" });
      assert.deepEqual(Object.keys(bad), ["error", "project"]);
    }],
    ["ingest_document: refusals and an ingested note", async () => {
      assert.deepEqual(await ok("ingest_document", { text: "x", axis: "wiki" }),
        { error: "unknown axis 'wiki'; use specs|bugs|devops|code" });
      assert.deepEqual(await ok("ingest_document", { text: "  \n" }), { error: "empty text \u2014 nothing to ingest" });
      assert.deepEqual(await ok("ingest_document", { text: "x", doc_id: "a b" }),
        { error: "invalid doc_id 'a b': must match [A-Za-z0-9._/'-]{1,256}" });
      const big = await ok("ingest_document", { text: "a".repeat(8001), axis: "code" });
      assert.deepEqual([big.chars, big.limit], [8001, 8000]);
      assert.match(big.error, /link_code\/sync_source/);
      const done = await ok("ingest_document", { text: "Lockers are cleaned every Monday.", title: "Cleaning", metadata: { source: "notes" } });
      assert.deepEqual(Object.keys(done), ["ingested", "axis", "active_project", "snapshot"]);
      assert.match(done.ingested, /^doc-[0-9a-f]{12}$/);
      const back = await ok("get_spec", { spec_id: done.ingested });
      assert.equal(back.match, "exact");
      assert.deepEqual([back.hits[0].metadata.title, back.hits[0].metadata.source], ["Cleaning", "notes"]);
    }],
    ["ingest_path: refusals and a child ingest with its tail", async () => {
      assert.deepEqual(await ok("ingest_path", { path: corpus, axis: "devops" }),
        { error: "unknown axis 'devops'; use specs|bugs" });
      const missing = join(corpus, "nothing");
      assert.deepEqual(await ok("ingest_path", { path: missing }), { error: `not a directory: ${missing}` });
      const outside = await ok("ingest_path", { path: join(corpus, "bugs") });
      assert.deepEqual(Object.keys(outside), ["error", "allowed_roots", "hint"]);
      assert.equal(outside.error, `${join(corpus, "bugs")} is outside the folders ingest_path may read.`);
      assert.equal(outside.allowed_roots[1], join(corpus, "specs"));
      writeFileSync(join(corpus, "specs", "stories", "US-103-notify.md"),
        "---\nid: US-103\ntitle: Notify the recipient\nlifecycle: proposed\n---\n## User Story\nAs a recipient I get an SMS when my parcel arrives.\n");
      const run = await ok("ingest_path", { path: join(corpus, "specs") });
      assert.deepEqual(Object.keys(run), ["ok", "exit_code", "axis", "path", "active_project", "log_tail"]);
      assert.equal(run.exit_code, 0, run.log_tail);
      assert.equal(run.ok, true);
      assert.ok(run.log_tail.length > 0 && run.log_tail.length <= 1500);
      assert.ok(run.log_tail.split("\n").length <= 12);
      const fresh = await ok("get_spec", { spec_id: "US-103" });
      assert.equal(fresh.match, "exact");
    }],
    ["sources, write-back and flush", async () => {
      const linked = await ok("link_code", { project: "demo-project", path: join(corpus, "code") });
      assert.deepEqual(linked, { linked: "demo-project::code", interval: 3600, location: "local",
        next: "sync_source('demo-project','code') for the first ingest" });
      assert.deepEqual(await ok("link_code", { project: "demo-project", path: "/" }),
        { error: "path traversal denied: root paths are not allowed" });
      assert.deepEqual(await ok("link_source", { project: "demo-project", kind: "code", config: { path: "~" } }),
        { error: "path traversal denied: root paths are not allowed" });
      assert.deepEqual(await ok("link_source", { project: "demo-project", kind: "wiki", config: {} }),
        { error: "unknown source kind wiki; known: code, devops" });
      const devops = await ok("link_devops", { project: "demo-project", root_id: 88 });
      assert.equal(devops.pat_env, "AZURE_DEVOPS_PAT_DEMO_PROJECT");
      assert.equal(devops.pat_present, false);
      const listed = await ok("list_sources");
      assert.deepEqual(listed.sources.map((s) => s.kind), ["code", "devops"]);
      assert.deepEqual(await ok("sync_source", { project: "demo-project", kind: "devops" }),
        { error: "credential env AZURE_DEVOPS_PAT_DEMO_PROJECT not set \u2014 provision it first", pat_env: "AZURE_DEVOPS_PAT_DEMO_PROJECT" });
      assert.deepEqual(await ok("sync_source", { project: "nobody", kind: "code" }), { error: "no binding nobody::code; link it first" });
      assert.deepEqual(await ok("unlink_source", { project: "demo-project", kind: "devops" }), { unlinked: "demo-project::devops" });
      assert.deepEqual(await ok("unlink_source", { project: "demo-project", kind: "devops" }), { error: "no such binding" });
      const staged = await ok("propose_memory", { axis: "bug_memory", doc_id: "LESSON-1", title: "Lock rows", body: "Always lock." });
      assert.equal(staged.status, "staged");
      assert.ok(readFileSync(staged.pending_path, "utf8").includes("Always lock."));
      assert.deepEqual(await ok("propose_memory", { axis: "bugs", doc_id: "L", title: "t", body: "b" }),
        { error: "axis must be one of ('specs', 'bug_memory', 'devops')", axis: "bugs" });
      assert.deepEqual(await ok("flush_axis", { axis: "wiki" }), { error: "unknown axis wiki; use specs|bugs|devops|code" });
      const flushed = await ok("flush_axis", { axis: "devops" });
      assert.deepEqual(Object.keys(flushed), ["flushed", "snapshot", "project", "environment"]);
      assert.equal((await ok("list_devops")).count, 0);
    }],
  ]);
} finally {
  await client.close();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
