#!/usr/bin/env bash
# The tests that wait for other processes (the scale-out script's start, interruptions and
# clean-up, the emulator-backed snapshot tests, the scheduler and converter start-ups) run
# RUNS times (default 2) while a CPU hog keeps twice as many busy processes as there are cores.
# The hog and the tests run at the same lowered priority (nice 10), so the tests meet the full
# contention and the rest of the machine keeps its share. Exit 77 (skipped) without the npm
# test peers. Prints the load average before each run and the runs that passed.
# Usage: scripts/under-load-test.sh <build dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: under-load-test.sh <build dir>}" && pwd)
runs=${RUNS:-2}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive whole number, not '$runs'"; exit 2; }
[[ -f $root/tests/peers/node_modules/azurite/dist/src/blob/main.js ]] || { echo "skipped: no npm test peers"; exit 77; }

# Each entry: a name, then the command, run from the build folder.
checks=(
  "scale-out|bash $root/scripts/scale-out-test.sh $build"
  "zone snapshots|$build/bin/admin_tests --gtest_filter=ZoneSnapshots.*"
  "snapshot boot|$build/bin/snapshots_tests --gtest_filter=Boot.*:AzuriteContainerTest.*"
  "scheduler start|$build/bin/server_tests --gtest_filter=SchedulerStart.*:*SchedulerLock*"
  "scheduler lock|$build/bin/sources_tests --gtest_filter=SchedulerCommand.*"
  "converter time-out|$build/bin/preingest_tests --gtest_filter=DocumentTools.ATimeOut*"
)

hogs=()
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null; done
  hogs=()
}
trap stop_hogs EXIT
for _ in $(seq 1 $(($(nproc) * 2))); do
  nice -n 10 bash -c 'while :; do :; done' &
  hogs+=($!)
done
echo "under load: ${#hogs[@]} busy processes at nice 10 on $(nproc) cores"

failed=0
passed=0
for run in $(seq 1 "$runs"); do
  for entry in "${checks[@]}"; do
    name=${entry%%|*}
    command=${entry#*|}
    read -r -a argv <<<"$command"
    echo "run $run, $name (load average $(cut -d' ' -f1-3 /proc/loadavg)): ${argv[*]}"
    log=$(mktemp)
    (cd "$build" && nice -n 10 "${argv[@]}") >"$log" 2>&1
    rc=$?
    if [[ $rc == 0 || $rc == 77 ]]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL: run $run, $name ended with $rc:"
      tail -n 60 "$log"
    fi
    rm -f "$log"
  done
done
echo "under load: $passed passed, $failed failed"
exit $(( failed > 0 ))
