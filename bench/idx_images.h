// Reads IDX image files (plain, or gzip-compressed when the path ends in
// .gz) as floats in [0, 1]; used by the benchmarks that load Fashion-MNIST.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lumora::bench {

// At most `limit` images of `path`; their number and size go to count and dim.
inline bool read_idx(const std::string& path, std::vector<float>& out, std::size_t& count,
                     std::size_t& dim, std::size_t limit) {
  const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  std::FILE* f = gz ? popen(("gzip -dc '" + path + "' 2>/dev/null").c_str(), "r")
                    : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char h[16];
  bool ok = std::fread(h, 1, 16, f) == 16;
  auto be = [&](int o) {
    return (std::uint32_t(h[o]) << 24) | (std::uint32_t(h[o + 1]) << 16) |
           (std::uint32_t(h[o + 2]) << 8) | h[o + 3];
  };
  if (ok && be(0) == 0x803) {
    count = std::min<std::size_t>(be(4), limit);
    dim = std::size_t(be(8)) * be(12);
    std::vector<unsigned char> raw(count * dim);
    ok = std::fread(raw.data(), 1, raw.size(), f) == raw.size();
    out.resize(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = float(raw[i]) / 255.f;
  } else {
    ok = false;
  }
  if (gz) {
    pclose(f);
  } else {
    std::fclose(f);
  }
  return ok;
}

// Fashion-MNIST: at most n training images as the base and nq test images as
// the queries, from the first of LUMORA_BENCH_FASHION_DIR,
// build/data/fashion-mnist and /usr/share/datasets/fashion-mnist that holds
// the IDX files, uncompressed or gzipped.
inline bool read_fashion(std::size_t n, std::size_t nq, std::vector<float>& base,
                         std::vector<float>& queries, std::size_t& base_count,
                         std::size_t& query_count, std::size_t& dim) {
  std::vector<std::string> dirs;
  if (const char* e = std::getenv("LUMORA_BENCH_FASHION_DIR")) dirs.push_back(e);
  dirs.push_back("build/data/fashion-mnist");
  dirs.push_back("/usr/share/datasets/fashion-mnist");
  for (const std::string& dir : dirs) {
    for (const char* ext : {"", ".gz"}) {
      std::size_t qdim = 0;
      if (read_idx(dir + "/train-images-idx3-ubyte" + ext, base, base_count, dim, n) &&
          read_idx(dir + "/t10k-images-idx3-ubyte" + ext, queries, query_count, qdim, nq) &&
          qdim == dim) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace lumora::bench
