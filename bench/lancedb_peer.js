#!/usr/bin/env node
// The LanceDB peer of store_peer_bench: the same corpus (peer_corpus.hpp, computed here bit for
// bit), the same operations in the same order, timed the same way. With store_peer_bench's JSON
// result given, prints each of our times against LanceDB's (ours / LanceDB: below 1 is faster).
//
// Usage: node bench/lancedb_peer.js <result.json> [store_peer_bench.json]
// Sizes: KESTO_PEER_ROWS as for store_peer_bench (default 100000). LanceDB comes from the test
// peers' node_modules, or from the folder KESTO_PEERS_DIR names (its package.json beside it).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { createRequire } = require('module');

const peersDir = process.env.KESTO_PEERS_DIR || path.join(__dirname, '..', 'tests', 'peers');
const peers = createRequire(path.join(peersDir, 'package.json'));
const lancedb = peers('@lancedb/lancedb');
const arrow = peers('apache-arrow');

const DIM = 384;
const VOCABULARY = 20000;
const WORDS_PER_TEXT = 40;
const BATCH = 10000;
const TOP_K = 10;
const REPEATS = 15;

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1) >>> 0;
    t = ((t + Math.imul(t ^ (t >>> 7), t | 61)) >>> 0) ^ t;
    return (t ^ (t >>> 14)) >>> 0;
  };
}

function corpus(rows) {
  const words = mulberry32(3);
  const seen = new Set();
  const vocabulary = [];
  while (vocabulary.length < VOCABULARY) {
    const length = 3 + (words() % 8);
    let w = '';
    for (let i = 0; i < length; i++) w += String.fromCharCode(97 + (words() % 26));
    if (!seen.has(w)) {
      seen.add(w);
      vocabulary.push(w);
    }
  }
  const cdf = new Float64Array(VOCABULARY);
  let total = 0;
  for (let r = 0; r < VOCABULARY; r++) {
    total += 1 / (r + 1);
    cdf[r] = total;
  }
  const text = mulberry32(7);
  const texts = new Array(rows);
  for (let i = 0; i < rows; i++) {
    const parts = new Array(WORDS_PER_TEXT);
    for (let k = 0; k < WORDS_PER_TEXT; k++) {
      const u = (text() / 4294967296) * total;
      let lo = 0;
      let hi = VOCABULARY - 1;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (cdf[mid] > u) hi = mid;
        else lo = mid + 1;
      }
      parts[k] = vocabulary[lo];
    }
    texts[i] = parts.join(' ');
  }
  const vec = mulberry32(42);
  const vectors = new Float32Array(rows * DIM);
  for (let i = 0; i < vectors.length; i++) vectors[i] = (vec() / 4294967296) * 2 - 1;
  return { rows, vocabulary, texts, vectors };
}

function queryVector(salt = 0) {
  const q = mulberry32(99 + salt);
  const v = new Float32Array(DIM);
  for (let i = 0; i < DIM; i++) v[i] = (q() / 4294967296) * 2 - 1;
  return Array.from(v);
}

const docId = (i) => `doc-${Math.floor(i / 4)}`;
const chunkId = (i) => `${docId(i)}::chunk-${String(i % 4).padStart(4, '0')}`;

function batchTable(c, from, to, vectorsOverride, textOverride) {
  const n = to - from;
  const ids = [];
  const docs = [];
  const texts = [];
  const metas = [];
  for (let i = from; i < to; i++) {
    ids.push(chunkId(i));
    docs.push(docId(i));
    texts.push(textOverride !== undefined ? textOverride : c.texts[i]);
    metas.push(`{"chunk_index": ${i % 4}}`);
  }
  const floats = vectorsOverride || c.vectors.subarray(from * DIM, to * DIM);
  const child = arrow.makeData({ type: new arrow.Float32(), length: n * DIM, data: floats });
  const listType = new arrow.FixedSizeList(DIM, new arrow.Field('item', new arrow.Float32(), true));
  const list = arrow.makeData({ type: listType, length: n, nullCount: 0, child });
  return new arrow.Table({
    id: arrow.vectorFromArray(ids, new arrow.Utf8()),
    doc_id: arrow.vectorFromArray(docs, new arrow.Utf8()),
    text: arrow.vectorFromArray(texts, new arrow.Utf8()),
    vector: arrow.makeVector(list),
    metadata: arrow.vectorFromArray(metas, new arrow.Utf8()),
  });
}

const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : 0;
};

async function timed(times, fn) {
  const start = now();
  const out = await fn();
  times.push(now() - start);
  return out;
}

async function run(rows, dir, results) {
  const c = corpus(rows);
  let fingerprint = 0;
  for (let d = 0; d < 10; d++) fingerprint += c.vectors[(rows - 1) * DIM + d];
  const db = await lancedb.connect(path.join(dir, String(rows)));
  const q = queryVector();

  // Every row added in batches, then the full-text index (no stemming, no stop words, as ours).
  const startUpsert = now();
  const table = await db.createTable('chunks', batchTable(c, 0, Math.min(rows, BATCH)), { mode: 'overwrite' });
  for (let from = BATCH; from < rows; from += BATCH) await table.add(batchTable(c, from, Math.min(rows, from + BATCH)));
  const addMs = now() - startUpsert;
  await table.createIndex('text', {
    config: lancedb.Index.fts({ withPosition: false, stem: false, removeStopWords: false, asciiFolding: false }),
  });
  const upsertMs = now() - startUpsert;
  results.push({ name: `BM_PeerUpsert/${rows}`, total_ms: upsertMs, add_ms: addMs, fingerprint });

  // A connection opened anew on the same directory, as a new process would, and its first search.
  const startOpen = now();
  const reopenedDb = await lancedb.connect(path.join(dir, String(rows)));
  const reopened = await reopenedDb.openTable('chunks');
  await reopened.query().nearestTo(q).distanceType('cosine').limit(TOP_K).toArray();
  results.push({ name: `BM_PeerOpenFirstSearch/${rows}`, total_ms: now() - startOpen });
  reopened.close();
  reopenedDb.close();

  const vectorQuery = () => table.query().nearestTo(q).distanceType('cosine').limit(TOP_K).toArray();
  await vectorQuery();
  const warm = [];
  for (let i = 0; i < REPEATS; i++) await timed(warm, vectorQuery);
  results.push({ name: `BM_PeerVectorSearch/${rows}`, median_ms: median(warm) });

  const reranker = await lancedb.rerankers.RRFReranker.create(60);
  const ftsWarm = {};
  for (const kind of ['common', 'rare']) {
    const text = kind === 'common' ? `${c.vocabulary[0]} ${c.vocabulary[1]}` : `${c.vocabulary[15000]} ${c.vocabulary[17000]}`;
    const ftsQuery = () => table.query().fullTextSearch(text).limit(TOP_K).toArray();
    await ftsQuery();
    const fts = [];
    let hits = [];
    for (let i = 0; i < REPEATS; i++) hits = await timed(fts, ftsQuery);
    ftsWarm[kind] = median(fts);
    results.push({ name: `BM_PeerTextSearch/${rows}/${kind}`, median_ms: median(fts), top: hits.length ? hits[0].id : '' });
    const hybridQuery = () =>
      table.query().nearestTo(q).distanceType('cosine').fullTextSearch(text).rerank(reranker).limit(TOP_K).toArray();
    await hybridQuery();
    const hybrid = [];
    for (let i = 0; i < REPEATS; i++) hits = await timed(hybrid, hybridQuery);
    results.push({ name: `BM_PeerHybrid/${rows}/${kind}`, median_ms: median(hybrid), top: hits.length ? hits[0].id : '' });
  }

  const searches = [];
  const upserts = [];
  for (let n = 0; n < REPEATS; n++) {
    const row = (n * 7919) % rows;
    const v = new Float32Array(queryVector(1000 + n));
    const one = batchTable(c, row, row + 1, v);
    await timed(upserts, () => table.mergeInsert('id').whenMatchedUpdateAll().whenNotMatchedInsertAll().execute(one));
    await timed(searches, vectorQuery);
  }
  results.push({
    name: `BM_PeerSearchAfterUpsert/${rows}`,
    median_ms: median(searches),
    upsert_ms: median(upserts),
    to_warm: median(searches) / median(warm),
  });

  // One row's text replaced by another row's, then the full-text top 10.
  for (const kind of ['common', 'rare']) {
    const text = kind === 'common' ? `${c.vocabulary[0]} ${c.vocabulary[1]}` : `${c.vocabulary[15000]} ${c.vocabulary[17000]}`;
    const ftsQuery = () => table.query().fullTextSearch(text).limit(TOP_K).toArray();
    const textSearches = [];
    const textUpserts = [];
    let hits = [];
    for (let i = 0, n = kind === 'common' ? 0 : 1000; i < REPEATS; i++, n++) {
      const row = (n * 7919 + 3) % rows;
      const v = new Float32Array(queryVector(5000 + n));
      const one = batchTable(c, row, row + 1, v, c.texts[(row + 1 + n) % rows]);
      await timed(textUpserts, () => table.mergeInsert('id').whenMatchedUpdateAll().whenNotMatchedInsertAll().execute(one));
      hits = await timed(textSearches, ftsQuery);
    }
    results.push({
      name: `BM_PeerTextSearchAfterUpsert/${rows}/${kind}`,
      median_ms: median(textSearches),
      upsert_ms: median(textUpserts),
      to_warm: median(textSearches) / ftsWarm[kind],
      top: hits.length ? hits[0].id : '',
    });
  }
  db.close();
}

// Our numbers by benchmark name, from Google Benchmark's JSON.
function ours(file) {
  const byName = new Map();
  if (!file) return byName;
  for (const b of JSON.parse(fs.readFileSync(file, 'utf8')).benchmarks) {
    byName.set(b.name.replace(/\/iterations:\d+/, '').replace(/\/manual_time$/, ''), b);
  }
  return byName;
}

async function main() {
  const [resultPath, ownPath] = process.argv.slice(2);
  if (!resultPath) {
    console.error('usage: lancedb_peer.js <result.json> [store_peer_bench.json]');
    process.exit(2);
  }
  const sizes = (process.env.KESTO_PEER_ROWS || '100000').split(',').filter(Boolean).map(Number);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesto-lancedb-peer-'));
  const results = [];
  try {
    for (const rows of sizes) await run(rows, dir, results);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  fs.writeFileSync(resultPath, JSON.stringify({ peer: '@lancedb/lancedb', results }, null, 2));
  const own = ours(ownPath);
  console.log('benchmark'.padEnd(34), 'kesto ms'.padStart(10), 'lancedb ms'.padStart(11), 'kesto/lancedb'.padStart(14), ' top hits (kesto | lancedb)');
  for (const r of results) {
    const key = r.total_ms !== undefined ? 'total_ms' : 'median_ms';
    const mine = own.get(r.name);
    const mineMs = mine ? mine[key] : undefined;
    const ratio = mineMs !== undefined ? (mineMs / r[key]).toFixed(2) : '-';
    const tops = r.top !== undefined ? ` ${mine ? mine.label || '' : ''} | ${r.top}` : '';
    console.log(
      r.name.padEnd(34),
      (mineMs !== undefined ? mineMs.toFixed(2) : '-').padStart(10),
      r[key].toFixed(2).padStart(11),
      ratio.padStart(14),
      tops,
    );
    if (mine && mine.rss_to_vectors !== undefined) {
      console.log(`  resident after the first search: kesto ${mine.rss_mb.toFixed(1)} MB, ${mine.rss_to_vectors.toFixed(2)}× the raw vector bytes`);
    }
    if (r.to_warm !== undefined) {
      console.log(`  after a one-row upsert / warm search: kesto ${mine && mine.to_warm !== undefined ? mine.to_warm.toFixed(2) : '-'}, lancedb ${r.to_warm.toFixed(2)}`);
    }
    if (r.fingerprint !== undefined && mine && Math.abs(mine.fingerprint - r.fingerprint) > 1e-4) {
      console.log(`  corpus fingerprints differ: kesto ${mine.fingerprint}, lancedb ${r.fingerprint}`);
    }
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
