#!/usr/bin/env bash
# Runs ulka-config-tool against the simulated aircraft: installs what is missing, builds, starts
# ulka-sim in a scratch directory (it writes UserConfig.txt there), runs the tool with one
# command, shows what both printed and stops the simulated aircraft.
#
#   scripts/run-sim.sh [--model kx07v2|kx09|kx07] [--verbose] [tool command ...] [-- tool arguments ...]
#   scripts/run-sim.sh [--model ...] [--verbose] --sample <name>
#
# The script's own options may stand anywhere before "--"; every other argument, and every
# argument after "--", goes to the tool. With --sample the usage sample ulka-sample-<name> runs
# in place of the tool (camera-async, camera-sync, gimbal, flight, waypoint-v2, hms).
#
# Without a command the tool runs --usb-connected-flight on. Examples:
#   scripts/run-sim.sh
#   scripts/run-sim.sh --model kx09 --simulation on --latitude 22.5 --longitude 113.9
#   scripts/run-sim.sh --power-supply off
# Exit code: the tool's (0 when the command succeeded, 1 otherwise); 1 when the simulated
# aircraft did not start; 2 for a wrong option of the script; 130 after Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'TEXT'
Usage: scripts/run-sim.sh [options] [tool command ...] [-- tool arguments ...]
Runs ulka-config-tool (or a usage sample) against the simulated aircraft, after installing
what is missing and building both into build/run-sim.

Options (anywhere before "--"):
  --model kx07v2|kx09|kx07   the simulated aircraft (default kx07v2; kx07 is refused by the tool)
  --sample <name>            run ulka-sample-<name> instead of the tool: camera-async,
                             camera-sync, gimbal, flight, waypoint-v2, hms
  --verbose                  the simulated aircraft lists every frame it received and sent
  --dry-run                  print what would run and exit, without building anything
  --help                     this text

Every other argument, and everything after "--", goes to the tool; without any the tool runs
--usb-connected-flight on. Examples:
  scripts/run-sim.sh --model kx09 --simulation on --latitude 22.5 --longitude 113.9
  scripts/run-sim.sh --power-supply off
  scripts/run-sim.sh --sample hms --model kx09

Exit code: the tool's or the sample's (0 when it succeeded, 1 otherwise); 1 when the simulated
aircraft did not start; 2 for a wrong option of this script; 130 after Ctrl-C.
TEXT
}

model=kx07v2
verbose=()
sample=""
dry_run=false
command=()
while [ $# -gt 0 ]; do
  case "$1" in
    --model)
      [ $# -ge 2 ] || { echo "run-sim: --model needs a value" >&2; exit 2; }
      model=$2; shift 2 ;;
    --verbose) verbose=(--verbose); shift ;;
    --sample)
      [ $# -ge 2 ] || { echo "run-sim: --sample needs a name" >&2; exit 2; }
      sample=$2; shift 2 ;;
    --dry-run) dry_run=true; shift ;;
    --help) usage; exit 0 ;;
    --) shift; command+=("$@"); break ;;
    *) command+=("$1"); shift ;;
  esac
done
case "$model" in
  kx07v2|kx09|kx07) ;;
  *) echo "run-sim: unknown model $model (kx07v2, kx09 or kx07)" >&2; exit 2 ;;
esac
case "$sample" in
  ""|camera-async|camera-sync|gimbal|flight|waypoint-v2|hms) ;;
  *) echo "run-sim: unknown sample $sample (camera-async, camera-sync, gimbal, flight, waypoint-v2, hms)" >&2; exit 2 ;;
esac
if [ -n "$sample" ] && [ ${#command[@]} -gt 0 ]; then
  echo "run-sim: a sample takes no tool command (got: ${command[*]})" >&2
  exit 2
fi
[ -n "$sample" ] || [ ${#command[@]} -gt 0 ] || command=(--usb-connected-flight on)

if $dry_run; then
  echo "model: $model"
  if [ -n "$sample" ]; then
    echo "program: ulka-sample-$sample --config-file UserConfig.txt"
  else
    echo "program: ulka-config-tool --config-file UserConfig.txt ${command[*]}"
  fi
  exit 0
fi

# Ctrl-C reaches the whole foreground group; the script ends with 130 once its cleanup ran.
trap 'exit 130' INT

"$top/scripts/install-deps.sh"

build="$top/build/run-sim"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULKA_BUILD_TESTS=OFF -DULKA_BUILD_BENCH=OFF >/dev/null
sim="$build/sim/ulka-sim"
if [ -n "$sample" ]; then
  cmake --build "$build" -j"$(nproc)" --target ulka-sim "ulka-sample-$sample" >/dev/null
  tool="$build/samples/ulka-sample-$sample"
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
