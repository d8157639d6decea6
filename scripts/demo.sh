#!/usr/bin/env bash
# The demo on a fresh home directory inside the build folder: kesto-ingest fills the specs, bugs,
# devops and code axes from the bundled sample corpus (examples/sample-corpus), then the settings
# Kesto resolves and the on-disk layout it uses are shown.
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

# The default embedding models come from a model hub; without network the demo runs on the small
# local model folder that the tests use.
model="$here/tests/fixtures/models/tiny-bert"
echo "== embedding model: $model (bundled local model folder)"
echo "   The default models are not fetched here: with this tiny model vector ranking is not"
echo "   meaningful, and the full-text side of hybrid search carries the results."
export KESTO_HOME="$home" KESTO_EMBED_MODEL="$model" KESTO_CODE_EMBED_MODEL="$model"
export KESTO_RERANK_ENABLED=0 KESTO_QUERY_EXPANSION_ENABLED=0 KESTO_GRAPH_AGENTIC_MODEL=

cd "$home/work"
for axis in specs bugs devops; do
  echo
  echo "== kesto-ingest $axis --path $corpus/$axis"
  "$bin/kesto-ingest" "$axis" --project sample --path "$corpus/$axis"
done
echo
echo "== kesto-ingest code --full --path $corpus/code"
"$bin/kesto-ingest" code --project sample --full --path "$corpus/code"
echo
echo "== second run: nothing changed"
"$bin/kesto-ingest" specs --project sample --path "$corpus/specs"
"$bin/kesto-ingest" code --project sample --path "$corpus/code"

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
