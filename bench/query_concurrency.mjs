// Throughput and latency of query_specs over Streamable HTTP as the number of clients grows: a
// generated corpus of spec stories ingested with kesto-ingest (the bundled local models, so
// nothing is fetched), one kesto-server on 127.0.0.1, and 1 then 16 clients of the official MCP
// SDK, each with its own session, calling query_specs back to back for a fixed time. The clients
// are spread over worker threads, so the client side is never what limits the throughput.
// Usage: node query_concurrency.mjs <bin dir> <work dir> [stories] [seconds per run]
// Prints requests per second and p50/p99 per client count, the 16-client throughput against
// the single client's and the p50 ratio, and writes <work dir>/query_concurrency.json.

import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { availableParallelism } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

import { ingestStories, pick } from "./story_corpus.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const sdk = join(root, "tests", "peers", "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm", "client");
const { Client } = await import(join(sdk, "index.js"));
const { StreamableHTTPClientTransport } = await import(join(sdk, "streamableHttp.js"));


// A worker: its share of the clients, connected and warmed up, then calling until the time
// the main thread names; it answers with every call's latency.
if (!isMainThread) {
  const { base, first, count, total } = workerData;
  const clients = [];
  for (let c = 0; c < count; ++c) {
    const client = new Client({ name: `kesto-concurrency-${first + c}`, version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`)));
    await client.callTool({ name: "query_specs", arguments: { question: "warm up" } });
    clients.push(client);
  }
  parentPort.postMessage({ ready: true });
  const stopAt = await new Promise((resolve) => parentPort.once("message", (m) => resolve(m.stopAt)));
  const times = [];
  await Promise.all(clients.map(async (client, c) => {
    for (let i = 0; Date.now() < stopAt; ++i) {
      const n = i * total + first + c;
      const question = `${pick(n, 8)} ${pick(n, 9)} ${pick(n, 10)} ${n}`;
      const start = process.hrtime.bigint();
      const result = await client.callTool({ name: "query_specs", arguments: { question, k: 5 } });
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
      if (result.isError) throw new Error(result.content[0].text);
    }
  }));
  for (const client of clients) await client.close();
  parentPort.postMessage({ times });
  process.exit(0);
}

const [bin, work, storiesArg, secondsArg] = process.argv.slice(2);
if (!bin || !work) {
  console.error("usage: query_concurrency.mjs <bin dir> <work dir> [stories] [seconds per run]");
  process.exit(2);
}
const STORIES = Number(storiesArg ?? 10000);
const SECONDS = Number(secondsArg ?? 5);
const CLIENT_COUNTS = [1, 16];
const WORKERS = 4;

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

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function measure(clientCount) {
  const workers = [];
  const shares = Math.min(WORKERS, clientCount);
  for (let w = 0, first = 0; w < shares; ++w) {
    const count = Math.floor(clientCount / shares) + (w < clientCount % shares ? 1 : 0);
    const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { base, first, count, total: clientCount } });
    const ready = new Promise((resolve, reject) => {
      worker.once("message", resolve);
      worker.once("error", reject);
    });
    workers.push({ worker, ready });
    first += count;
  }
  for (const w of workers) await w.ready;
  const stopAt = Date.now() + SECONDS * 1000;
  const t0 = process.hrtime.bigint();
  const results = workers.map(({ worker }) => new Promise((resolve, reject) => {
    worker.once("message", (m) => resolve(m.times));
    worker.once("error", reject);
  }));
  for (const { worker } of workers) worker.postMessage({ stopAt });
  const times = (await Promise.all(results)).flat();
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  times.sort((a, b) => a - b);
  return {
    clients: clientCount, calls: times.length, requests_per_second: times.length / elapsed,
    p50_ms: percentile(times, 50), p99_ms: percentile(times, 99),
  };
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
