// Latency of query_specs through the official MCP client over stdio, on a generated corpus of
// spec stories ingested with kesto-ingest, with the reranker off and on (the bundled local
// models, so nothing is fetched). Usage: node query_latency.mjs <bin dir> <work dir> [stories]
// Prints p50 and p99 per configuration and writes <work dir>/query_latency.json.

import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { ingestStories } from "./story_corpus.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const sdk = join(root, "tests", "peers", "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm", "client");
const { Client } = await import(join(sdk, "index.js"));
const { StdioClientTransport } = await import(join(sdk, "stdio.js"));

const [bin, work, storiesArg] = process.argv.slice(2);
const STORIES = Number(storiesArg ?? 10000);
const CALLS = 300;

const { env, chunks } = ingestStories(bin, work, STORIES);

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
