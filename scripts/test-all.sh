#!/usr/bin/env bash
# Installs what is missing, checks the include rules, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, runs every libFuzzer target briefly, then builds
# again with ThreadSanitizer and runs the tests of the link core, of every module with threads of
# its own and of the flight modules.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
# The include rules first: a second before builds that take minutes.
scripts/check-includes.py

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# UDT and FFmpeg are not built with ThreadSanitizer; scripts/tsan.supp names their internals.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKA_SANITIZE=ON -DULKA_BUILD_BENCH=OFF
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan -j"$jobs" --output-on-failure
# The SDK as an application sees it: installed into a scratch prefix, examples/first-app built
# against it with find_package and run against the simulated aircraft.
scripts/check-first-app.sh build/asan

# Every libFuzzer target, side by side, under AddressSanitizer (clang only): 20 s each (60 s for
# the slowest), from seeds that already hold a long run's findings; an input may take 10 s and the
# run 2 GiB (tests/CMakeLists.txt and cmake/ulka.cmake define them).
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DULKA_SANITIZE=ON -DULKA_FUZZ=ON -DULKA_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
# Named one by one, so that a target missing here fails its ctest entry ("not found").
fuzz_targets=(link_sdk_fuzz link_v1_fuzz link_usbmc_fuzz link_v1_walk_fuzz link_engine_fuzz link_chunk_fuzz
  vehicle_push_decoders_fuzz flight_chunk_decoder_fuzz flight_mission_handlers_fuzz health_hms_push_fuzz
  kiv_link_recv_fuzz kiv_packet_fuzz kiv_trans_fuzz payload_decoders_fuzz payload_brem_answer_fuzz payload_file_mgr_fuzz
  payload_camera_version_fuzz sensing_push_fuzz sensing_stereo_fuzz sensing_h264_fuzz sensing_kx09_vga_fuzz)
cmake --build build/fuzz -j"$jobs" --target "${fuzz_targets[@]}"
ctest --test-dir build/fuzz -j"$jobs" --output-on-failure -L '^fuzz$'

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULKA_TSAN=ON -DULKA_BUILD_BENCH=OFF
cmake --build build/tsan -j"$jobs"
ctest --test-dir build/tsan -j"$jobs" --output-on-failure -L '^(link|flight|health|kiv|payload|sensing|vehicle)$'
