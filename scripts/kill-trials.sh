#!/usr/bin/env bash
# Kill trials against the built programs: each maintenance command is started on a store that
# was ingested as a user does it (kesto-ingest --path only, from the sample corpus made bigger),
# killed with SIGKILL at a random moment of its run, and followed by the user's next ordinary
# command. Afterwards every document the manifests list must be in its collection again and
# every graph node of a document must be back. Prints, per command: trials, how many were
# killed while still running, how many converged, and the documents (and graph nodes) lost.
#
#   scripts/kill-trials.sh [build dir]          (default: build)
#
# Two more kinds of trial: "rebuild-race" starts rebuild-graph and, at a random moment of its
# run, an ingest of a story the rebuild did not read (the story must end up in the store and
# the graph); "backup-cut" kills the post-ingest backup at each of its blob steps (the new
# payload staged, the old current kept as previous, the new current committed) of the meta,
# specs and graph zones, restores the container into a fresh home with kesto-boot and counts
# what the fresh home lacks of the first ingest.
#
# Environment: COMMANDS to try (default "reindex rebuild-graph rollback kesto-ingest rebuild-race
# backup-cut"), TRIALS
# per command (default 6), MAX_SECONDS for the whole run (default 900),
# SEED for the random moments, KEEP_WORK=1 to keep the work folder (its runs.log) for a look. The rollback trials need the npm test peers (Azurite) and node;
# without them they are reported as skipped. Everything lives in a temporary folder that is
# removed at the end, and the emulator is stopped. Exit status 1 when any trial did not converge.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BIN=$BUILD/bin
TRIALS=${TRIALS:-6}
COMMANDS=" ${COMMANDS:-reindex rebuild-graph rollback kesto-ingest rebuild-race backup-cut} "
MAX_SECONDS=${MAX_SECONDS:-900}
RANDOM=${SEED:-$$}
FIXTURES=$ROOT/tests/fixtures

for program in kesto-ingest kesto-admin kesto-convert; do
  [[ -x $BIN/$program ]] || { echo "kill-trials: $BIN/$program is not built" >&2; exit 2; }
done
for tool in sqlite3 jq; do
  command -v "$tool" >/dev/null || { echo "kill-trials: $tool is needed" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kesto-kill-trials.XXXXXX")
AZURITE_PID=
cleanup() {
  if [[ -n $AZURITE_PID ]]; then kill "$AZURITE_PID" 2>/dev/null || true; wait "$AZURITE_PID" 2>/dev/null || true; fi
  if [[ -n ${KEEP_WORK:-} ]]; then echo "kill-trials: work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

STARTED=$SECONDS
out_of_time() { (( SECONDS - STARTED > MAX_SECONDS )); }

# The installation: a Kesto home, a user home and a working folder without ./assets.
mkdir -p "$WORK/home" "$WORK/user" "$WORK/cwd"
export HOME=$WORK/user KESTO_HOME=$WORK/home KESTO_PROJECT=tidewater
export KESTO_EMBED_MODEL=$FIXTURES/models/tiny-bert KESTO_CODE_EMBED_MODEL=$FIXTURES/models/tiny-bert
export KESTO_RERANK_ENABLED=0 KESTO_QUERY_EXPANSION_ENABLED=0 KESTO_GRAPH_AGENTIC_MODEL=
unset KESTO_PERSIST_DIR KESTO_SPECS_SOURCE_DIR KESTO_BUGS_SOURCE_DIR KESTO_DEVOPS_SOURCE_DIR KESTO_CODE_SOURCE_DIR \
  KESTO_TEST_KILL_POINT
STORE=$KESTO_HOME/data
cd "$WORK/cwd"

# The sample corpus with more stories and modules, so that a run lasts long enough to be hit
# in the middle.
CORPUS=$WORK/corpus
cp -r "$ROOT/examples/sample-corpus" "$CORPUS"
rm -rf "$CORPUS/documents"
for i in $(seq 1 120); do
  cat >"$CORPUS/specs/stories/US-$((500 + i))-locker-$i.md" <<EOF
---
id: US-$((500 + i))
title: Schließfach $i reservieren
lifecycle: implemented
---
## User Story
As a courier I want locker $i reserved for 24 hours so that the parcel waits for its owner (ADR-003).
EOF
done
for i in $(seq 1 260); do
  cat >"$CORPUS/code/src/station_$i.py" <<EOF
# Implements US-$((500 + (i % 120) + 1)): the station of bay $i.
def open_bay_$i(code: str) -> bool:
    return code.startswith("T$i")
EOF
done

# Snapshots on a local emulator, for the rollback trials.
AZURITE_MAIN=$ROOT/tests/peers/node_modules/azurite/dist/src/blob/main.js
if [[ -f $AZURITE_MAIN ]] && command -v node >/dev/null && command -v openssl >/dev/null; then
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  ACCOUNT=kt$(openssl rand -hex 6)
  KEY=$(openssl rand -base64 32)
  (cd "$WORK" && AZURITE_ACCOUNTS="$ACCOUNT:$KEY" exec node "$AZURITE_MAIN" --blobHost 127.0.0.1 --blobPort "$PORT" \
    --inMemoryPersistence --disableTelemetry >"$WORK/azurite.log" 2>&1) &
  AZURITE_PID=$!
  ready=
  for _ in $(seq 1 50); do
    if (echo >"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then ready=1; break; fi
    sleep 0.2
  done
  if [[ -n $ready ]]; then
    export KESTO_SNAPSHOT_ENABLED=1 KESTO_SNAPSHOT_CONTAINER=kill-trials
    export KESTO_SNAPSHOT_CONNECTION_STRING="DefaultEndpointsProtocol=http;AccountName=$ACCOUNT;AccountKey=$KEY;BlobEndpoint=http://127.0.0.1:$PORT/$ACCOUNT;"
  else
    echo "kill-trials: Azurite did not start: $(head -c 300 "$WORK/azurite.log")" >&2
    kill "$AZURITE_PID" 2>/dev/null || true
    AZURITE_PID=
  fi
fi

quiet() { "$@" >>"$WORK/runs.log" 2>&1; }
ingest_axis() { quiet timeout 300 "$BIN/kesto-ingest" "$1" --path "$CORPUS/$1"; }
ingest_all() { local axis; for axis in specs bugs devops code; do ingest_axis "$axis"; done; }

COLLECTIONS=(001_dev_specs 001_dev_bug_memory 001_dev_devops 001_dev_code)

# The document ids the manifests of a collection list, one a line.
listed() {
  local c=$1 file
  if [[ $c == *_code ]]; then
    for file in "$STORE"/code_manifest_"$c"*.json; do [[ -f $file ]] && jq -r '.files | keys[]' "$file"; done
  else
    for file in "$STORE"/md_manifest_"$c".*.json; do [[ -f $file ]] && jq -r '.files[].doc_id' "$file"; done
  fi | sort -u
}
stored() { # collection [store]
  sqlite3 "${2:-$STORE}/vectors.sqlite3" "SELECT DISTINCT doc_id FROM \"${1}_chunks\"" 2>/dev/null | sort -u || true
}
# The number of documents of the first complete ingest (which the manifests listed then) that
# their collection does not hold now (in the store given, the installation's by default); a
# document whose manifest entry went is lost as well.
documents_lost() {
  local c lost=0 n
  for c in "${COLLECTIONS[@]}"; do
    n=$(comm -23 "$WORK/$c.baseline" <(stored "$c" "${1:-$STORE}") | wc -l)
    lost=$((lost + n))
  done
  echo "$lost"
}
graph_nodes() {
  sqlite3 "${1:-$STORE}/graph/001/graph.db" "SELECT id FROM nodes WHERE placeholder = 0" 2>/dev/null | sort -u
}
# The number of the document nodes of the first complete graph that are missing now.
nodes_lost() { comm -23 "$WORK/graph.baseline" <(graph_nodes "${1:-$STORE}") | wc -l; }

# Starts a command, kills it after a random part of `span` seconds, and tells whether it was
# still running then (1) or had ended (0).
killed_at_random() {
  local span=$1; shift
  local delay
  delay=$(awk -v r="$RANDOM" -v s="$span" 'BEGIN { printf "%.3f", (r / 32767) * s }')
  "$@" >>"$WORK/runs.log" 2>&1 &
  local pid=$!
  sleep "$delay"
  # An ended child that is not reaped yet is a zombie: it still takes the signal, but it was
  # not killed in its work.
  local state
  state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [[ -n $state && $state != Z* ]]; then echo 1; else echo 0; fi
}

# How long an unkilled run takes (seconds, to the millisecond): the kill moments are drawn from
# the first nine tenths of it, so that most kills land while the command still runs.
span_of() {
  local start end
  start=$(date +%s.%N)
  quiet "$@" || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) * 0.9 }'
}

echo "kill-trials: ingesting the corpus with --path ..." >&2
ingest_all
# Twice, so that every zone has a previous snapshot version for the rollbacks.
ingest_all
for c in "${COLLECTIONS[@]}"; do
  listed "$c" >"$WORK/$c.baseline"
  [[ -z $(comm -23 "$WORK/$c.baseline" <(stored "$c")) ]] || { echo "kill-trials: the first ingest lost documents of $c" >&2; exit 1; }
done
graph_nodes >"$WORK/graph.baseline"

declare -A T K C D N
record() { # command killed converged docs_lost nodes_lost
  T[$1]=$(( ${T[$1]:-0} + 1 )); K[$1]=$(( ${K[$1]:-0} + $2 ))
  if [[ $4 == 0 && $5 == 0 ]]; then C[$1]=$(( ${C[$1]:-0} + 1 )); fi
  D[$1]=$(( ${D[$1]:-0} + $4 )); N[$1]=$(( ${N[$1]:-0} + $5 ))
}

trial_reindex() {
  local k; k=$(killed_at_random "$1" "$BIN/kesto-admin" reindex --force)
  ingest_axis specs; ingest_axis bugs; ingest_axis devops
  record reindex "$k" 0 "$(documents_lost)" "$(nodes_lost)"
}
trial_rebuild() {
  local k; k=$(killed_at_random "$1" "$BIN/kesto-admin" rebuild-graph --force)
  ingest_axis specs
  record rebuild-graph "$k" 0 "$(documents_lost)" "$(nodes_lost)"
}
trial_rollback() {
  local k; k=$(killed_at_random "$1" "$BIN/kesto-admin" rollback tidewater --zone specs)
  ingest_axis specs
  record rollback "$k" 0 "$(documents_lost)" "$(nodes_lost)"
}
AXES=(specs code bugs devops)
trial_ingest() {
  local axis=${AXES[$((RANDOM % 4))]} f
  # Something to do: a few files of the axis change.
  for f in $(find "$CORPUS/$axis" -type f | sort | head -n 40); do
    if [[ $f == *.json ]]; then touch "$f"; else printf '\n<!-- %s -->\n' "$RANDOM" >>"$f"; fi
  done
  [[ $axis == code ]] && for f in $(find "$CORPUS/code" -name '*.py' | sort | head -n 40); do echo "# $RANDOM" >>"$f"; done
  local k; k=$(killed_at_random "$1" "$BIN/kesto-ingest" "$axis" --path "$CORPUS/$axis" --full --yes)
  ingest_axis "$axis"
  local lost; lost=$(nodes_lost)
  (( lost == 0 )) || echo "== $axis: $lost graph node(s) lost after a killed ingest" >>"$WORK/runs.log"
  record kesto-ingest "$k" 0 "$(documents_lost)" "$lost"
}

RACES=0
trial_race() {
  RACES=$((RACES + 1))
  local id="US-$((9000 + RACES))" delay k=0 rebuild lost=0
  cat >"$CORPUS/specs/stories/$id-race.md" <<EOF
---
id: $id
title: Nachlieferung $RACES für die Packstation
lifecycle: proposed
---
## User Story
As a courier I want a second delivery slot so that a full locker does not send the parcel back (US-501).
EOF
  delay=$(awk -v r="$RANDOM" -v s="$1" 'BEGIN { printf "%.3f", (r / 32767) * s }')
  "$BIN/kesto-admin" rebuild-graph --force >>"$WORK/runs.log" 2>&1 &
  rebuild=$!
  sleep "$delay"
  [[ $(ps -o stat= -p "$rebuild" 2>/dev/null || true) == [^Z]* ]] && k=1
  ingest_axis specs || lost=$((lost + 1))
  wait "$rebuild" || true
  # The story the rebuild never read is in the store and in the graph once both have ended.
  stored 001_dev_specs | grep -qx "$id" || { lost=$((lost + 1)); echo "== race: $id not stored" >>"$WORK/runs.log"; }
  graph_nodes | grep -qx "$id" || { lost=$((lost + 1)); echo "== race: $id not in the graph" >>"$WORK/runs.log"; }
  record rebuild-race "$k" 0 "$(( $(documents_lost) + lost ))" "$(nodes_lost)"
}
CUTS=0
trial_cut() { # zone step
  CUTS=$((CUTS + 1))
  local fresh="$WORK/fresh-$CUTS" f k=0 rc=0 lost nodes
  # Something new for the backup to take: a story changes.
  f=$(find "$CORPUS/specs/stories" -name 'US-5*' | sort | head -n 1)
  printf '\n<!-- cut %s -->\n' "$CUTS" >>"$f"
  # (The shell's own note of the killed run goes to the log as well.)
  { KESTO_TEST_KILL_POINT="snapshot:$1:$2" timeout 300 "$BIN/kesto-ingest" specs --path "$CORPUS/specs" \
    >>"$WORK/runs.log" 2>&1 || rc=$?; } 2>>"$WORK/runs.log"
  (( rc == 137 )) && k=1
  # A new container of the deployment: a fresh home restored from the cut container.
  mkdir -p "$fresh"
  KESTO_HOME=$fresh timeout 300 "$BIN/kesto-boot" true >>"$WORK/runs.log" 2>&1 || true
  lost=$(documents_lost "$fresh/data")
  nodes=$(nodes_lost "$fresh/data")
  (( lost + nodes == 0 )) || echo "== cut at snapshot:$1:$2: $lost document(s), $nodes node(s) missing" >>"$WORK/runs.log"
  rm -rf "$fresh"
  # The user's next ordinary command backs the zones up whole again.
  ingest_axis specs
  record backup-cut "$k" 0 "$lost" "$nodes"
}

run_trials() { # name function command...
  local name=$1 fn=$2; shift 2
  local span i
  [[ $COMMANDS == *" $name "* ]] || return 0
  span=$(span_of "$@")
  for i in $(seq 1 "$TRIALS"); do
    out_of_time && { echo "kill-trials: time limit reached during $name" >&2; return; }
    "$fn" "$span"
  done
}

run_trials reindex trial_reindex "$BIN/kesto-admin" reindex --force
run_trials rebuild-graph trial_rebuild "$BIN/kesto-admin" rebuild-graph --force
if [[ -n $AZURITE_PID || $COMMANDS != *" rollback "* ]]; then
  run_trials rollback trial_rollback "$BIN/kesto-admin" rollback tidewater --zone specs
else
  echo "kill-trials: rollback skipped (no Azurite: install the npm test peers)" >&2
fi
run_trials kesto-ingest trial_ingest "$BIN/kesto-ingest" specs --path "$CORPUS/specs" --full --yes
run_trials rebuild-race trial_race "$BIN/kesto-admin" rebuild-graph --force
if [[ $COMMANDS == *" backup-cut "* ]]; then
  if [[ -n $AZURITE_PID ]]; then
    for zone in meta specs graph; do
      for step in staged previous-copied current-committed; do
        out_of_time && { echo "kill-trials: time limit reached during backup-cut" >&2; break 2; }
        trial_cut "$zone" "$step"
      done
    done
  else
    echo "kill-trials: backup-cut skipped (no Azurite: install the npm test peers)" >&2
  fi
fi

status=0
printf '%-14s %7s %7s %10s %15s %11s\n' command trials killed converged documents_lost nodes_lost
for name in reindex rebuild-graph rollback kesto-ingest rebuild-race backup-cut; do
  [[ -n ${T[$name]:-} ]] || { printf '%-14s %7s\n' "$name" skipped; continue; }
  printf '%-14s %7d %7d %10d %15d %11d\n' "$name" "${T[$name]}" "${K[$name]}" "${C[$name]:-0}" "${D[$name]}" "${N[$name]}"
  (( ${C[$name]:-0} == ${T[$name]} )) || status=1
done
exit $status
