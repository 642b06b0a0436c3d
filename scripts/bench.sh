#!/usr/bin/env bash
# The main job: set up, build, and run the benchmark host, which drives the
# library through its C interface side by side with hnswlib on a synthetic
# clustered set and on Fashion-MNIST. Extra arguments go to the host
# (e.g. --dataset synthetic --n 20000 --threads 1,4,8).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target bench_host

data=build/data/fashion-mnist
src=/usr/share/datasets/fashion-mnist
mkdir -p "$data"
for f in train-images-idx3-ubyte t10k-images-idx3-ubyte; do
  if [ ! -f "$data/$f" ] && [ -f "$src/$f.gz" ]; then
    gunzip -c "$src/$f.gz" > "$data/$f.tmp" && mv "$data/$f.tmp" "$data/$f"
  fi
done

./build/bench/bench_host --fashion-dir "$data" "$@" | tee build/bench-report.md
