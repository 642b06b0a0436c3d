#!/usr/bin/env bash
# Fuzzes the Arrow IPC ingestion for a bounded time (LUMORA_FUZZ_SECONDS,
# default 75) with AddressSanitizer and UBSan, starting from the corpus kept
# in tests/arrow/fuzz/corpus. Fails on any finding; the input that caused it
# is left in build-fuzz/ as crash-*, leak-*, timeout-* or oom-*.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${LUMORA_FUZZ_SECONDS:-75}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMORA_ASAN=ON -DLUMORA_FUZZ=ON -DLUMORA_WERROR=OFF \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF > build-fuzz.log 2>&1 || {
  cat build-fuzz.log
  exit 1
}
rm -f build-fuzz.log
cmake --build build-fuzz -j "$jobs" --target fuzz_arrow_ipc

# New inputs go to a scratch copy of the corpus, not into the repository.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/arrow/fuzz/corpus/* "$work/"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || true)}
status=0
./build-fuzz/tests/arrow/fuzz/fuzz_arrow_ipc "$work" \
  -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 > build-fuzz/fuzz.log 2>&1 || status=$?
# The statistics, or the sanitizer's report of a finding.
tail -n 100 build-fuzz/fuzz.log
if [ "$status" -ne 0 ]; then
  echo "fuzz_arrow: finding (exit $status); the input is saved under build-fuzz/"
  exit "$status"
fi
echo "fuzz_arrow: no finding in ${seconds}s"
