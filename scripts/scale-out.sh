#!/usr/bin/env bash
# The scale-out path on one machine: one writer ingests a generated project of CHUNKS chunks and
# backs it up to the blob emulator; then, for each N of INSTANCES, N read-only servers
# (kesto-boot kesto-server --http with a read key only) restore it into homes of their own and
# serve, each pinned to its own CORES_PER_INSTANCE cores as separate machines would be, while
# client processes on the remaining cores spread query_specs over them. Prints each instance's
# restore time, the aggregate throughput per N with its ratio to the first N, whether every
# instance gave the same answers to the same questions and refused a document to ingest.
#
#   scripts/scale-out.sh [build dir]          (default: build)
#
# Environment: CHUNKS (default 100000; one chunk per generated story), INSTANCES (default
# "1 2 4"), CORES_PER_INSTANCE (default 3), CLIENTS_PER_INSTANCE (client processes, default 6),
# SECONDS_PER_RUN (default 20), QUESTIONS asked of every instance for the answer check (default
# 50), SNAPSHOT_MODE (whole or zone, default whole), KEEP_WORK=1 to keep the work folder (the
# instances' logs). Needs node with the npm test peers (Azurite), taskset, openssl and jq.
# Everything lives in a temporary folder that is removed at the end, also on Ctrl-C, and every
# process started here is stopped. Exit status 2 on bad settings, 1 when a run failed, the
# answers differ or an instance accepted a write.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BIN=$BUILD/bin
CHUNKS=${CHUNKS:-100000}
read -r -a COUNTS <<<"${INSTANCES:-1 2 4}"
CORES_PER_INSTANCE=${CORES_PER_INSTANCE:-3}
CLIENTS_PER_INSTANCE=${CLIENTS_PER_INSTANCE:-6}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-20}
QUESTIONS=${QUESTIONS:-50}
SNAPSHOT_MODE=${SNAPSHOT_MODE:-whole}
AZURITE_MAIN=$ROOT/tests/peers/node_modules/azurite/dist/src/blob/main.js

fail() { echo "scale-out: $*" >&2; exit 2; }
abort() { echo "scale-out: $*" >&2; exit 1; }
for program in kesto-ingest kesto-server kesto-boot; do
  [[ -x $BIN/$program ]] || fail "$BIN/$program is not built"
done
for tool in node taskset openssl jq; do
  command -v "$tool" >/dev/null || fail "$tool is needed"
done
[[ -f $AZURITE_MAIN ]] || fail "the npm test peers are not installed (scripts/install-deps.sh)"
for n in "${COUNTS[@]}" "$CHUNKS" "$CORES_PER_INSTANCE" "$CLIENTS_PER_INSTANCE" "$SECONDS_PER_RUN" "$QUESTIONS"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || fail "'$n' is not a positive whole number"
done
[[ $SNAPSHOT_MODE == whole || $SNAPSHOT_MODE == zone ]] || fail "SNAPSHOT_MODE is whole or zone, not '$SNAPSHOT_MODE'"

# The cores this script may use: instance i of a run gets its own block of CORES_PER_INSTANCE,
# the load generator every core after the largest run's blocks.
ALLOWED=()
IFS=, read -r -a ranges <<<"$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
for range in "${ranges[@]}"; do
  for core in $(seq "${range%-*}" "${range#*-}"); do ALLOWED+=("$core"); done
done
CORES=${#ALLOWED[@]}
MAX_COUNT=0
for n in "${COUNTS[@]}"; do (( n > MAX_COUNT )) && MAX_COUNT=$n; done
SERVER_CORES=$((MAX_COUNT * CORES_PER_INSTANCE))
(( SERVER_CORES < CORES )) ||
  fail "$MAX_COUNT instance(s) of $CORES_PER_INSTANCE core(s) leave none of the $CORES cores for the clients"
# The cores of positions $1 to $2 of the allowed list, as taskset takes them.
core_list() { local IFS=,; echo "${ALLOWED[*]:$1:$(($2 - $1 + 1))}"; }
CLIENT_CORES=$(core_list "$SERVER_CORES" "$((CORES - 1))")
cores_of() { core_list "$(($1 * CORES_PER_INSTANCE))" "$((($1 + 1) * CORES_PER_INSTANCE - 1))"; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kesto-scale-out.XXXXXX")
# The processes of a run (instances, load generator), the emulator, which serves every run,
# and the process group of a writer step (kesto-ingest starts children of its own).
PIDS=()
AZURITE_PID=
GROUP=
stop_run() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
# The processes that work in the work folder: every program started here runs in it, and so do
# the children a stopped program may leave (kesto-ingest's converter leads a group of its own).
strays() {
  find /proc -mindepth 2 -maxdepth 2 -name cwd \( -lname "$WORK" -o -lname "$WORK/*" \) 2>/dev/null | cut -d/ -f3
  return 0
}
cleanup() {
  if [[ -n $GROUP ]]; then kill -- "-$GROUP" 2>/dev/null || true; wait "$GROUP" 2>/dev/null || true; fi
  stop_run
  if [[ -n $AZURITE_PID ]]; then kill "$AZURITE_PID" 2>/dev/null || true; wait "$AZURITE_PID" 2>/dev/null || true; fi
  # Stopped processes take a while to go on a busy machine: asked again until none is left,
  # for at most a minute.
  local left deadline=$((SECONDS + 60))
  while left=$(strays) && [[ -n $left ]] && (( SECONDS < deadline )); do
    # shellcheck disable=SC2086 # one process id a word
    kill $left 2>/dev/null || true
    sleep 0.1
  done
  if [[ -n ${KEEP_WORK:-} ]]; then echo "scale-out: work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}
# Waits until something listens on port $1, at most $2 seconds; fails when process $3 ended.
wait_for_port() {
  local deadline=$((SECONDS + $2))
  until (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || return 1
    (( SECONDS < deadline )) || return 1
    sleep 0.05
  done
}
# Every line of standard input, prefixed with the moment it was read (seconds, microseconds).
stamp_lines() { local line; while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# The moment of the last line of log $2 that matches $1, once the line is there (at most 60 s:
# the stamping lags on a busy machine).
stamp_of() {
  local _
  for _ in $(seq 1 1200); do
    grep -E -- "$1" "$2" 2>/dev/null | tail -n 1 | cut -d' ' -f1 | grep . && return 0
    sleep 0.05
  done
  return 1
}
# Runs a command in folder $1, in a process group of its own, and waits for it: in the
# background, so that a signal to this script is handled at once and stops the whole group.
in_group() {
  (cd "$1" && shift && exec setsid "$@") &
  GROUP=$!
  local rc=0
  wait "$GROUP" || rc=$?
  GROUP=
  return "$rc"
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# The blob emulator, on a random account, keeping its blobs in the work folder.
AZURITE_PORT=$(free_port)
ACCOUNT=so$(openssl rand -hex 6)
KEY=$(openssl rand -base64 32)
mkdir -p "$WORK/azurite"
(cd "$WORK" && AZURITE_ACCOUNTS="$ACCOUNT:$KEY" exec node "$AZURITE_MAIN" --blobHost 127.0.0.1 \
  --blobPort "$AZURITE_PORT" --location "$WORK/azurite" --disableTelemetry >"$WORK/azurite.log" 2>&1) &
AZURITE_PID=$!
wait_for_port "$AZURITE_PORT" 30 "$AZURITE_PID" || abort "Azurite did not start: $(head -c 300 "$WORK/azurite.log")"

# The instances are read-only: their one key is a read key, which every tool that writes
# refuses; the clients present it.
READ_KEY=$(openssl rand -hex 24)
export QUERY_LOAD_KEY=$READ_KEY

# What the writer and every instance share: the project, the bundled models, the container.
MODELS=$ROOT/tests/fixtures/models
export KESTO_PROJECT=scale-out KESTO_ENVIRONMENT=dev
export KESTO_EMBED_MODEL=$MODELS/tiny-bert KESTO_CODE_EMBED_MODEL=$MODELS/tiny-bert
export KESTO_RERANK_ENABLED=0 KESTO_GRAPH_ENABLED=0 KESTO_QUERY_CACHE_TTL=0 KESTO_QUERY_EXPANSION_ENABLED=0
export KESTO_SNAPSHOT_MODE=$SNAPSHOT_MODE KESTO_SNAPSHOT_CONTAINER=scale-out
export KESTO_SNAPSHOT_CONNECTION_STRING="DefaultEndpointsProtocol=http;AccountName=$ACCOUNT;AccountKey=$KEY;BlobEndpoint=http://127.0.0.1:$AZURITE_PORT/$ACCOUNT;"
unset KESTO_PERSIST_DIR KESTO_API_KEYS KESTO_ADMIN_API_KEYS KESTO_AUTHZ_AUTOSEED KESTO_BOOT_REBUILD_GRAPH KESTO_SEED_HELP

# The writer: the generated stories ingested, then backed up. Every kesto-ingest run that ends
# with 0 backs the store up; `bindings` is the run that does nothing else.
WRITER=$WORK/writer
echo "scale-out: the writer ingests $CHUNKS generated stories ..." >&2
# shellcheck disable=SC2016 # a node program, not shell
KESTO_SNAPSHOT_ENABLED=0 in_group "$WORK" node --input-type=module -e '
  const [corpus, bin, work, stories] = process.argv.slice(1);
  const { ingestStories } = await import(corpus);
  const { chunks } = ingestStories(bin, work, Number(stories));
  if (chunks !== Number(stories)) { console.error(`expected ${stories} chunks, the ingest made ${chunks}`); process.exit(1); }
' "$ROOT/bench/story_corpus.mjs" "$BIN" "$WRITER" "$CHUNKS" || abort "the writer's ingest failed"
started=$EPOCHREALTIME
HOME=$WRITER KESTO_HOME=$WRITER/home KESTO_SNAPSHOT_ENABLED=1 in_group "$WRITER" "$BIN/kesto-ingest" bindings \
  >"$WORK/backup.log" 2>&1 || abort "the backup run failed: $(tail -c 500 "$WORK/backup.log")"
grep -q 'backed up' "$WORK/backup.log" || abort "the writer backed nothing up: $(tail -c 500 "$WORK/backup.log")"
echo "writer: backup of $(du -sh "$WRITER/home" | cut -f1) to the emulator in $(elapsed "$started" "$EPOCHREALTIME") s ($SNAPSHOT_MODE mode)"

# Starts instance $2 of a run of $1: kesto-boot restores into its own home and becomes the
# server, pinned to its cores. Sets PORT_OF and STARTED_OF for it.
declare -A PORT_OF STARTED_OF
start_instance() {
  local name=$1-$2 home=$WORK/run-$1/instance-$2 port
  port=$(free_port)
  mkdir -p "$home"
  PORT_OF[$name]=$port
  STARTED_OF[$name]=$EPOCHREALTIME
  (cd "$home" && HOME=$home KESTO_HOME=$home/home KESTO_SNAPSHOT_ENABLED=1 KESTO_API_KEYS=$READ_KEY \
    KESTO_ONNX_THREADS=$CORES_PER_INSTANCE KESTO_HTTP_MAX_CONNECTIONS_PER_ADDRESS=0 exec taskset -c "$(cores_of "$(( $2 - 1 ))")" \
    "$BIN/kesto-boot" "$BIN/kesto-server" --http --host 127.0.0.1 --port "$port") \
    2> >(stamp_lines >"$home/server.log") >/dev/null &
  PIDS+=($!)
}

declare -A RPS
ALL_DIGESTS=
for n in "${COUNTS[@]}"; do
  bases=()
  for i in $(seq 1 "$n"); do start_instance "$n" "$i"; done
  for i in $(seq 1 "$n"); do
    name=$n-$i log=$WORK/run-$n/instance-$i/server.log
    wait_for_port "${PORT_OF[$name]}" 900 "${PIDS[$((i - 1))]}" ||
      abort "instance $i of $n did not start: $(tail -c 800 "$log" 2>/dev/null)"
    stamp_of 'listening on' "$log" >/dev/null ||
      abort "instance $i of $n logged no start: $(tail -c 800 "$log")"
    stamp_of 'kesto.snapshot:snapshot.* restored' "$log" >/dev/null ||
      abort "instance $i of $n restored nothing: $(tail -c 800 "$log")"
    # The restore ends with the last line the snapshot code logs (the graph zone, in zone mode).
    restored=$(grep 'kesto.snapshot' "$log" | tail -n 1 | cut -d' ' -f1)
    serving=$(stamp_of 'listening on' "$log")
    echo "N=$n instance $i (cores $(cores_of "$((i - 1))")): restored in $(elapsed "${STARTED_OF[$name]}" "$restored") s," \
      "serving after $(elapsed "${STARTED_OF[$name]}" "$serving") s"
    bases+=("http://127.0.0.1:${PORT_OF[$name]}")
  done
  # In the background, so that a signal to this script is handled at once.
  taskset -c "$CLIENT_CORES" node "$ROOT/bench/query_load.mjs" "$SECONDS_PER_RUN" \
    "$((n * CLIENTS_PER_INSTANCE))" "$QUESTIONS" "${bases[@]}" >"$WORK/load-$n.json" &
  PIDS+=($!)
  wait "$!" || abort "the load run of N=$n failed"
  result=$(<"$WORK/load-$n.json")
  RPS[$n]=$(jq -r '.requests_per_second' <<<"$result")
  ALL_DIGESTS+=" $(jq -r '.answers[]' <<<"$result")"
  printf 'N=%s: %.1f requests/s from %d client processes on cores %s (%d calls, p50 %.1f ms, p99 %.1f ms), answers %s, %s\n' \
    "$n" "${RPS[$n]}" "$(jq -r .clients <<<"$result")" "$CLIENT_CORES" "$(jq -r .calls <<<"$result")" \
    "$(jq -r .p50_ms <<<"$result")" "$(jq -r .p99_ms <<<"$result")" \
    "$(if (( n == 1 )); then echo recorded; elif [[ $(jq -r .identical <<<"$result") == true ]]; then
      echo "the same on all $n"; else echo DIFFER; fi)" \
    "$(if [[ $(jq -r .read_only <<<"$result") == true ]]; then echo "writes refused"; else echo "WRITES ACCEPTED"; fi)"
  [[ $(jq -r .read_only <<<"$result") == true ]] || abort "an instance accepted a write"
  stop_run
  rm -rf "$WORK/run-$n"/instance-*/home
done

first=${COUNTS[0]}
for n in "${COUNTS[@]:1}"; do
  echo "N=$n against N=$first: throughput x$(awk -v a="${RPS[$n]}" -v b="${RPS[$first]}" 'BEGIN { printf "%.2f", a / b }')"
done
distinct=$(tr ' ' '\n' <<<"$ALL_DIGESTS" | sed '/^$/d' | sort -u | wc -l)
if (( distinct == 1 )); then
  echo "answers: every instance of every run gave the same answers to the $QUESTIONS questions"
else
  echo "answers: $distinct different sets of answers to the $QUESTIONS questions"
  exit 1
fi
