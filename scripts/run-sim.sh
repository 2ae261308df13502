#!/usr/bin/env bash
# Runs ulka-config-tool against the simulated aircraft: installs what is missing, builds, starts
# ulka-sim in a scratch directory (it writes UserConfig.txt there), runs the tool with one
# command, shows what both printed and stops the simulated aircraft.
#
#   scripts/run-sim.sh [--model kx07v2|kx09|kx07] [--verbose] [tool command ...]
#   scripts/run-sim.sh [--model ...] [--verbose] --sample <name>
#
# With --sample the usage sample ulka-sample-<name> runs in place of the tool (camera-async,
# camera-sync, gimbal, flight, waypoint-v2, hms).
#
# Without a command the tool runs --usb-connected-flight on. Examples:
#   scripts/run-sim.sh
#   scripts/run-sim.sh --model kx09 --simulation on --latitude 22.5 --longitude 113.9
#   scripts/run-sim.sh --power-supply off
# The exit code is the tool's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

model=kx07v2
verbose=()
sample=""
while [ $# -gt 0 ]; do
  case "$1" in
    --model)
      [ $# -ge 2 ] || { echo "run-sim: --model needs a value" >&2; exit 2; }
      model=$2; shift 2 ;;
    --verbose) verbose=(--verbose); shift ;;
    --sample)
      [ $# -ge 2 ] || { echo "run-sim: --sample needs a name" >&2; exit 2; }
      sample=$2; shift 2 ;;
    *) break ;;
  esac
done
case "$model" in
  kx07v2|kx09|kx07) ;;
  *) echo "run-sim: unknown model $model (kx07v2, kx09 or kx07)" >&2; exit 2 ;;
esac
case "$sample" in
  ""|camera-async|camera-sync|gimbal|flight|waypoint-v2|hms) ;;
  *) echo "run-sim: unknown sample $sample" >&2; exit 2 ;;
esac
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(--usb-connected-flight on)

"$top/scripts/install-deps.sh"

build="$top/build/run-sim"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULKA_BUILD_TESTS=OFF -DULKA_BUILD_BENCH=OFF >/dev/null
sim="$build/sim/ulka-sim"
if [ -n "$sample" ]; then
  cmake --build "$build" -j"$(nproc)" --target ulka-sim "ulka-sample-$sample" >/dev/null
  tool="$build/samples/ulka-sample-$sample"
  command=()
else
  cmake --build "$build" -j"$(nproc)" --target ulka-sim ulka-config-tool >/dev/null
  tool="$build/tools/config_tool/ulka-config-tool"
fi
name=$(basename "$tool")

work=$(mktemp -d /tmp/ulka-run-sim-XXXXXX)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --model "$model" --config-dir "$work" "${verbose[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/UserConfig.txt" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/UserConfig.txt" ]; then
  echo "run-sim: the simulated aircraft did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi

echo "== simulated $model; $work/UserConfig.txt:"
cat "$work/UserConfig.txt"
echo "== $name --config-file UserConfig.txt ${command[*]:-}"
set +e
(cd "$work" && "$tool" --config-file UserConfig.txt "${command[@]}")
status=$?
set -e
echo "== $name ended with exit code $status"

kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "== simulated aircraft:"
cat "$work/sim.log"
exit "$status"
