#!/usr/bin/env bash
# The main job: set up, build, and run the benchmark host, which builds
# Fashion-MNIST (Debian's dataset-fashion-mnist) in the library through its C
# interface, in hnswlib and in FAISS's HNSW with the same graph parameters,
# and reports recall@10 against queries per second for every system and
# search path: a markdown table on standard output, CSV and PNG under
# build/bench/. Progress goes to standard error. Extra arguments go to the
# host (see ./build/bench/bench_host --help), e.g. --synthetic 20000,128 or
# --threads 1,4 --ef 10,40,160.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target bench_host >&2

data=build/data/fashion-mnist
src=/usr/share/datasets/fashion-mnist
mkdir -p "$data"
for f in train-images-idx3-ubyte t10k-images-idx3-ubyte; do
  if [ ! -f "$data/$f" ] && [ -f "$src/$f.gz" ]; then
    gunzip -c "$src/$f.gz" > "$data/$f.tmp" && mv "$data/$f.tmp" "$data/$f"
  fi
done

exec ./build/bench/bench_host --fashion-dir "$data" --out build/bench "$@"
