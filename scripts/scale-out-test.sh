#!/usr/bin/env bash
# Runs scripts/scale-out.sh on a tiny project: once to its end, where every instance must report
# its restore and every run its throughput, the answers must agree and the instances refuse
# writes; then interrupted while an instance serves (as Ctrl-C and as a supervisor stop it)
# and while the writer ingests. Each time no process of the run may be left and its work folder must be gone. Exit 77
# (skipped) without the npm test peers, node, taskset, jq or openssl, or on fewer than 3 cores.
# Usage: scripts/scale-out-test.sh <build dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scale-out-test.sh <build dir>}" && pwd)
script=$root/scripts/scale-out.sh
for tool in node taskset jq openssl; do command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }; done
[[ -f $root/tests/peers/node_modules/azurite/dist/src/blob/main.js ]] || { echo "skipped: no npm test peers"; exit 77; }
(( $(nproc) >= 3 )) || { echo "skipped: fewer than 3 cores"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export CHUNKS=120 INSTANCES="1 2" CORES_PER_INSTANCE=1 CLIENTS_PER_INSTANCE=2 SECONDS_PER_RUN=1 QUESTIONS=4
unset KEEP_WORK

# The processes whose working folder lies under $1: every process the script starts runs in
# its work folder. One find over /proc, not a program per process, so a scan stays short on a
# busy machine.
left_in() {
  find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$1/*" 2>/dev/null | cut -d/ -f3
}
# The script left no process and no folder in its temporary folder $1; what it left is stopped.
check_clean() {
  local left
  left=$(left_in "$1")
  if [[ -n $left ]]; then
    fail "$2: processes left: $left"
    # shellcheck disable=SC2086 # one process id a word
    kill $left 2>/dev/null
  fi
  [[ -z $(ls -A "$1") ]] || fail "$2: left in the temporary folder: $(ls -A "$1")"
}

# A whole run.
tmp=$scratch/whole
mkdir -p "$tmp"
out=$(TMPDIR=$tmp timeout 900 bash "$script" "$build" 2>&1)
rc=$?
[[ $rc == 0 ]] || fail "the run ended with $rc: $out"
for want in '^writer: backup of .* to the emulator in [0-9.]+ s \(whole mode\)$' \
  '^N=1 instance 1 \(cores [0-9]+\): restored in [0-9.]+ s, serving after [0-9.]+ s$' \
  '^N=2 instance 2 \(cores [0-9]+\): restored in [0-9.]+ s, serving after [0-9.]+ s$' \
  '^N=1: [0-9.]+ requests/s from 2 client processes on cores [0-9]+,' \
  '^N=2: [0-9.]+ requests/s from 4 client processes .* answers the same on all 2, writes refused$' \
  '^N=2 against N=1: throughput x[0-9.]+$' \
  '^answers: every instance of every run gave the same answers to the 4 questions$'; do
  grep -Eq -- "$want" <<<"$out" || fail "no line matching '$want' in: $out"
done
check_clean "$tmp" "a whole run"

# Interrupted once an instance serves, as Ctrl-C does it (SIGINT to the whole process group)
# and as a supervisor stops it (SIGTERM to the script alone, which must stop the rest itself),
# and by SIGTERM while the writer's ingest converts its files (a bigger project, so that it is
# still converting). Each moment is an event: a line of the run's log, or the converter
# saying on a FIFO that it starts. For the latter the run gets a build folder whose
# kesto-ingest finds, beside itself, a kesto-convert that writes to the FIFO and then becomes
# the real converter.
converting_build=$scratch/converting-build
mkdir -p "$converting_build/bin"
ln "$build/bin/kesto-ingest" "$converting_build/bin/kesto-ingest" 2>/dev/null ||
  cp "$build/bin/kesto-ingest" "$converting_build/bin/kesto-ingest"
for entry in kesto-server kesto-boot data; do ln -s "$build/bin/$entry" "$converting_build/bin/$entry"; done
started_fifo=$scratch/converter-started
mkfifo "$started_fifo"
printf '#!/bin/sh\necho converting >"%s"\nexec "%s" "$@"\n' "$started_fifo" "$build/bin/kesto-convert" \
  >"$converting_build/bin/kesto-convert"
chmod +x "$converting_build/bin/kesto-convert"
# Opened for reading and writing, so that neither side's open waits for the other.
exec {started}<>"$started_fifo"

# Waits for moment $1 of the run with log $2 and process $3: the first line of the log that
# matches, or the converter's word on the FIFO. A generous deadline; a run that ends first
# has missed it.
reached() {
  local line
  if [[ $1 == converting ]]; then
    read -r -t 600 -u "$started" line && [[ $line == converting ]]
    return
  fi
  timeout 600 grep -m 1 -q -- "$1" < <(tail -n +1 -F --pid="$3" "$2" 2>/dev/null)
}
for how in 'INT group ^N=1 instance 1' 'TERM script ^N=1 instance 1' 'TERM script converting'; do
  read -r signal target moment <<<"$how"
  tmp=$scratch/interrupted-$signal-${#moment}
  mkdir -p "$tmp"
  run_build=$build
  [[ $moment == converting ]] && run_build=$converting_build
  set -m
  TMPDIR=$tmp SECONDS_PER_RUN=30 CHUNKS=$([[ $moment == converting ]] && echo 1000 || echo "$CHUNKS") \
    bash "$script" "$run_build" >"$tmp.log" 2>&1 &
  pid=$!
  set +m
  reached "$moment" "$tmp.log" "$pid" || fail "$signal: the run did not reach '$moment': $(cat "$tmp.log")"
  if [[ $target == group ]]; then kill "-$signal" -- "-$pid" 2>/dev/null; else kill "-$signal" "$pid" 2>/dev/null; fi
  if ! timeout 120 tail --pid="$pid" -f /dev/null; then
    fail "the script did not end within 120 s of SIG$signal"
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  check_clean "$tmp" "a run interrupted by SIG$signal at '$moment'"
done
exec {started}<&-

# A run that cannot fit its instances on the cores ends before it starts anything.
out=$(TMPDIR=$tmp INSTANCES="1 $(nproc)" bash "$script" "$build" 2>&1)
rc=$?
[[ $rc == 2 && $out == *"leave none of the"* ]] || fail "too many instances: status $rc, $out"
check_clean "$tmp" "a refused run"

(( failures == 0 )) && echo "scale-out script: all checks passed"
exit $(( failures > 0 ))
