#!/usr/bin/env bash
# The whole tree (library, tests, benchmarks) built in Release with clang and
# warnings as errors, then every test. Run by scripts/test.sh after set-up.
set -euo pipefail
cd "$(dirname "$0")/../.."

CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMORA_WERROR=ON
cmake --build build-clang -j "$(nproc)"
(cd build-clang && ctest --output-on-failure -j "$(nproc)")
