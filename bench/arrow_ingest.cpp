// Arrow IPC ingestion against the batch export, in one run: the 60 000
// Fashion-MNIST training images (784 floats each) inserted into a fresh index
// as one Arrow IPC stream through hnsw_insert_arrow_ipc, and the same rows
// through hnsw_insert_batch, alternating which goes first in each round.
// Also times the stream reader alone and checks that the vectors handed to
// the batch insertion are the stream's own bytes (no copy).
//
//   bench_arrow_ingest [--fashion-dir DIR] [--n N] [--rounds R] [--batch-rows B]
//
// DIR holds train-images-idx3-ubyte or its .gz (default: Debian's
// dataset-fashion-mnist folder). B rows per record batch (default: all in
// one batch).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arrow_ipc/reader.h"
#include "idx_images.h"
#include "lumora_index.h"
#include "stream_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The training images of `dir`, plain or gzip-compressed.
bool read_images(const std::string& dir, std::size_t limit, std::vector<float>& out,
                 std::size_t& count, std::size_t& dim) {
  const std::string plain = dir + "/train-images-idx3-ubyte";
  if (std::FILE* f = std::fopen(plain.c_str(), "rb")) {
    std::fclose(f);
    return lumora::bench::read_idx(plain, out, count, dim, limit);
  }
  return lumora::bench::read_idx(plain + ".gz", out, count, dim, limit);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/usr/share/datasets/fashion-mnist";
  std::size_t n = 60000, rounds = 2, batch_rows = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--fashion-dir")
      dir = next();
    else if (a == "--n")
      n = std::strtoull(next(), nullptr, 10);
    else if (a == "--rounds")
      rounds = std::strtoull(next(), nullptr, 10);
    else if (a == "--batch-rows")
      batch_rows = std::strtoull(next(), nullptr, 10);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<float> floats;
  std::size_t count = 0, dim = 0;
  if (!read_images(dir, n, floats, count, dim)) {
    std::fprintf(stderr, "Fashion-MNIST not found in %s (Debian package dataset-fashion-mnist)\n",
                 dir.c_str());
    return 1;
  }
  if (batch_rows == 0 || batch_rows > count) batch_rows = count;
  std::vector<std::uint64_t> ids(count);
  for (std::size_t i = 0; i < count; ++i) ids[i] = i + 1;

  // The stream: one schema, ceil(count / batch_rows) record batches.
  namespace ta = lumora::test::arrow;
  ta::StreamBuilder builder;
  builder.vector_schema(static_cast<std::int32_t>(dim));
  for (std::size_t first = 0; first < count; first += batch_rows) {
    const std::size_t rows = std::min(batch_rows, count - first);
    builder.batch(
        std::vector<std::uint64_t>(ids.begin() + first, ids.begin() + first + rows),
        std::vector<float>(floats.begin() + first * dim, floats.begin() + (first + rows) * dim),
        static_cast<std::int64_t>(dim));
  }
  const std::vector<std::uint8_t> stream = builder.end().take();
  std::printf("rows %zu, dim %zu, %zu record batch(es), stream %.1f MB\n", count, dim,
              (count + batch_rows - 1) / batch_rows, stream.size() / 1e6);

  // The reader alone, and where its float column lies.
  double reader_best = 1e30;
  bool in_place = true;
  for (int r = 0; r < 20; ++r) {
    const Clock::time_point t = Clock::now();
    auto opened = lumora::arrow_ipc::StreamReader::open(stream);
    if (!opened.ok()) return 1;
    for (;;) {
      auto item = opened.value().next();
      if (!item.ok()) return 1;
      if (!item.value().has_value()) break;
      const std::uint8_t* v = item.value()->columns[1].children[0].values;
      in_place &= v >= stream.data() && v < stream.data() + stream.size();
    }
    reader_best = std::min(reader_best, seconds_since(t));
  }

  double sum_batch = 0, sum_arrow = 0;
  std::vector<double> ratios;
  std::printf("\nround  first  hnsw_insert_batch s  hnsw_insert_arrow_ipc s  arrow/batch\n");
  for (std::size_t r = 0; r < rounds; ++r) {
    double t_batch = 0, t_arrow = 0;
    for (int k = 0; k < 2; ++k) {
      const bool arrow = (k == 0) == (r % 2 == 1);
      IndexHandle* h = hnsw_new(dim, 0, 0);
      const Clock::time_point t = Clock::now();
      const int got = arrow ? hnsw_insert_arrow_ipc(h, stream.data(), stream.size())
                            : hnsw_insert_batch(h, ids.data(), floats.data(), count, dim);
      const double s = seconds_since(t);
      if (got != static_cast<int>(count) || hnsw_len(h) != count) {
        std::fprintf(stderr, "%s inserted %d rows\n", arrow ? "arrow" : "batch", got);
        return 1;
      }
      hnsw_free(h);
      (arrow ? t_arrow : t_batch) = s;
    }
    sum_batch += t_batch;
    sum_arrow += t_arrow;
    ratios.push_back(t_arrow / t_batch);
    std::printf("%5zu  %-5s  %19.3f  %23.3f  %11.3f\n", r + 1, r % 2 == 1 ? "arrow" : "batch",
                t_batch, t_arrow, t_arrow / t_batch);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? 0
                        : ratios.size() % 2
                            ? ratios[ratios.size() / 2]
                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("\narrow/batch: all rounds %.3f, median round %.3f\n", sum_arrow / sum_batch, median);
  std::printf("reader alone (best of 20): %.1f us = %.2e of one batch insertion\n",
              reader_best * 1e6, reader_best / (sum_batch / rounds));
  std::printf("vectors handed over from the stream's own bytes: %s\n", in_place ? "yes" : "NO");
  return in_place ? 0 : 1;
}
