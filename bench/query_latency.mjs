// Latency of query_specs through the official MCP client over stdio, on a generated corpus of
// spec stories ingested with kesto-ingest, with the reranker off and on (the bundled local
// models, so nothing is fetched). Usage: node query_latency.mjs <bin dir> <work dir> [stories]
// Prints p50 and p99 per configuration and writes <work dir>/query_latency.json.

import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const sdk = join(root, "tests", "peers", "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm", "client");
const { Client } = await import(join(sdk, "index.js"));
const { StdioClientTransport } = await import(join(sdk, "stdio.js"));

const [bin, work, storiesArg] = process.argv.slice(2);
const STORIES = Number(storiesArg ?? 10000);
const CALLS = 300;
const models = join(root, "tests", "fixtures", "models");
const words = ("locker parcel courier station reservation pickup code door size sms recipient controller offline " +
  "database lock queue retry payment refund label scan route depot shelf battery sensor alarm display").split(" ");
const pick = (i, n) => words[(i * 7 + n * 13) % words.length];

rmSync(work, { recursive: true, force: true });
const specs = join(work, "corpus", "specs", "stories");
mkdirSync(specs, { recursive: true });
for (let i = 0; i < STORIES; ++i) {
  const id = `US-${10000 + i}`;
  writeFileSync(join(specs, `${id}.md`), `---\nid: ${id}\ntitle: ${pick(i, 1)} ${pick(i, 2)} ${i}\nlifecycle: implemented\n---\n` +
    `## User Story\nAs a ${pick(i, 3)} I want the ${pick(i, 4)} ${pick(i, 5)} to handle ${pick(i, 6)} number ${i}.\n`);
}
const env = {
  ...process.env,
  HOME: work,
  KESTO_HOME: join(work, "home"),
  KESTO_EMBED_MODEL: join(models, "tiny-bert"),
  KESTO_CODE_EMBED_MODEL: join(models, "tiny-bert"),
  KESTO_RERANK_MODEL: join(models, "tiny-reranker"),
  KESTO_RERANK_ENABLED: "0",
  KESTO_GRAPH_ENABLED: "0",
  KESTO_QUERY_CACHE_TTL: "0",
};
const started = Date.now();
const ingest = spawnSync(join(bin, "kesto-ingest"), ["specs", "--path", join(work, "corpus", "specs"), "--full", "--yes"],
  { env, cwd: work, encoding: "utf8" });
if (ingest.status !== 0) {
  console.error(ingest.stderr);
  process.exit(1);
}
const summary = ingest.stderr.match(/ingest: \d+ doc\(s\), (\d+) chunk\(s\)/);
const chunks = summary ? Number(summary[1]) : 0;
console.log(`ingested ${STORIES} stories (${chunks} chunks) in ${((Date.now() - started) / 1000).toFixed(1)} s`);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function measure(rerank) {
  const transport = new StdioClientTransport({
    command: join(bin, "kesto-server"), args: [], env: { ...env, KESTO_RERANK_ENABLED: rerank ? "1" : "0" }, cwd: work,
    stderr: "ignore",
  });
  const client = new Client({ name: "kesto-latency", version: "1.0.0" });
  await client.connect(transport);
  try {
    await client.callTool({ name: "query_specs", arguments: { question: "warm up" } });
    const times = [];
    for (let i = 0; i < CALLS; ++i) {
      const question = `${pick(i, 8)} ${pick(i, 9)} ${pick(i, 10)} ${i}`;
      const t0 = process.hrtime.bigint();
      const result = await client.callTool({ name: "query_specs", arguments: { question, k: 5 } });
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (result.isError) throw new Error(result.content[0].text);
    }
    times.sort((a, b) => a - b);
    return { rerank, calls: CALLS, p50_ms: percentile(times, 50), p99_ms: percentile(times, 99) };
  } finally {
    await client.close();
  }
}

const results = { stories: STORIES, chunks, runs: [await measure(false), await measure(true)] };
for (const r of results.runs) {
  console.log(`query_specs reranker ${r.rerank ? "on " : "off"}: p50 ${r.p50_ms.toFixed(1)} ms, p99 ${r.p99_ms.toFixed(1)} ms (${r.calls} calls)`);
}
writeFileSync(join(work, "query_latency.json"), JSON.stringify(results, null, 2));
