#!/usr/bin/env bash
# Runs the AddressSanitizer build's tests on a machine loaded about three times over: two busy
# loops per core at normal priority and a parallel build of a second copy of the tree (memory
# and file traffic), with ctest at twice as many jobs as cores, each test repeated until it
# fails. A test that depends on how fast or idle the machine is shows up here.
#
#   scripts/stress-tests.sh [-R regex] [-n repeats] [-j jobs] [-B build-dir] [--no-build-load]
#
# The build directory (default build/asan) must already be built. Everything the script starts
# is stopped when it ends, however it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

cores=$(nproc)
regex=""
repeats=3
jobs=$((2 * cores))
build=build/asan
buildLoad=1
while [ $# -gt 0 ]; do
    case "$1" in
    -R) regex=$2; shift 2 ;;
    -n) repeats=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -B) build=$2; shift 2 ;;
    --no-build-load) buildLoad=0; shift ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "no tests in $build: build it first (see README)" >&2
    exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ulka-stress.XXXXXX")
loadPids=()
ctestPid=""
stopLoad() {
    [ -n "$ctestPid" ] && kill -TERM -- "-$ctestPid" 2>/dev/null || true
    # Every load runs in a session of its own, so its whole group goes with it.
    for pid in "${loadPids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    for pid in "${loadPids[@]}"; do wait "$pid" 2>/dev/null || true; done
    loadPids=()
    rm -rf "$scratch"
}
trap stopLoad EXIT
trap 'exit 130' INT TERM

for _ in $(seq $((2 * cores))); do
    setsid bash -c 'while :; do :; done' &
    loadPids+=($!)
done
if [ "$buildLoad" = 1 ]; then
    # A second copy of the tree, built over and over without the compiler cache.
    git archive HEAD | tar -x -C "$scratch"
    setsid bash -c '
        cd "$1" || exit 1
        cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKA_SANITIZE=ON -DULKA_BUILD_BENCH=OFF >/dev/null 2>&1 || exit 1
        while :; do
            cmake --build build -j"$2" >/dev/null 2>&1 || true
            cmake --build build --target clean >/dev/null 2>&1 || true
        done' stress-build "$scratch" "$cores" &
    loadPids+=($!)
fi
sleep 5
echo "load: $((2 * cores)) busy loops$([ "$buildLoad" = 1 ] && echo " and a build of a second copy"); $(cut -d' ' -f1-3 /proc/loadavg)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp}
log=$build/stress-tests.log
args=(--test-dir "$build" -j"$jobs" --repeat until-fail:"$repeats" --output-on-failure)
[ -n "$regex" ] && args+=(-R "$regex")
start=$(date +%s)
rc=0
# In the background, so that a TERM sent to this script stops the run at once, load included
# (bash runs its traps only between commands).
setsid ctest "${args[@]}" >"$log" 2>&1 &
ctestPid=$!
wait "$ctestPid" || rc=$?
ctestPid=""
end=$(date +%s)

echo "ctest -j$jobs --repeat until-fail:$repeats${regex:+ -R $regex}: $((end - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E '^[0-9]+% tests passed' "$log" || true
if [ "$rc" != 0 ]; then
    echo "failed (output in $log):"
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || tail -n 20 "$log"
fi
exit "$rc"
