#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need. Idempotent: does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc clang libomp-dev make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libtbb-dev
  libflatbuffers-dev flatbuffers-compiler
  libhnswlib-dev libfaiss-dev gnuplot-nox dataset-fashion-mnist
  python3 python3-numpy
  clang-14 libclang-rt-14-dev llvm-14
)

# The Arrow fixture writer runs on Node; Debian's nodejs and npm only when no
# node or npm is there already.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Arrow writer of the test fixtures: the versions pinned in its lock file.
writer="$(dirname "$0")/../tests/arrow/writer"
if ! cmp -s "$writer/package-lock.json" "$writer/node_modules/.lumora-lock" 2>/dev/null; then
  echo "setup: npm ci in tests/arrow/writer"
  (cd "$writer" && npm ci --no-audit --no-fund --loglevel=error &&
     cp package-lock.json node_modules/.lumora-lock)
fi
