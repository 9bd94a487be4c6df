#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the fuzz
# targets briefly under ASan/UBSan (clang), then the whole CTest suite.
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

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build -j"$jobs" --output-on-failure
