// Writes the reference token ids of the tokenizer fixtures (tests/fixtures/models/*/tokenizer.json
// and tests/fixtures/models/variants/*/tokenizer.json)
// for the texts of tests/fixtures/models/tokenizer_cases.json, computed by the reference
// tokenizer implementation, into tests/fixtures/models/tokenizer_expected.json.
// Run after regenerating the fixtures: node tests/peers/make_tokenizer_expected.js
"use strict";
const fs = require("fs");
const path = require("path");
const { Tokenizer } = require("@anush008/tokenizers");

const fixtures = path.join(__dirname, "..", "fixtures", "models");
// Also record every case cut to this many tokens (special tokens included).
const TRUNCATED_LENGTH = 9;

async function main() {
  const cases = JSON.parse(fs.readFileSync(path.join(fixtures, "tokenizer_cases.json"), "utf8")).cases;
  const out = {};
  // Model folders, and tokenizer-only folders under variants/; keys are paths below models/.
  const folders = fs.readdirSync(fixtures).sort();
  if (fs.existsSync(path.join(fixtures, "variants")))
    for (const v of fs.readdirSync(path.join(fixtures, "variants")).sort()) folders.push("variants/" + v);
  for (const name of folders) {
    const file = path.join(fixtures, name, "tokenizer.json");
    if (!fs.existsSync(file)) continue;
    const tokenizer = Tokenizer.fromFile(file);
    const truncating = Tokenizer.fromFile(file);
    truncating.setTruncation(TRUNCATED_LENGTH);
    out[name] = [];
    for (const c of cases) {
      const encoding = await tokenizer.encode(c.text, c.pair === undefined ? null : c.pair, { addSpecialTokens: true });
      const pair = c.pair === undefined ? null : c.pair;
      const truncated = await truncating.encode(c.text, pair, { addSpecialTokens: true });
      out[name].push({ text: c.text, pair, ids: encoding.getIds(), type_ids: encoding.getTypeIds(),
                       tokens: encoding.getTokens(), truncated_ids: truncated.getIds() });
    }
  }
  // One case per line keeps the file small and its diffs readable.
  const lines = Object.entries(out).map(
    ([name, rows]) => `  ${JSON.stringify(name)}: [\n${rows.map((r) => "    " + JSON.stringify(r)).join(",\n")}\n  ]`);
  fs.writeFileSync(path.join(fixtures, "tokenizer_expected.json"), "{\n" + lines.join(",\n") + "\n}\n");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
