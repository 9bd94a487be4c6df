#!/usr/bin/env bash
# Installs what is missing, builds and runs every test once:
#  1. build-asan: everything with the tests and the libFuzzer targets under
#     ASan and UBSan (clang), and the whole CTest suite there: the tests and
#     each fuzz target's kept regression inputs and random inputs for 2 s a
#     core;
#  2. build: the plain build tools/run-wall.sh and the benchmarks use, without
#     the tests, checked by the sample wall showing two live cameras.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
# Line tables are all a sanitizer report needs: full debug information
# doubles the compile time. The plain build carries none.
lines="-O2 -g1 -DNDEBUG"
started=$SECONDS
phase() { printf 'test.sh: %s (%d s so far)\n' "$1" $((SECONDS - started)); }

# Leaks inside the desktop libraries (fontconfig, GLib, GTK) are theirs.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
phase "sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDORIVAN_ASAN=ON -DDORIVAN_UBSAN=ON -DDORIVAN_BENCH=OFF \
  -DDORIVAN_FUZZ=ON -DDORIVAN_FUZZ_CMP=OFF -DDORIVAN_FUZZ_SECONDS=$((2 * jobs)) >/dev/null
cmake --build build-asan
phase "sanitizer suite"
# Many tests wait on peers and X servers part of the time: twice as many at
# once as there are cores keeps the cores busy.
ctest --test-dir build-asan -j$((2 * jobs)) --output-on-failure
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

phase "plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DDORIVAN_TESTS=OFF -DDORIVAN_BENCH=ON >/dev/null
cmake --build build
phase "plain check"
bin=build/bin
/usr/bin/python3 tests/display/sample_wall_test.py "$bin/vantrel" "$bin/wallhost" "$bin/viewhost" \
  "$bin/libkorvane.so" build/screenshots SampleWall.test_one_posted_file_shows_two_live_cameras_on_screen_1
# The benchmark programs start and list what they measure.
for source in $(grep -l 'benchmark/benchmark\.h' bench/*.cpp); do
  program=$bin/$(basename "$source" .cpp)
  if [ -x "$program" ]; then "$program" --benchmark_list_tests >/dev/null; fi
done
phase "done"
