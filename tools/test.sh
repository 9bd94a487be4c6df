#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the fuzz
# targets briefly under ASan/UBSan (clang), then the whole CTest suite under
# ASan/UBSan, then the plain build (what tools/run-wall.sh runs, with the
# benchmarks) and its suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDORIVAN_FUZZ=ON -DDORIVAN_ASAN=ON -DDORIVAN_UBSAN=ON \
  -DDORIVAN_TESTS=OFF -DDORIVAN_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzzers
ctest --test-dir build-fuzz -L fuzz -j"$jobs" --output-on-failure

# Leaks inside the desktop libraries (fontconfig, GLib, GTK) are theirs.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDORIVAN_ASAN=ON -DDORIVAN_UBSAN=ON -DDORIVAN_BENCH=OFF >/dev/null
cmake --build build-asan
ctest --test-dir build-asan -j"$jobs" --output-on-failure
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build -j"$jobs" --output-on-failure
