#!/usr/bin/env bash
# The demo on a fresh home directory inside the build folder: kesto-ingest fills the specs, bugs,
# devops and code axes from the bundled sample corpus (examples/sample-corpus; its office
# documents go through kesto-convert into the staging tree first), the settings
# Kesto resolves and the on-disk layout it uses are shown, and then kesto-server is started over
# stdio with the official MCP client, which prints the answers of a few real tool calls.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus="$here/examples/sample-corpus"
home="$build/demo-home"
rm -rf "$home"
mkdir -p "$home/work"
home=$(cd "$home" && pwd)
bin=$(cd "$build/bin" && pwd)
echo "== fresh home: $home"

# The project is set for every program, so the settings shown below and the server name the
# project that is ingested.
project=sample
export KESTO_HOME="$home" KESTO_PROJECT="$project" KESTO_QUERY_EXPANSION_ENABLED=0 KESTO_GRAPH_AGENTIC_MODEL=
mkdir -p "$home/work"

# The default models come from a model hub. When they cannot be fetched (no network), the demo
# runs on the small local model folder that the tests use.
echo "== trying the default embedding models"
if ! (cd "$home/work" && "$bin/kesto-ingest" specs --project "$project" --path "$corpus/specs" > "$home/probe.log" 2>&1); then
  model="$here/tests/fixtures/models/tiny-bert"
  echo "   The default models could not be fetched (no network?); the last lines of that attempt:"
  tail -n 2 "$home/probe.log" | sed 's/^/     /'
  echo "== embedding model: $model (bundled local model folder)"
  echo "   With this tiny model vector ranking is not meaningful: the full-text side of hybrid"
  echo "   search carries the results."
  # The failed attempt recorded no model, so the same store carries on with the local one.
  export KESTO_EMBED_MODEL="$model" KESTO_CODE_EMBED_MODEL="$model" KESTO_RERANK_ENABLED=0
else
  echo "   default models available"
fi

cd "$home/work"
for axis in specs bugs devops; do
  echo
  echo "== kesto-ingest $axis --path $corpus/$axis"
  "$bin/kesto-ingest" "$axis" --project "$project" --path "$corpus/$axis"
done
echo
echo "== kesto-ingest specs --path $corpus/documents (a .docx and a .pdf, converted by kesto-convert)"
"$bin/kesto-ingest" specs --project "$project" --path "$corpus/documents"
echo
echo "== kesto-convert --status: what is staged for the specs axis"
"$bin/kesto-convert" --status --axis specs --project "$project"
echo
echo "== kesto-ingest code --full --path $corpus/code"
"$bin/kesto-ingest" code --project "$project" --full --path "$corpus/code"
echo
echo "== second run: nothing changed"
"$bin/kesto-ingest" specs --project "$project" --path "$corpus/specs"
"$bin/kesto-ingest" code --project "$project" --path "$corpus/code"
echo
echo "== kesto-admin seed-help: the built-in user guide that kesto_docs answers from"
"$bin/kesto-admin" seed-help

echo
echo "== what was stored under $home/data"
(cd "$home/data" && find . -maxdepth 1 -name '*manifest*.json' | sort | while read -r m; do
  printf '  %-40s %s file(s)\n' "${m#./}" "$(grep -c '"sig"\|": "[0-9]*:[0-9]*"' "$m" || true)"
done)
echo "  projects.json: $(tr -d '\n ' < "$home/data/projects.json")"
cd - > /dev/null

echo
echo "== settings"
"$bin/show-settings"
echo
echo "== $home/.env after the first start"
cat "$home/.env"

echo
echo "== kesto-server over stdio, called by the official MCP client"
if command -v node > /dev/null && [ -d "$here/tests/peers/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$home/work" && node "$here/scripts/demo_client.mjs" "$bin/kesto-server" "$project")
else
  echo "   skipped: node or the MCP client package is missing (run scripts/install-deps.sh)"
fi

echo
echo "== kesto-eval run: retrieval quality on the sample golden set (examples/sample-golden)"
(cd "$home/work" && KESTO_PROJECT=sample "$bin/kesto-eval" run --set "$here/examples/sample-golden" \
  -o "$home/eval-report.json")
echo "   Full report: $home/eval-report.json. Make your own set as a YAML list of q, axis, relevant"
echo "   and exact entries (see examples/sample-golden/tidewater.yaml) and gate CI with --fail-under."
