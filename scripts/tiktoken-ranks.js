#!/usr/bin/env node
// Converts the cl100k_base encoder file of the npm package "tiktoken" (encoders/cl100k_base.json,
// whose "bpe_ranks" field holds lines of "<tag> <first rank> <token> <token> ...") into the
// plain rank table the tokenizer reads: one "<base64 token> <rank>" line per token, by rank.
//
// Usage: node scripts/tiktoken-ranks.js <cl100k_base.json> <output file>
'use strict';
const fs = require('fs');

const [source, target] = process.argv.slice(2);
if (!source || !target) {
  console.error('usage: tiktoken-ranks.js <cl100k_base.json> <output file>');
  process.exit(2);
}
const encoder = JSON.parse(fs.readFileSync(source, 'utf8'));
if (typeof encoder.bpe_ranks !== 'string') {
  console.error(`${source}: no "bpe_ranks" text`);
  process.exit(1);
}
const entries = [];
for (const line of encoder.bpe_ranks.split('\n')) {
  if (line.trim() === '') continue;
  const fields = line.split(' ');
  const first = Number(fields[1]);
  if (!Number.isInteger(first) || first < 0) {
    console.error(`${source}: bad first rank ${JSON.stringify(fields[1])}`);
    process.exit(1);
  }
  fields.slice(2).forEach((token, i) => entries.push([first + i, token]));
}
entries.sort((a, b) => a[0] - b[0]);
const out = entries.map(([rank, token]) => `${token} ${rank}\n`).join('');
fs.writeFileSync(target, out);
