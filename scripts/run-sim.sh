#!/usr/bin/env bash
# Runs ulka-config-tool against the simulated aircraft: installs what is missing, builds, starts
# ulka-sim in a scratch directory (it writes UserConfig.txt there), runs the tool with one
# command, shows what both printed and stops the simulated aircraft.
#
#   scripts/run-sim.sh [--model kx07v2|kx09|kx07] [--verbose] [tool command ...]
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
while [ $# -gt 0 ]; do
  case "$1" in
    --model)
      [ $# -ge 2 ] || { echo "run-sim: --model needs a value" >&2; exit 2; }
      model=$2; shift 2 ;;
    --verbose) verbose=(--verbose); shift ;;
    *) break ;;
  esac
done
case "$model" in
  kx07v2|kx09|kx07) ;;
  *) echo "run-sim: unknown model $model (kx07v2, kx09 or kx07)" >&2; exit 2 ;;
esac
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(--usb-connected-flight on)

"$top/scripts/install-deps.sh"

build="$top/build/run-sim"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULKA_BUILD_TESTS=OFF -DULKA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ulka-sim ulka-config-tool >/dev/null
sim="$build/sim/ulka-sim"
tool="$build/tools/config_tool/ulka-config-tool"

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
echo "== ulka-config-tool --config-file UserConfig.txt ${command[*]}"
set +e
(cd "$work" && "$tool" --config-file UserConfig.txt "${command[@]}")
status=$?
set -e
echo "== the tool ended with exit code $status"

kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "== simulated aircraft:"
cat "$work/sim.log"
exit "$status"
