#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test, then builds the link core again with ThreadSanitizer and runs its tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKA_SANITIZE=ON -DULKA_BUILD_BENCH=OFF
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan -j"$jobs" --output-on-failure

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKA_TSAN=ON -DULKA_BUILD_BENCH=OFF
cmake --build build/tsan -j"$jobs"
ctest --test-dir build/tsan -j"$jobs" --output-on-failure -L '^link$'
