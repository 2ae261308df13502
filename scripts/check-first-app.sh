#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, builds examples/first-app against the installed
# package with find_package (and once more with pkg-config), and runs it against the installed
# simulated aircraft.
#
#   scripts/check-first-app.sh <build directory>     (for example build/asan)
#
# Exit code: 0 when the example built and ran, 1 otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/check-first-app.sh <build directory>}

work=$(mktemp -d /tmp/ulka-first-app-XXXXXX)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$top/examples/first-app" -B "$work/app" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/app" -j"$(nproc)" >/dev/null
# The pkg-config file names the same headers and libraries.
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" c++ -std=c++17 "$top/examples/first-app/main.cpp" -o "$work/first-app-pc" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs ulka)

mkdir "$work/run"
"$work/prefix/bin/ulka-sim" --config-dir "$work/run" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  [ -s "$work/run/UserConfig.txt" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/run/UserConfig.txt" ]; then
  echo "check-first-app: the simulated aircraft did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi

set +e
(cd "$work/run" && timeout 120 "$work/app/first-app") >"$work/app.log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ] || ! grep -q '^Serial number: ' "$work/app.log" || ! grep -q '^Flight status: ' "$work/app.log"; then
  echo "check-first-app: first-app ended with exit code $status:" >&2
  cat "$work/app.log" >&2
  exit 1
fi
grep -E '^(Serial number|Flight status): ' "$work/app.log"
echo "check-first-app: the installed SDK builds and runs examples/first-app"
