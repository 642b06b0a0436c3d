#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (LeakSanitizer on); the first finding ends the test that made it.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
start=$(date +%s)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_ASAN=ON -DLUMORA_WERROR=ON
cmake --build build-asan -j "$jobs"
(cd build-asan &&
   ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1" \
   LSAN_OPTIONS="report_objects=1" \
   UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
   ctest --output-on-failure -j "$jobs")

echo "asan: stage took $(( $(date +%s) - start )) s"
