#!/usr/bin/env bash
# Runs scripts/check-layers.sh on small planted source trees and checks its verdict and the
# includes it names. Usage: scripts/check-layers-test.sh
set -uo pipefail
script=$(cd "$(dirname "$0")" && pwd)/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree every case starts from: each layer including only what lies at or below it, subfolders,
# a same-layer neighbour and includes that are not ours.
plant_clean_tree() {
  local t=$1
  mkdir -p "$t"/src/kesto/{core,stores,auth,ingestion/agents/copilot,system,cli} "$t/programs"
  printf '%s\n' '#pragma once' '#include <string>' '#include <nlohmann/json.hpp>' \
    'namespace kesto { struct DocumentRecord { std::string doc_id; }; }' >"$t/src/kesto/core/records.hpp"
  printf '%s\n' '#include "kesto/core/records.hpp"' '#include "records.hpp"' '#include <sqlite3.h>' \
    >"$t/src/kesto/core/records.cpp"
  printf '%s\n' '#pragma once' '#include "kesto/core/records.hpp"' >"$t/src/kesto/stores/vector_store.hpp"
  printf '%s\n' '#include "kesto/stores/vector_store.hpp"' '#include "../core/records.hpp"' \
    >"$t/src/kesto/stores/vector_store.cpp"
  printf '%s\n' '#pragma once' '#include "kesto/stores/vector_store.hpp"' >"$t/src/kesto/ingestion/indexer.hpp"
  printf '%s\n' '#include "kesto/ingestion/indexer.hpp"' '#include "kesto/ingestion/agents/copilot/client.hpp"' \
    >"$t/src/kesto/ingestion/indexer.cpp"
  printf '%s\n' '#pragma once' '#include "kesto/ingestion/indexer.hpp"' '#include "kesto/core/records.hpp"' \
    >"$t/src/kesto/ingestion/agents/copilot/client.hpp"
  printf '%s\n' '#include "kesto/ingestion/indexer.hpp"  // a neighbour in the same layer' \
    '// #include "kesto/cli/ingest_command.hpp" was the old way' >"$t/src/kesto/auth/token_store.cpp"
  printf '%s\n' '#pragma once' '#include "kesto/auth/token_store.hpp"' '#include "kesto/stores/vector_store.hpp"' \
    >"$t/src/kesto/system/factory.hpp"
  printf '%s\n' '#include "kesto/system/factory.hpp"' '#include "kesto/stores/vector_store.hpp"' \
    >"$t/src/kesto/cli/ingest_command.cpp"
  printf '%s\n' '#pragma once' >"$t/programs/program_shell.hpp"
  printf 'add_library(kesto STATIC)\n' >"$t/src/kesto/CMakeLists.txt"
}

# check NAME EXPECTED_EXIT EXPECTED_STDOUT: runs the script on the tree $work/NAME from its root.
check() {
  local name=$1 want_rc=$2 want_out=$3 out rc
  out=$(cd "$work/$name" && bash "$script" src 2>/dev/null)
  rc=$?
  if [[ $rc != "$want_rc" || $out != "$want_out" ]]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    echo "  got:"
    printf '    %s\n' "$out"
    echo "  want:"
    printf '    %s\n' "$want_out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# A case is a tree name, the lines to add to the clean tree ("file|line", appended), the exit
# status and the report.
cases=(
  "clean" "" 0 ""

  "upward_include"
  'src/kesto/stores/vector_store.cpp|#include "kesto/cli/ingest_command.hpp"'
  1 'src/kesto/stores/vector_store.cpp:3: #include "kesto/cli/ingest_command.hpp": stores/ (layer 2) includes cli/ (layer 5)'

  "core_includes_neighbour_above_by_angle_brackets"
  'src/kesto/core/records.hpp|  #  include <kesto/mcp/json_rpc.hpp>'
  1 'src/kesto/core/records.hpp:5: #include <kesto/mcp/json_rpc.hpp>: core/ (layer 1) includes mcp/ (layer 2)'

  "relative_include_upward"
  'src/kesto/stores/vector_store.hpp|#include "../system/factory.hpp" // for the settings'
  1 'src/kesto/stores/vector_store.hpp:3: #include "../system/factory.hpp": stores/ (layer 2) includes system/ (layer 4)'

  "include_from_programs"
  'src/kesto/system/factory.hpp|#include "../../../programs/program_shell.hpp"'
  1 'src/kesto/system/factory.hpp:4: #include "../../../programs/program_shell.hpp": system/ (layer 4) includes programs/ (layer 6)'

  "subfolder_includes_upward"
  'src/kesto/ingestion/agents/copilot/client.hpp|#include "kesto/server/tool_catalog.hpp"'
  1 'src/kesto/ingestion/agents/copilot/client.hpp:4: #include "kesto/server/tool_catalog.hpp": ingestion/ (layer 3) includes server/ (layer 5)'

  "several_upward_includes_each_named"
  $'src/kesto/auth/token_store.cpp|#include "kesto/system/factory.hpp"\nsrc/kesto/core/records.cpp|#include "kesto/stores/vector_store.hpp"\nsrc/kesto/auth/token_store.cpp|#include "kesto/cli/ingest_command.hpp"'
  1 $'src/kesto/auth/token_store.cpp:3: #include "kesto/system/factory.hpp": auth/ (layer 3) includes system/ (layer 4)\nsrc/kesto/auth/token_store.cpp:4: #include "kesto/cli/ingest_command.hpp": auth/ (layer 3) includes cli/ (layer 5)\nsrc/kesto/core/records.cpp:4: #include "kesto/stores/vector_store.hpp": core/ (layer 1) includes stores/ (layer 2)'

  "same_layer_cycle"
  'src/kesto/ingestion/indexer.cpp|#include "kesto/auth/token_store.hpp"'
  1 'cycle between folders auth/ ingestion/: src/kesto/auth/token_store.cpp:1: auth/ includes ingestion/; src/kesto/ingestion/indexer.cpp:3: ingestion/ includes auth/'

  "same_layer_cycle_through_a_third_folder"
  $'src/kesto/ingestion/indexer.cpp|#include "kesto/pipelines/retriever.hpp"\nsrc/kesto/pipelines/retriever.hpp|#include "kesto/auth/token_store.hpp"'
  1 'cycle between folders auth/ ingestion/ pipelines/: src/kesto/auth/token_store.cpp:1: auth/ includes ingestion/; src/kesto/ingestion/indexer.cpp:3: ingestion/ includes pipelines/; src/kesto/pipelines/retriever.hpp:1: pipelines/ includes auth/'

  "two_cycles_each_named_once"
  $'src/kesto/ingestion/indexer.cpp|#include "kesto/auth/token_store.hpp"\nsrc/kesto/cli/ingest_command.cpp|#include "kesto/server/tools.hpp"\nsrc/kesto/server/tools.hpp|#include "kesto/cli/ingest_command.hpp"'
  1 $'cycle between folders auth/ ingestion/: src/kesto/auth/token_store.cpp:1: auth/ includes ingestion/; src/kesto/ingestion/indexer.cpp:3: ingestion/ includes auth/\ncycle between folders cli/ server/: src/kesto/cli/ingest_command.cpp:3: cli/ includes server/; src/kesto/server/tools.hpp:1: server/ includes cli/'

  "folder_missing_from_the_table"
  'src/kesto/telemetry/exporter.cpp|#include "kesto/core/records.hpp"'
  1 'src/kesto/telemetry/: folder telemetry is not in the layer table scripts/layers.txt'

  "include_of_a_folder_missing_from_the_table"
  'src/kesto/cli/ingest_command.cpp|#include "kesto/telemetry/exporter.hpp"'
  1 'src/kesto/cli/ingest_command.cpp:3: #include "kesto/telemetry/exporter.hpp": folder telemetry is not in the layer table scripts/layers.txt'
)

for ((i = 0; i < ${#cases[@]}; i += 4)); do
  name=${cases[i]} additions=${cases[i + 1]}
  plant_clean_tree "$work/$name"
  if [[ -n $additions ]]; then
    while IFS='|' read -r file line; do
      mkdir -p "$(dirname "$work/$name/$file")"
      printf '%s\n' "$line" >>"$work/$name/$file"
    done <<<"$additions"
  fi
  check "$name" "${cases[i + 2]}" "${cases[i + 3]}"
done

# A folder given with a trailing separator reports the same paths.
plant_clean_tree "$work/trailing"
printf '%s\n' '#include "kesto/server/tool_catalog.hpp"' >>"$work/trailing/src/kesto/system/factory.hpp"
out=$(cd "$work/trailing" && bash "$script" src/ 2>/dev/null)
want='src/kesto/system/factory.hpp:4: #include "kesto/server/tool_catalog.hpp": system/ (layer 4) includes server/ (layer 5)'
if [[ $out != "$want" ]]; then
  echo "FAIL trailing_separator: got '$out'"
  failures=$((failures + 1))
else
  echo "ok   trailing_separator"
fi

# A folder without kesto/ is a usage error, not a clean tree.
mkdir -p "$work/empty"
if (cd "$work/empty" && bash "$script" . >/dev/null 2>&1); then
  echo "FAIL no_kesto_folder: passed"
  failures=$((failures + 1))
else
  echo "ok   no_kesto_folder"
fi

((failures == 0))
