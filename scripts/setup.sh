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
)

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
