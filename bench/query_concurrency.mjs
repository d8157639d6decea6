// Throughput and latency of query_specs over Streamable HTTP as the number of clients grows: a
// generated corpus of spec stories ingested with kesto-ingest (the bundled local models, so
// nothing is fetched), one kesto-server on 127.0.0.1, and 1 then 16 clients, one process per
// client with its own session (query_load.mjs), calling query_specs back to back for a fixed time.
// Usage: node query_concurrency.mjs <bin dir> <work dir> [stories] [seconds per run]
// Prints requests per second and p50/p99 per client count, the 16-client throughput against
// the single client's and the p50 ratio, and writes <work dir>/query_concurrency.json.

import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { availableParallelism } from "node:os";
import { join } from "node:path";

import { runQueryLoad } from "./query_load.mjs";
import { ingestStories } from "./story_corpus.mjs";

const [bin, work, storiesArg, secondsArg] = process.argv.slice(2);
if (!bin || !work) {
  console.error("usage: query_concurrency.mjs <bin dir> <work dir> [stories] [seconds per run]");
  process.exit(2);
}
const STORIES = Number(storiesArg ?? 10000);
const SECONDS = Number(secondsArg ?? 5);
const CLIENT_COUNTS = [1, 16];

const { env, chunks } = ingestStories(bin, work, STORIES, { KESTO_HTTP_MAX_CONNECTIONS_PER_ADDRESS: "0" });

const freePort = () => new Promise((resolve, reject) => {
  const probe = createServer();
  probe.once("error", reject);
  probe.listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
const port = await freePort();
const server = spawn(join(bin, "kesto-server"), ["--http", "--host", "127.0.0.1", "--port", String(port)],
  { env, cwd: work, stdio: ["ignore", "ignore", "ignore"] });
const base = `http://127.0.0.1:${port}`;

async function waitForHealth() {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    try {
      if ((await fetch(`${base}/health`)).ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("kesto-server did not answer /health within 60 s");
}

async function measure(clientCount) {
  return { clients: clientCount, ...(await runQueryLoad({ bases: [base], clients: clientCount, seconds: SECONDS })) };
}

try {
  await waitForHealth();
  const runs = [];
  for (const n of CLIENT_COUNTS) runs.push(await measure(n));
  for (const r of runs) {
    console.log(`query_specs, ${String(r.clients).padStart(2)} client(s): ${r.requests_per_second.toFixed(1)} requests/s, ` +
      `p50 ${r.p50_ms.toFixed(2)} ms, p99 ${r.p99_ms.toFixed(2)} ms (${r.calls} calls)`);
  }
  const [one, many] = [runs[0], runs[runs.length - 1]];
  const scaling = many.requests_per_second / one.requests_per_second;
  const p50Ratio = many.p50_ms / one.p50_ms;
  console.log(`${many.clients} clients against 1: throughput x${scaling.toFixed(2)}, p50 x${p50Ratio.toFixed(2)} ` +
    `(${availableParallelism()} cores here)`);
  writeFileSync(join(work, "query_concurrency.json"),
    JSON.stringify({ stories: STORIES, chunks, cores: availableParallelism(), runs, scaling, p50_ratio: p50Ratio }, null, 2));
} finally {
  server.kill("SIGTERM");
}
