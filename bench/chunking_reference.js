#!/usr/bin/env node
// Times the reference cl100k_base encoder (npm package "tiktoken", from tests/peers) on the
// corpus that chunking_bench writes, counting the tokens of each document the way BM_CountTokens
// does, and compares with chunking_bench's own JSON result when one is given.
//
// Usage: node bench/chunking_reference.js <corpus.jsonl> <result.json> [chunking_bench.json]
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const peers = createRequire(path.join(__dirname, '..', 'tests', 'peers', 'package.json'));
const { get_encoding } = peers('tiktoken');

const [corpusPath, resultPath, ownResultPath] = process.argv.slice(2);
if (!corpusPath || !resultPath) {
  console.error('usage: chunking_reference.js <corpus.jsonl> <result.json> [chunking_bench.json]');
  process.exit(2);
}

const texts = fs
  .readFileSync(corpusPath, 'utf8')
  .split('\n')
  .filter((line) => line !== '')
  .map((line) => JSON.parse(line).text);
const bytes = texts.reduce((sum, t) => sum + Buffer.byteLength(t, 'utf8'), 0);

const encoding = get_encoding('cl100k_base');
function countAll() {
  let tokens = 0;
  for (const t of texts) tokens += encoding.encode_ordinary(t).length;
  return tokens;
}

countAll(); // warm-up
const runs = [];
let tokens = 0;
for (let i = 0; i < 5; i++) {
  const start = process.hrtime.bigint();
  tokens = countAll();
  runs.push(Number(process.hrtime.bigint() - start) / 1e9);
}
encoding.free();
runs.sort((a, b) => a - b);
const seconds = runs[Math.floor(runs.length / 2)];
const result = {
  encoder: 'tiktoken (npm) cl100k_base encode_ordinary',
  documents: texts.length,
  bytes,
  tokens,
  median_seconds: seconds,
  tokens_per_second: tokens / seconds,
};
fs.writeFileSync(resultPath, JSON.stringify(result, null, 2) + '\n');
console.log(`reference encoder: ${tokens} tokens in ${seconds.toFixed(3)} s = ${(result.tokens_per_second / 1e6).toFixed(2)} M tokens/s`);

if (ownResultPath && fs.existsSync(ownResultPath)) {
  const own = JSON.parse(fs.readFileSync(ownResultPath, 'utf8'));
  const count = (own.benchmarks || []).find((b) => b.name.startsWith('BM_CountTokens'));
  if (count) {
    if (count.tokens !== undefined && count.tokens !== tokens) {
      console.log(`token totals differ: ours ${count.tokens}, reference ${tokens}`);
    }
    const ratio = count.tokens_per_second / result.tokens_per_second;
    console.log(`kesto count_tokens: ${(count.tokens_per_second / 1e6).toFixed(2)} M tokens/s, ${ratio.toFixed(2)}x the reference`);
  }
}
