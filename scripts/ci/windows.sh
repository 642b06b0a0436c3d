#!/usr/bin/env bash
# The Windows build: cross-builds lumora_index.dll, its tests and the C host
# with MinGW-w64 and runs the whole test suite under Wine (wine64), headless,
# in a fresh Wine prefix inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=${LUMORA_JOBS:-$(nproc)}
build=build-windows
start=$(date +%s)

cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DLUMORA_WERROR=ON
cmake --build "$build" -j "$jobs"

export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
wine64=$(sed -n 's/^LUMORA_WINE64:FILEPATH=//p' "$build/CMakeCache.txt")
if [ -z "$wine64" ] || [ ! -x "$wine64" ]; then
  echo "windows: wine64 not found" >&2
  exit 1
fi
# The first start creates the prefix (a few seconds); the Wine server then
# stays up for the test run and is stopped at the end.
"$wine64" cmd /c exit 0 >/dev/null 2>&1 || true
wineserver="$(dirname "$wine64")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

# Now and then Wine fails to start one of the many test processes at once
# (the test then "fails" in no time with no output at all); such a test is
# run a second time. A test that fails twice fails the stage.
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2)

echo "windows: cross-build and tests under Wine took $(( $(date +%s) - start )) s"
