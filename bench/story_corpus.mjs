// The corpus the query benchmarks share: generated spec stories from a fixed vocabulary,
// ingested with the real kesto-ingest in a fresh work folder and the bundled local models, so
// nothing is fetched.

import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const models = join(root, "tests", "fixtures", "models");
const words = ("locker parcel courier station reservation pickup code door size sms recipient controller offline " +
  "database lock queue retry payment refund label scan route depot shelf battery sensor alarm display").split(" ");

// The `n`-th word of text number `i`: the same on every run.
export const pick = (i, n) => words[(i * 7 + n * 13) % words.length];

// Empties `work`, writes `stories` stories under it and ingests them with the programs of
// `bin`; the environment (`extraEnv` on top) serves the same store afterwards. Ends the process
// when the ingestion fails.
export function ingestStories(bin, work, stories, extraEnv = {}) {
  rmSync(work, { recursive: true, force: true });
  const specs = join(work, "corpus", "specs", "stories");
  mkdirSync(specs, { recursive: true });
  for (let i = 0; i < stories; ++i) {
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
    ...extraEnv,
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
  console.log(`ingested ${stories} stories (${chunks} chunks) in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return { env, chunks };
}
