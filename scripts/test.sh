#!/usr/bin/env bash
# Set-up, configure, build (Release, warnings as errors) and run every test;
# then the concurrency tests again under ThreadSanitizer, and the stages under
# scripts/ci/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

bash scripts/ci/windows.sh

if [ "${LUMORA_SKIP_TSAN:-0}" != "1" ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_TSAN=ON \
    -DLUMORA_WERROR=ON
  cmake --build build-tsan -j "$jobs"
  # The longest trace history (history_size=7) keeps the earlier access's
  # stack of a report restorable, so that the suppressions of the worker
  # pool's own bookkeeping (tools/tsan.supp and the library's built-in ones)
  # can match it; with a shorter one such a report shows "failed to restore
  # the stack" and nothing matches it.
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$root/tools/tsan.supp" \
     ctest --output-on-failure -j "$jobs" -L concurrency)
fi

[ "${LUMORA_SKIP_ASAN:-0}" = "1" ] || bash scripts/ci/asan.sh
bash scripts/ci/clang.sh
bash scripts/ci/fuzz_arrow.sh
