// The benchmark host: builds an index of one data set through the library's C
// interface, the way an embedding process would, and beside it the same data
// in hnswlib and in FAISS's HNSW with the same M and ef_construction, all in
// this one process; then sweeps the search breadth and reports recall@10
// against exact cosine neighbours and queries per second for every system
// and search path. Run with --help for the options.
//
// Every figure of one run comes from the same process on the same machine, so
// the ratios between the systems are what to read; absolute times vary with
// the machine's load.
#include <dlfcn.h>
#include <faiss/IndexHNSW.h>
#include <hnswlib/hnswlib.h>
#include <omp.h>
#include <sys/stat.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arrow_ipc/reader.h"
#include "bench_data.h"
#include "idx_images.h"
#include "lumora_index.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, so an adjustment of the system time during a run cannot
// distort a build or sweep figure.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Neighbours asked for per query, and the stride of the flat per-query arrays: query q owns slots
// q * kK up to q * kK + kK. It is stored in the exact-neighbour cache header too, so changing it
// makes existing cache files be recomputed.
constexpr std::size_t kK = 10;

// ------------------------------------------------------------- progress ---

// Progress of one step on standard error: nothing for steps shorter than a
// second; after that, redrawn in place five times a second on a terminal, or
// a plain line every ten seconds otherwise; one closing line.
class Progress {
 public:
  // The drawing thread starts at once and runs until finish(). Whether standard error is a
  // terminal is asked once here, and decides between redrawing one line and printing plain ones.
  Progress(std::string label, std::size_t total, std::string unit = "rows")
      : label_(std::move(label)), unit_(std::move(unit)), total_(total),
        tty_(isatty(STDERR_FILENO) != 0), start_(Clock::now()),
        drawer_([this] { run(); }) {}
  // The drawing thread holds a pointer to this object, so a copy would share neither thread nor
  // state correctly. Deleting the copies also rules out moves.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { finish(); }

  // Called from many worker threads at once. Relaxed order is enough because the count feeds the
  // display and nothing else is published through it.
  void add(std::size_t k) { done_.fetch_add(k, std::memory_order_relaxed); }
  // For one long call whose progress cannot be seen: only the time passed.
  void unknown() { unknown_ = true; }

  // Stops the drawing thread and prints the closing line. It may be called early, to end the
  // display at a chosen point; the destructor then calls it again and returns at the stopped_
  // check instead of joining twice.
  void finish() {
    {
      // Setting stopped_ under the mutex means the drawing thread cannot miss the notification
      // between testing the flag and going to sleep. The lock must be released before the join
      // below, because that thread needs it to wake up; holding it would deadlock.
      std::lock_guard<std::mutex> g(m_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    // Once joined, the drawing thread can no longer redraw over the closing line.
    drawer_.join();
    const double s = seconds_since(start_);
    // The closing line reports total_ rather than the rows counted so far, which is why a step
    // that calls unknown() still ends with a full count and rate. The one-second threshold also
    // keeps the division by s away from zero.
    if (s >= 1.0) {
      done_ = total_;
      std::fprintf(stderr, "%s%s: %zu %s in %.1f s (%.0f %s/s)\n", tty_ ? "\r\033[K" : "",
                   label_.c_str(), total_, unit_.c_str(), s, double(total_) / s, unit_.c_str());
    }
  }

 private:
  // The mutex is held except while waiting, so finish() blocks until a line being printed is
  // complete. The wait returns false on each 200 ms timeout, which draws once more, and true when
  // stopped_ is set, which ends the loop.
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    double last_plain = 0;
    while (!cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return stopped_; })) {
      const double s = seconds_since(start_);
      if (s < 1.0) continue;
      // Without a terminal, last_plain == 0 means nothing has been printed yet. The first line
      // then comes at about 2 s, and the next ones at least 10 s apart: about 2, 12 and 22 s.
      if (!tty_ && s - last_plain < 10.0 && last_plain > 0) continue;
      if (!tty_ && last_plain == 0 && s < 2.0) continue;
      last_plain = s;
      if (unknown_) {
        std::fprintf(stderr, "%s%s: %.0f s%s", tty_ ? "\r\033[K" : "", label_.c_str(), s,
                     tty_ ? "" : "\n");
        std::fflush(stderr);
        continue;
      }
      // Clamped so that the percentage stays within 100 and total_ - done cannot wrap around.
      const std::size_t done = std::min(done_.load(std::memory_order_relaxed), total_);
      char eta[48] = "";
      const double rate = double(done) / s;
      // The estimate needs some progress, or the rate would be zero. With 3000 of 12000 rows done
      // after 6 s the rate is 500 rows/s, and the remaining 9000 rows give 18 s left.
      if (done > 0 && done < total_) {
        std::snprintf(eta, sizeof eta, ", %.0f s left", double(total_ - done) / rate);
      }
      std::fprintf(stderr, "%s%s: %zu/%zu %s (%.0f%%), %.0f %s/s%s, %.0f s%s",
                   tty_ ? "\r\033[K" : "", label_.c_str(), done, total_, unit_.c_str(),
                   total_ ? 100.0 * double(done) / double(total_) : 100.0, rate, unit_.c_str(),
                   eta, s, tty_ ? "" : "\n");
      std::fflush(stderr);
    }
  }

  std::string label_, unit_;
  std::size_t total_;
  bool tty_;
  Clock::time_point start_;
  std::atomic<std::size_t> done_{0};
  // Atomic because it is set after the constructor has already started the drawing thread that
  // reads it.
  std::atomic<bool> unknown_{false};
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_, and the condition that cv_ waits for.
  bool stopped_ = false;
  std::thread drawer_;  // last: started once everything above exists
};

std::string threads_label(unsigned t) {
  return std::to_string(t) + (t == 1 ? " thread" : " threads");
}

using bench_data::parallel_for;

// ------------------------------------------------------------- data sets ---

struct Dataset {
  std::string name;     // used in file names and headings
  std::string source;   // where the vectors came from
  std::string cache;    // the exact-neighbour cache file, next to the data
  std::size_t dim = 0, n = 0, nq = 0;
  // Row-major: row i starts at i * dim. The row number i is the identifier in every system, which
  // lets answers index straight into this array.
  std::vector<float> base;     // n x dim, as given to every system
  std::vector<float> queries;  // nq x dim
  // Being non-empty is what makes build_lumora ingest the stream itself instead of passing the
  // decoded base rows.
  std::vector<std::uint8_t> arrow;  // the Arrow IPC stream, when read from one
  // Exact neighbours: nq x kK identifiers (row numbers) and cosine distances.
  std::vector<std::uint32_t> truth;
  // Ascending within a query, so slot kK - 1 holds the distance that recall_of uses as its limit.
  // With fewer than kK base rows the spare slots hold UINT32_MAX in truth and infinity here.
  std::vector<double> truth_dist;
};

// True for whatever stat can reach, directories included.
bool file_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Creates each prefix in turn: "build/data/x" makes "build", then "build/data", then
// "build/data/x". Starting at 1 keeps the empty prefix of an absolute path out. Results are
// ignored because an existing folder also reports an error; a folder that could not be made shows
// up when a file in it fails to open.
void make_dirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
  }
}

// Each row is written as a 4-byte dimension followed by its floats, in the byte order of this
// machine. The data goes to a temporary name first and is renamed only when complete, so an
// interrupted run does not leave a truncated file under the final name.
bool write_fvecs(const std::string& path, const std::vector<float>& v, std::size_t dim) {
  std::ofstream f(path + ".tmp", std::ios::binary);
  const auto d = static_cast<std::int32_t>(dim);
  for (std::size_t off = 0; off < v.size(); off += dim) {
    f.write(reinterpret_cast<const char*>(&d), 4);
    f.write(reinterpret_cast<const char*>(&v[off]), std::streamsize(dim * 4));
  }
  // Closing flushes the buffer, so a full disk can surface only here; the stream state has to be
  // tested afterwards.
  f.close();
  return f && std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
}

// Clustered Gaussian points: 100 centres, spread 0.35 around each. Written as
// base.fvecs and queries.fvecs in the data folder, where the exact
// neighbours are cached too.
Dataset make_synthetic(std::size_t n, std::size_t dim, std::size_t nq, const std::string& dir) {
  Dataset d;
  d.name = "synthetic-" + std::to_string(n) + "x" + std::to_string(dim);
  d.dim = dim;
  d.n = n;
  d.nq = nq;
  bench_data::Dataset s = bench_data::make_synthetic(n, nq, dim);
  d.base = std::move(s.base);
  d.queries = std::move(s.queries);
  const std::string folder = dir + "/" + d.name;
  make_dirs(folder);
  // A failure only warns, since the run goes on with the vectors in memory and does not read these
  // files back.
  if (!write_fvecs(folder + "/base.fvecs", d.base, dim) ||
      !write_fvecs(folder + "/queries.fvecs", d.queries, dim)) {
    std::fprintf(stderr, "could not write the synthetic set to %s\n", folder.c_str());
  }
  d.source = "clustered Gaussian points (seed 42), " + folder;
  // The query count is part of the name, so runs with different --queries values keep separate
  // caches beside the same vectors.
  d.cache = folder + "/truth-q" + std::to_string(nq) + ".bin";
  return d;
}

// The 60000 training images are the base, the first test images the queries.
bool load_fashion(const std::string& dir, std::size_t nq, Dataset& d) {
  // The base is read without a limit and the queries up to nq. The two image sizes must agree,
  // because both arrays are later walked with the one d.dim. On failure d may be partly filled,
  // and the caller must not use it.
  std::size_t dim2 = 0;
  if (!lumora::bench::read_idx(dir + "/train-images-idx3-ubyte", d.base, d.n, d.dim, SIZE_MAX) ||
      !lumora::bench::read_idx(dir + "/t10k-images-idx3-ubyte", d.queries, d.nq, dim2, nq) ||
      dim2 != d.dim) {
    return false;
  }
  d.name = "fashion-mnist-" + std::to_string(d.n) + "x" + std::to_string(d.dim);
  d.source = "Fashion-MNIST, " + dir;
  d.cache = dir + "/truth-q" + std::to_string(d.nq) + ".bin";
  return true;
}

// The identifiers and vectors of a two-column Arrow IPC stream, read with the
// library's own stream reader so that the peers get the rows the library
// ingests from the same bytes.
bool read_arrow_rows(const std::vector<std::uint8_t>& bytes, std::vector<std::uint64_t>& ids,
                     std::vector<float>& vectors, std::size_t& dim, std::string& err) {
  namespace aipc = lumora::arrow_ipc;
  auto opened = aipc::StreamReader::open(bytes);
  if (!opened.ok()) {
    err = opened.error().text();
    return false;
  }
  aipc::StreamReader reader = std::move(opened).value();
  // The order of the tests matters: the item type and list size are looked at only once the second
  // column is known to be a fixed-size list. A list size of zero or less is refused because it
  // becomes the dimension, which inverse_norms divides by.
  if (reader.num_fields() != 2 || !reader.field(0).type().is_uint64() ||
      !reader.field(1).type().is_fixed_size_list() ||
      !reader.field(1).type().item_field().type().is_float32() ||
      reader.field(1).type().list_size() <= 0) {
    err = "expected a UInt64 column and a FixedSizeList<Float32> column";
    return false;
  }
  dim = static_cast<std::size_t>(reader.field(1).type().list_size());
  // Reads batch after batch and appends to ids and vectors. An error ends the loop with false, an
  // empty item marks the end of the stream and returns true.
  for (;;) {
    auto item = reader.next();
    if (!item.ok()) {
      err = item.error().text();
      return false;
    }
    if (!item.value()) return true;
    const aipc::RecordBatchView& batch = *item.value();
    const std::size_t n = batch.rows;
    const aipc::ArrayView& floats = batch.columns[1].children[0];
    // The copy below takes n * dim floats, so the child array must hold exactly that many: 3 rows
    // of 4 floats need a length of 12.
    if (floats.length != n * dim) {
      err = "a vector column of " + std::to_string(floats.length) + " floats for " +
            std::to_string(n) + " rows";
      return false;
    }
    // The rows so far give the offset of this batch. After a first batch of 1000 rows, a second
    // one starts at identifier 1000 and at float 1000 * dim.
    const std::size_t old = ids.size();
    ids.resize(old + n);
    // An empty batch may come with a null values pointer, which memcpy must not be given even for
    // zero bytes.
    if (n != 0) std::memcpy(ids.data() + old, batch.columns[0].values, n * sizeof(std::uint64_t));
    vectors.resize((old + n) * dim);
    if (n != 0) std::memcpy(vectors.data() + old * dim, floats.values, n * dim * sizeof(float));
  }
}

// Rows of an Arrow IPC stream (UInt64 identifiers, FixedSizeList<Float32>
// vectors). The identifiers must be the row numbers 0..n-1, as the results
// are checked by row. The queries are nq rows spread evenly over the stream
// (so each query is itself in every index).
bool load_arrow(const std::string& path, std::size_t nq, Dataset& d) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // The raw bytes are kept as well as decoded: the library ingests the stream, while the peers,
  // the exact neighbours and the recall use the decoded rows.
  d.arrow.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::vector<std::uint64_t> ids;
  std::string err;
  if (!read_arrow_rows(d.arrow, ids, d.base, d.dim, err)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
    return false;
  }
  d.n = ids.size();
  // Search results are turned into row numbers without a lookup table, so one identifier out of
  // place would make recall compare the wrong vectors.
  for (std::size_t i = 0; i < d.n; ++i) {
    if (ids[i] != i) {
      std::fprintf(stderr, "%s: identifier %llu at row %zu; the rows must be numbered from 0\n",
                   path.c_str(), static_cast<unsigned long long>(ids[i]), i);
      return false;
    }
  }
  // Capping at the number of rows keeps the picked rows distinct. For an empty stream nq becomes 0
  // as well, so the loop below does not divide by it, and main rejects the set.
  d.nq = std::min(nq, d.n);
  d.queries.resize(d.nq * d.dim);
  for (std::size_t q = 0; q < d.nq; ++q) {
    // Integer scaling spreads the picks: with 10 rows and 4 queries they are rows 0, 2, 5 and 7.
    const std::size_t row = q * d.n / d.nq;
    std::copy_n(&d.base[row * d.dim], d.dim, &d.queries[q * d.dim]);
  }
  // For a path without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the
  // whole string. The name is then cut at its first dot: "dir/set.v2.arrows" becomes "set".
  std::string stem = path.substr(path.find_last_of('/') + 1);
  d.name = "arrow-" + stem.substr(0, stem.find('.')) + "-" + std::to_string(d.n) + "x" +
           std::to_string(d.dim);
  d.source = "Arrow IPC stream " + path + " (queries: rows of the stream)";
  d.cache = path + ".truth-q" + std::to_string(d.nq) + ".bin";
  return true;
}

// ----------------------------------------------------- exact neighbours ---

std::vector<double> inverse_norms(const std::vector<float>& v, std::size_t dim) {
  // One inverse length per row, so a cosine costs two multiplications instead of a square root and
  // a division. A zero row gets 0 rather than infinity, which puts it at distance 1 from
  // everything. dim must not be zero.
  std::vector<double> out(v.size() / dim);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += double(v[i * dim + j]) * v[i * dim + j];
    out[i] = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
  }
  return out;
}

// Eight independent double sums, so the compiler can keep them in vector
// registers without reordering any one of them.
double dot_double(const float* a, const float* b, std::size_t dim) {
  // The tail after the last full block of eight goes into the final sum one product at a time: for
  // 100 floats, 12 blocks cover 96 and the tail adds 4. The order of additions is fixed, so
  // compute_truth and recall_of get the same value for the same pair.
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    for (int l = 0; l < 8; ++l) acc[l] += double(a[j + l]) * double(b[j + l]);
  }
  double s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; j < dim; ++j) s += double(a[j]) * double(b[j]);
  return s;
}

// Cosine distance in double precision: 1 - a.b / (|a| |b|).
double cosine_double(const float* a, double inv_a, const float* b, double inv_b, std::size_t dim) {
  return 1.0 - dot_double(a, b, dim) * inv_a * inv_b;
}

// Passing an earlier result as h continues that hash, so several buffers can be hashed as if they
// were one.
std::uint64_t fnv1a(const void* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

// Written to and read from disk as raw memory: 8 characters and five 8-byte integers, 48 bytes
// without padding. A change to the fields changes the file format; give it another magic then, so
// that older files are rejected.
struct TruthHeader {
  char magic[8];
  std::uint64_t n, dim, nq, k, hash;
};

// The inner call hashes the base and its result seeds the hash of the queries, so a change in
// either invalidates the cache.
std::uint64_t data_hash(const Dataset& d) {
  return fnv1a(d.queries.data(), d.queries.size() * 4,
               fnv1a(d.base.data(), d.base.size() * 4));
}

// Returns false for a cache that is absent, short or made from other data, and main then
// recomputes it. A file cut off after the header leaves the truth arrays resized but partly
// filled; compute_truth assigns both afresh.
bool load_truth(Dataset& d) {
  std::ifstream f(d.cache, std::ios::binary);
  TruthHeader h{};
  if (!f || !f.read(reinterpret_cast<char*>(&h), sizeof h)) return false;
  // The hash comes last because it reads every vector; the cheap size comparisons turn away most
  // mismatches before it is computed.
  if (std::memcmp(h.magic, "LUMTRUTH", 8) != 0 || h.n != d.n || h.dim != d.dim ||
      h.nq != d.nq || h.k != kK || h.hash != data_hash(d)) {
    return false;
  }
  d.truth.resize(d.nq * kK);
  d.truth_dist.resize(d.nq * kK);
  return bool(f.read(reinterpret_cast<char*>(d.truth.data()), std::streamsize(d.truth.size() * 4))) &&
         bool(f.read(reinterpret_cast<char*>(d.truth_dist.data()),
                     std::streamsize(d.truth_dist.size() * 8)));
}

// Uses the same temporary name and rename as write_fvecs, so load_truth does not meet a
// half-written file. Failing to save costs only the recomputation in the next run, hence a
// warning.
void save_truth(const Dataset& d) {
  TruthHeader h{};
  std::memcpy(h.magic, "LUMTRUTH", 8);
  h.n = d.n;
  h.dim = d.dim;
  h.nq = d.nq;
  h.k = kK;
  h.hash = data_hash(d);
  std::ofstream f(d.cache + ".tmp", std::ios::binary);
  f.write(reinterpret_cast<const char*>(&h), sizeof h);
  f.write(reinterpret_cast<const char*>(d.truth.data()), std::streamsize(d.truth.size() * 4));
  f.write(reinterpret_cast<const char*>(d.truth_dist.data()), std::streamsize(d.truth_dist.size() * 8));
  f.close();
  if (!f || std::rename((d.cache + ".tmp").c_str(), d.cache.c_str()) != 0) {
    std::fprintf(stderr, "could not write the exact-neighbour cache %s\n", d.cache.c_str());
  }
}

// Brute force over every base row for every query, on all hardware threads.
void compute_truth(Dataset& d, std::vector<double>& inv_base, std::vector<double>& inv_q) {
  // Each query writes its own kK slots, so the worker threads need no lock.
  d.truth.assign(d.nq * kK, 0);
  d.truth_dist.assign(d.nq * kK, 0);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  Progress p("exact neighbours of " + d.name, d.nq, "queries");
  parallel_for(d.nq, hw, [&](std::size_t q) {
    // One scratch buffer per thread, reused from query to query to avoid allocating each time. It
    // holds a pair for each base row: 60000 rows at 16 bytes are about 1 MB per thread.
    thread_local std::vector<std::pair<double, std::uint32_t>> scored;
    scored.resize(d.n);
    const float* qv = &d.queries[q * d.dim];
    for (std::size_t i = 0; i < d.n; ++i) {
      scored[i] = {cosine_double(qv, inv_q[q], &d.base[i * d.dim], inv_base[i], d.dim),
                   std::uint32_t(i)};
    }
    const std::size_t k = std::min(kK, d.n);
    // Pairs compare by distance first and row number second, so equal distances are listed by the
    // lower row and the result does not depend on the thread count.
    std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(k), scored.end());
    // With fewer than kK base rows the spare slots get infinity, so the limit that recall_of takes
    // from the last slot accepts each row of such a small set.
    for (std::size_t j = 0; j < kK; ++j) {
      d.truth[q * kK + j] = j < k ? scored[j].second : UINT32_MAX;
      d.truth_dist[q * kK + j] = j < k ? scored[j].first : INFINITY;
    }
    p.add(1);
  });
}

// ----------------------------------------------------------- the systems ---

// What every system answers for every query of one sweep: up to kK row
// numbers, nearest first.
struct Answers {
  std::vector<std::uint32_t> ids;  // nq x kK
  // One byte is enough because a search writes at most kK identifiers. Slots past the count keep
  // their UINT32_MAX fill.
  std::vector<std::uint8_t> count;
};

// recall@10: the share of returned rows that are as near to the query as its
// 10th exact neighbour (so rows tied with it count). Distances of returned
// rows are recomputed exactly; a row returned twice counts once.
double recall_of(const Dataset& d, const Answers& a, const std::vector<double>& inv_base,
                 const std::vector<double>& inv_q) {
  std::size_t hit = 0;
  for (std::size_t q = 0; q < d.nq; ++q) {
    // The small allowance absorbs rounding. If the 10th exact neighbour is at 0.25, a returned row
    // at exactly 0.25 counts even when the exact list names a different row.
    const double limit = d.truth_dist[q * kK + kK - 1] + 1e-9;
    const std::uint32_t* got = &a.ids[q * kK];
    for (std::size_t j = 0; j < a.count[q]; ++j) {
      // Skips identifiers that are not rows, which would read outside the base, and those already
      // seen earlier in the same answer: in 7, 3, 7 the second 7 is not counted.
      if (got[j] >= d.n || std::find(got, got + j, got[j]) != got + j) continue;
      const double dist = cosine_double(&d.queries[q * d.dim], inv_q[q], &d.base[got[j] * d.dim],
                                        inv_base[got[j]], d.dim);
      if (dist <= limit) ++hit;
    }
  }
  // The divisor is kK per query whatever was returned, so a short answer or a failed search lowers
  // recall.
  return double(hit) / double(d.nq * kK);
}

struct Row {  // one point of a curve
  std::string system, path;
  unsigned threads = 1;
  std::size_t ef = 0;
  // build_s belongs to the whole index, and is repeated in each row measured on it.
  double recall = 0, qps = 0, build_s = 0;
};

// One search path of one built system: how to set its breadth and how to
// answer query q into ids[0..kK) (returning how many it wrote). The closures
// own the index.
struct SearchPath {
  std::string system, path;
  // The same count is used to build the index and to split the queries.
  unsigned threads = 1;
  double build_s = 0;
  // Sets the breadth on the index itself, so paths that share an index share the setting. It has
  // to be called again before each sweep, and not while searches are running.
  std::function<void(std::size_t)> set_ef;
  // Called from several threads at once, so an implementation may keep no unguarded state of its
  // own.
  std::function<std::size_t(std::size_t, std::uint32_t*)> search;
};

struct Run {
  // These are references: the data set and the inverse norms must outlive the Run.
  const Dataset& d;
  const std::vector<double>& inv_base;
  const std::vector<double>& inv_q;
  FILE* neighbours;  // optional dump of every answer
  double min_seconds;  // shortest timed run of one sweep
  std::vector<Row> rows;

  // All queries through one path at one breadth, split among the threads.
  void sweep(const SearchPath& sp, std::size_t ef) {
    // Done before the worker threads start and outside the timed section.
    sp.set_ef(ef);
    Answers a;
    a.ids.assign(d.nq * kK, UINT32_MAX);
    a.count.assign(d.nq, 0);
    Progress p(sp.system + " " + sp.path + ", ef " + std::to_string(ef) + ", " +
                   threads_label(sp.threads),
               d.nq, "queries");
    const auto t0 = Clock::now();
    parallel_for(d.nq, sp.threads, [&](std::size_t q) {
      // Each query writes its own count and its own kK slots, which is why the threads can share
      // the answers without a lock.
      a.count[q] = static_cast<std::uint8_t>(sp.search(q, &a.ids[q * kK]));
      p.add(1);
    });
    // Taken before finish(), which joins the drawing thread and may print; neither belongs in the
    // measured time.
    double s = seconds_since(t0);
    p.finish();
    // Short sweeps are timed again over repeated passes (the answers are
    // those of the first), so that thread start and timer resolution do not
    // decide the rate.
    std::size_t passes = 1;
    // The clock restarts, so the first pass is left out of the rate. If a pass of 1000 queries
    // takes about 0.05 s and the minimum is 0.3 s, roughly six passes run; six passes in 0.31 s
    // give 6000 / 0.31, about 19355 queries per second.
    if (s < min_seconds) {
      // Repeated passes write here so that recall and the dump below keep the answers of the first
      // pass.
      std::vector<std::uint32_t> scratch(d.nq * kK);
      const auto t1 = Clock::now();
      passes = 0;
      do {
        parallel_for(d.nq, sp.threads,
                     [&](std::size_t q) { (void)sp.search(q, &scratch[q * kK]); });
        ++passes;
        s = seconds_since(t1);
      } while (s < min_seconds);
    }
    rows.push_back(Row{sp.system, sp.path, sp.threads, ef, recall_of(d, a, inv_base, inv_q),
                       double(d.nq * passes) / s, sp.build_s});
    // Lines vary in length: five fixed columns, then as many identifiers as the query returned,
    // nearest first.
    if (neighbours != nullptr) {
      for (std::size_t q = 0; q < d.nq; ++q) {
        std::fprintf(neighbours, "%s,%s,%u,%zu,%zu", sp.system.c_str(), sp.path.c_str(),
                     sp.threads, ef, q);
        for (std::size_t j = 0; j < a.count[q]; ++j) {
          std::fprintf(neighbours, ",%u", a.ids[q * kK + j]);
        }
        std::fputc('\n', neighbours);
      }
    }
  }
};

struct Options {
  std::size_t m = 16, ef_construction = 100, nq = 1000;
  std::vector<std::size_t> efs = {10, 20, 40, 80, 160, 320};
  // Empty until parse_args fills in the default, which depends on the machine.
  std::vector<unsigned> threads;
  std::string out = "build/bench", data_dir = "build/data",
              fashion_dir = "build/data/fashion-mnist", arrow;
  // Zero stands for no synthetic set, which is how main chooses between the sources.
  std::size_t synthetic_n = 0, synthetic_dim = 0;
  double min_time = 0.3;
  bool save_neighbours = false, peers = true;
};

using ArrowInsert = int (*)(IndexHandle*, const std::uint8_t*, std::size_t);

// The Arrow IPC ingestion, looked up at run time so that the host also runs
// against a library that does not export it yet.
ArrowInsert arrow_insert_export() {
  // Searches the program and the libraries loaded with it, and gives null when the symbol is
  // absent. main tests for that before building from a stream, so build_lumora calls the result
  // directly.
  return reinterpret_cast<ArrowInsert>(dlsym(RTLD_DEFAULT, "hnsw_insert_arrow_ipc"));
}

double build_lumora(const Dataset& d, unsigned threads, IndexHandle* h) {
  // Caps TBB's parallelism, the calling thread included, for as long as this object lives. It ends
  // with the function, so the searches that follow are not affected.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  // One call builds the whole graph, so only its time can be shown.
  Progress p("lumora build, " + threads_label(threads) + " (one call)", d.n);
  p.unknown();
  const auto t0 = Clock::now();
  int r;
  if (!d.arrow.empty()) {
    r = arrow_insert_export()(h, d.arrow.data(), d.arrow.size());
  } else {
    std::vector<std::uint64_t> ids(d.n);
    // Identifiers are the row numbers, so a search result can be used directly as an index into
    // the base.
    std::iota(ids.begin(), ids.end(), 0);
    r = hnsw_insert_batch(h, ids.data(), d.base.data(), d.n, d.dim);
  }
  const double s = seconds_since(t0);
  p.finish();
  // Both calls are expected to return the number of rows inserted. Anything else ends the program,
  // because figures from a partial index could not be compared with the others.
  if (r != static_cast<int>(d.n)) {
    std::fprintf(stderr, "lumora: %s returned %d for %zu rows\n",
                 d.arrow.empty() ? "hnsw_insert_batch" : "hnsw_insert_arrow_ipc", r, d.n);
    std::exit(1);
  }
  return s;
}

// The three search exports on one index; the flat cache is built after the
// graph (the other two paths do not read it).
void add_lumora(std::vector<SearchPath>& out, const Dataset& d, const Options& o,
                unsigned threads) {
  // The handle is shared by the closures of the three paths and released through hnsw_free when
  // the last of them is destroyed.
  std::shared_ptr<IndexHandle> h(hnsw_new(d.dim, o.m, o.ef_construction), hnsw_free);
  const double build_s = build_lumora(d, threads, h.get());
  // Runs after build_s has been taken, so the build rate does not include the flat cache.
  hnsw_build_flat_cache(h.get());
  using Fn = int (*)(const IndexHandle*, const float*, size_t, size_t, FfiSearchResult*, size_t*);
  const std::pair<const char*, Fn> paths[] = {
      {"standard", hnsw_search}, {"fast", hnsw_search_fast}, {"flat-cache", hnsw_search_ultra}};
  // fn is captured with an initialiser because a structured binding cannot portably be captured by
  // name alone. d is captured by reference and must outlive the paths.
  for (const auto& [name, fn] : paths) {
    out.push_back(SearchPath{
        "lumora", name, threads, build_s, [h](std::size_t ef) { hnsw_set_ef_search(h.get(), ef); },
        [h, &d, fn = fn](std::size_t q, std::uint32_t* ids) -> std::size_t {
          FfiSearchResult res[kK];
          std::size_t cnt = 0;
          // A failed call counts as an answer with no rows: the sweep continues and the failure
          // shows as lower recall.
          if (fn(h.get(), &d.queries[q * d.dim], d.dim, kK, res, &cnt) != 0) return 0;
          // The identifiers inserted were row numbers, so id_lo cut to 32 bits is the row.
          for (std::size_t i = 0; i < cnt; ++i) ids[i] = std::uint32_t(res[i].id_lo);
          return cnt;
        }});
  }
}

// Unit-length copies: both peers search by inner product on them (cosine).
std::vector<float> normalized(const std::vector<float>& v, const std::vector<double>& inv,
                              std::size_t dim) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < inv.size(); ++i) {
    // Multiplied in double and rounded once to float. A zero row has inverse 0 and stays zero
    // instead of turning into NaN.
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = float(v[i * dim + j] * inv[i]);
  }
  return out;
}

struct Hnswlib {
  // Declared before alg because alg is constructed with a pointer to it, and so that it is
  // destroyed after it. That pointer is also why the struct is built in place and shared rather
  // than copied or moved.
  hnswlib::InnerProductSpace space;
  hnswlib::HierarchicalNSW<float> alg;
  Hnswlib(std::size_t dim, std::size_t n, std::size_t m, std::size_t efc)
      : space(dim), alg(&space, n, m, efc) {}
};

void add_hnswlib(std::vector<SearchPath>& out, const Dataset& d, const Options& o,
                 unsigned threads, const std::vector<float>& nb, const std::vector<float>& nqv) {
  // The capacity is fixed at d.n, exactly the number of points added below.
  auto h = std::make_shared<Hnswlib>(d.dim, d.n, o.m, o.ef_construction);
  Progress p("hnswlib build, " + threads_label(threads), d.n);
  const auto t0 = Clock::now();
  // Points are added concurrently, each labelled with its row number. The order of insertion
  // depends on the threads, so with several of them the graph can differ from run to run.
  parallel_for(d.n, threads, [&](std::size_t i) {
    h->alg.addPoint(&nb[i * d.dim], i);
    p.add(1);
  });
  const double build_s = seconds_since(t0);
  p.finish();
  // The query array is captured by reference, so the caller must keep nqv alive for as long as the
  // path is used.
  out.push_back(SearchPath{
      "hnswlib", "searchKnn", threads, build_s, [h](std::size_t ef) { h->alg.setEf(ef); },
      [h, &d, &nqv](std::size_t q, std::uint32_t* ids) -> std::size_t {
        auto r = h->alg.searchKnn(&nqv[q * d.dim], kK);
        const std::size_t cnt = r.size();
        // The result is a priority queue with the farthest row on top, so the slots are filled
        // from the back: with three results, ids[2], ids[1], then ids[0]. The pop runs after each
        // assignment, and the test copes with an empty queue without wrapping.
        for (std::size_t i = cnt; i-- > 0; r.pop()) ids[i] = std::uint32_t(r.top().second);
        return cnt;
      }});
}

using FaissId = faiss::Index::idx_t;

void add_faiss(std::vector<SearchPath>& out, const Dataset& d, const Options& o,
               unsigned threads, const std::vector<float>& nb, const std::vector<float>& nqv) {
  auto index =
      std::make_shared<faiss::IndexHNSWFlat>(int(d.dim), int(o.m), faiss::METRIC_INNER_PRODUCT);
  // Must be set before the first add, since the graph is built while rows are added.
  index->hnsw.efConstruction = int(o.ef_construction);
  // Sets the OpenMP team size for parallel regions started by this thread, which here are those of
  // the add calls.
  omp_set_num_threads(int(threads));
  Progress p("faiss build, " + threads_label(threads), d.n);
  // Added in ten blocks so that progress can be shown; FAISS builds each
  // block in parallel.
  const std::size_t block = std::max<std::size_t>(1000, d.n / 10);
  const auto t0 = Clock::now();
  // 60000 rows go in as ten blocks of 6000; 2500 rows as 1000, 1000 and 500. FAISS numbers rows in
  // the order they are added, so its labels are the row numbers.
  for (std::size_t i = 0; i < d.n; i += block) {
    const std::size_t m = std::min(block, d.n - i);
    index->add(FaissId(m), &nb[i * d.dim]);
    p.add(m);
  }
  const double build_s = seconds_since(t0);
  p.finish();
  // Each search thread answers its queries one call at a time, like the
  // other systems, without OpenMP threads of its own.
  out.push_back(SearchPath{
      "faiss", "IndexHNSWFlat", threads, build_s,
      [index](std::size_t ef) { index->hnsw.efSearch = int(ef); },
      [index, &d, &nqv](std::size_t q, std::uint32_t* ids) -> std::size_t {
        // OpenMP's thread count is a setting of the calling thread, so one call from the main
        // thread would not reach the workers. The thread_local initialiser runs it the first time
        // a thread arrives here and costs almost nothing afterwards.
        thread_local const bool one_thread = (omp_set_num_threads(1), true);
        (void)one_thread;
        float dist[kK];
        FaissId lab[kK];
        index->search(1, &nqv[q * d.dim], FaissId(kK), dist, lab);
        std::size_t cnt = 0;
        for (std::size_t i = 0; i < kK; ++i) {
          // FAISS fills places it could not answer with label -1. Skipping them packs the real
          // rows at the front.
          if (lab[i] >= 0) ids[cnt++] = std::uint32_t(lab[i]);
        }
        return cnt;
      }});
}

// ------------------------------------------------------------- reporting ---

const Row* find_row(const std::vector<Row>& rows, const std::string& system,
                    const std::string& path, unsigned threads, std::size_t ef) {
  // Gives null for a combination that was not measured, which the tables print as 0. The pointer
  // refers into rows and is valid until that vector changes.
  for (const Row& r : rows) {
    if (r.system == system && r.path == path && r.threads == threads && r.ef == ef) return &r;
  }
  return nullptr;
}

void print_tables(FILE* out, const Dataset& d, const Options& o, const std::vector<Row>& rows) {
  std::fprintf(out, "\n## %s\n\n%zu vectors of %zu floats, %zu queries; %s\n", d.name.c_str(), d.n,
               d.dim, d.nq, d.source.c_str());
  // Curves and systems are listed in the order of their first row, which sets the column order of
  // the tables. A linear search is enough for a handful of them.
  std::vector<std::pair<std::string, std::string>> curves;
  for (const Row& r : rows) {
    if (std::find(curves.begin(), curves.end(), std::make_pair(r.system, r.path)) == curves.end()) {
      curves.emplace_back(r.system, r.path);
    }
  }
  std::fprintf(out, "\n### Build (M %zu, ef_construction %zu, cosine)\n\n| threads |", o.m,
               o.ef_construction);
  std::vector<std::string> systems;
  for (const auto& c : curves) {
    if (std::find(systems.begin(), systems.end(), c.first) == systems.end()) {
      systems.push_back(c.first);
    }
  }
  for (const auto& s : systems) std::fprintf(out, " %s rows/s |", s.c_str());
  // The ratio columns need hnswlib as their base, so they are left out when the peers were not
  // run.
  const bool ratio = std::find(systems.begin(), systems.end(), "hnswlib") != systems.end();
  if (ratio) {
    for (const auto& s : systems) {
      if (s != "hnswlib") std::fprintf(out, " %s/hnswlib |", s.c_str());
    }
  }
  std::fprintf(out, "\n|---|");
  // One separator per column, or markdown would not show a table. With three systems that is 3
  // rates and 2 ratios, 5 after the threads column.
  for (std::size_t i = 0; i < systems.size() + (ratio ? systems.size() - 1 : 0); ++i) {
    std::fprintf(out, "---|");
  }
  std::fprintf(out, "\n");
  for (unsigned t : o.threads) {
    std::fprintf(out, "| %u |", t);
    std::vector<double> rate;
    for (const auto& s : systems) {
      double build = 0;
      // The rows of one system and thread count carry the same build time, so it does not matter
      // which of them is kept.
      for (const Row& r : rows) {
        if (r.system == s && r.threads == t) build = r.build_s;
      }
      rate.push_back(build > 0 ? double(d.n) / build : 0);
      std::fprintf(out, " %.0f |", rate.back());
    }
    if (ratio) {
      // rate runs parallel to systems, so the position of hnswlib there finds its rate. At 20000
      // rows/s for hnswlib and 25000 for another system, the ratio printed is 1.25.
      const double base = rate[std::size_t(std::find(systems.begin(), systems.end(), "hnswlib") -
                                           systems.begin())];
      for (std::size_t i = 0; i < systems.size(); ++i) {
        if (systems[i] != "hnswlib") std::fprintf(out, " %.2f |", base > 0 ? rate[i] / base : 0);
      }
    }
    std::fprintf(out, "\n");
  }
  for (unsigned t : o.threads) {
    std::fprintf(out, "\n### Search, %u %s: recall@10 and QPS\n\n| ef |", t,
                 t == 1 ? "thread" : "threads");
    for (const auto& c : curves) {
      std::fprintf(out, " %s %s recall | QPS |", c.first.c_str(), c.second.c_str());
    }
    if (ratio) {
      for (const auto& c : curves) {
        if (c.first != "hnswlib") std::fprintf(out, " %s %s/hnswlib |", c.first.c_str(), c.second.c_str());
      }
    }
    std::fprintf(out, "\n|---|");
    // Two columns for each curve, recall and QPS, plus one for its ratio; hnswlib has none against
    // itself. This must match the headings printed above.
    for (const auto& c : curves) std::fprintf(out, "---|---|%s", ratio && c.first != "hnswlib" ? "---|" : "");
    std::fprintf(out, "\n");
    for (std::size_t ef : o.efs) {
      std::fprintf(out, "| %zu |", ef);
      for (const auto& c : curves) {
        const Row* r = find_row(rows, c.first, c.second, t, ef);
        std::fprintf(out, " %.4f | %.0f |", r ? r->recall : 0.0, r ? r->qps : 0.0);
      }
      if (ratio) {
        // Compared at the same ef and thread count, not at the same recall, so a ratio should be
        // read together with the recall columns.
        const Row* h = find_row(rows, "hnswlib", "searchKnn", t, ef);
        for (const auto& c : curves) {
          if (c.first == "hnswlib") continue;
          const Row* r = find_row(rows, c.first, c.second, t, ef);
          std::fprintf(out, " %.2f |", r && h && h->qps > 0 ? r->qps / h->qps : 0.0);
        }
      }
      std::fprintf(out, "\n");
    }
  }
  std::fflush(out);
}

// write_plot refers to these columns by number: 2 and 3 name the curve, 4 is the thread count, 6
// the recall and 7 the QPS. Reordering them means changing the plot command too.
bool write_csv(const std::string& path, const Dataset& d, const std::vector<Row>& rows) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "dataset,system,path,threads,ef,recall_at_10,qps,build_seconds,build_rows_per_second\n");
  for (const Row& r : rows) {
    std::fprintf(f, "%s,%s,%s,%u,%zu,%.6f,%.1f,%.3f,%.1f\n", d.name.c_str(), r.system.c_str(),
                 r.path.c_str(), r.threads, r.ef, r.recall, r.qps, r.build_s,
                 r.build_s > 0 ? double(d.n) / r.build_s : 0.0);
  }
  // Buffered output may fail only when it is flushed, so the result of closing decides success.
  return std::fclose(f) == 0;
}

// recall@10 against QPS, one panel per thread count, one curve per system and
// search path, drawn by gnuplot from the CSV.
bool write_plot(const std::string& gp, const std::string& png, const std::string& csv,
                const Dataset& d, const Options& o, const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::string>> curves;
  for (const Row& r : rows) {
    if (std::find(curves.begin(), curves.end(), std::make_pair(r.system, r.path)) == curves.end()) {
      curves.emplace_back(r.system, r.path);
    }
  }
  FILE* f = std::fopen(gp.c_str(), "w");
  if (f == nullptr) return false;
  const std::size_t panels = o.threads.size();
  // 700 pixels per panel but at least 900 in all: one thread count gives 900, two give 1400.
  // noenhanced makes gnuplot print underscores in names as they are.
  std::fprintf(f, "set terminal pngcairo size %zu,600 noenhanced\nset output '%s'\n",
               std::max<std::size_t>(900, 700 * panels), png.c_str());
  std::fprintf(f, "set datafile separator ','\nset logscale y\nset grid\nset key bottom left\n"
                  "set xlabel 'recall@10'\nset ylabel 'queries per second'\n");
  std::fprintf(f, "set multiplot layout 1,%zu title '%s: M %zu, ef_construction %zu, cosine'\n",
               panels, d.name.c_str(), o.m, o.ef_construction);
  for (unsigned t : o.threads) {
    std::fprintf(f, "set title '%u search %s'\nplot ", t, t == 1 ? "thread" : "threads");
    for (std::size_t i = 0; i < curves.size(); ++i) {
      // Every curve reads the whole CSV past its header. Rows of other curves or thread counts
      // evaluate to 1/0, which gnuplot treats as undefined and does not draw. Undefined points
      // also break a line, so the rows of one curve must be consecutive in the file.
      std::fprintf(f,
                   "%s'%s' skip 1 using ($4==%u && strcol(2) eq '%s' && strcol(3) eq '%s' ? $6 : "
                   "1/0):7 with linespoints lw 2 pt %zu title '%s %s'",
                   i ? ", \\\n     " : "", csv.c_str(), t, curves[i].first.c_str(),
                   curves[i].second.c_str(), i + 4, curves[i].first.c_str(),
                   curves[i].second.c_str());
    }
    std::fprintf(f, "\n");
  }
  std::fprintf(f, "unset multiplot\n");
  // The script must be closed, and so written out in full, before gnuplot reads it.
  if (std::fclose(f) != 0) return false;
  const std::string cmd = "gnuplot '" + gp + "'";
  return std::system(cmd.c_str()) == 0 && file_exists(png);
}

// ------------------------------------------------------------- arguments ---

const char* const kHelp =
    "usage: bench_host [options]\n"
    "\n"
    "Builds one data set in the Lumora index (through its C interface), in hnswlib and in\n"
    "FAISS's IndexHNSWFlat with the same M and ef_construction, then sweeps the search\n"
    "breadth and reports recall@10 against exact cosine neighbours with queries per second,\n"
    "for every system and search path. Writes a markdown report to standard output and to\n"
    "OUT/report.md, the figures as OUT/NAME.csv and the curves as OUT/NAME.png (gnuplot).\n"
    "\n"
    "data set (one; Fashion-MNIST by default):\n"
    "  --fashion-dir DIR     the unpacked Fashion-MNIST files (default build/data/fashion-mnist)\n"
    "  --synthetic N,DIM     N clustered Gaussian vectors of DIM floats (written to DATA/)\n"
    "  --arrow FILE          an Arrow IPC stream file: a UInt64 column (row numbers from 0)\n"
    "                        and a FixedSizeList<Float32> column; the library ingests it\n"
    "                        through hnsw_insert_arrow_ipc; queries are rows of the stream\n"
    "\n"
    "measurement:\n"
    "  --ef LIST             search breadths, e.g. 10,20,40 (default 10,20,40,80,160,320)\n"
    "  --threads LIST        thread counts for builds and searches (default 1,<hardware threads>)\n"
    "  --queries N           number of queries (default 1000)\n"
    "  --m M                 graph degree M (default 16)\n"
    "  --ef-construction E   insertion breadth (default 100)\n"
    "  --min-time S          time each sweep over repeated passes for at least S seconds\n"
    "                        (default 0.3; recall comes from the first pass)\n"
    "  --no-peers            measure the Lumora index only\n"
    "\n"
    "files:\n"
    "  --out DIR             where the report, CSV and plot go (default build/bench)\n"
    "  --data-dir DIR        where synthetic sets and their exact neighbours are kept\n"
    "                        (default build/data); exact neighbours are cached next to the\n"
    "                        data, so a second run starts at once\n"
    "  --save-neighbours     also write every answer to OUT/NAME-neighbours.csv\n"
    "  --help                this text\n";

template <class T>
bool parse_list(const std::string& s, std::vector<T>& out) {
  // Accepts positive numbers separated by single commas. "10,20,40" gives three entries and "10,"
  // gives one, while "10,,20", "10;20", a zero and an empty string are refused. On failure out may
  // hold the entries read so far.
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    char* end = nullptr;
    const unsigned long long x = std::strtoull(s.c_str() + i, &end, 10);
    const std::size_t used = std::size_t(end - (s.c_str() + i));
    if (used == 0 || x == 0) return false;
    out.push_back(static_cast<T>(x));
    i += used;
    if (i < s.size()) {
      if (s[i] != ',') return false;
      ++i;
    }
  }
  return !out.empty();
}

// Does not return, so callers need no error path after it. Exits with 2, apart from the 1 used for
// failures of the data or the output.
[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "bench_host: %s (see --help)\n", msg.c_str());
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // On a machine with one hardware thread the list is just 1, so the same measurement is not run
  // twice.
  o.threads = hw > 1 ? std::vector<unsigned>{1, hw} : std::vector<unsigned>{1};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves the loop's own i past it, so that a value is not read
    // again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    auto number = [&]() -> std::size_t {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
      // The whole argument has to be a number: "100x" is refused, as is 0.
      if (v.empty() || *end != '\0' || x == 0) usage_error(a + " needs a positive number");
      return std::size_t(x);
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--fashion-dir") {
      o.fashion_dir = value();
    } else if (a == "--synthetic") {
      std::vector<std::size_t> v;
      if (!parse_list(value(), v) || v.size() != 2) usage_error("--synthetic needs N,DIM");
      o.synthetic_n = v[0];
      o.synthetic_dim = v[1];
    } else if (a == "--arrow") {
      o.arrow = value();
    } else if (a == "--ef") {
      if (!parse_list(value(), o.efs)) usage_error("--ef needs a list such as 10,20,40");
    } else if (a == "--threads") {
      if (!parse_list(value(), o.threads)) usage_error("--threads needs a list such as 1,4");
    } else if (a == "--queries") {
      o.nq = number();
    } else if (a == "--m") {
      o.m = number();
    } else if (a == "--ef-construction") {
      o.ef_construction = number();
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--data-dir") {
      o.data_dir = value();
    } else if (a == "--save-neighbours") {
      o.save_neighbours = true;
    } else if (a == "--min-time") {
      const std::string v = value();
      char* end = nullptr;
      o.min_time = std::strtod(v.c_str(), &end);
      // Written as a negated comparison so that NaN, which strtod accepts, is refused along with
      // negative values. Zero is allowed and turns the repeated passes off.
      if (v.empty() || *end != '\0' || !(o.min_time >= 0)) usage_error("--min-time needs seconds");
    } else if (a == "--no-peers") {
      o.peers = false;
    } else {
      usage_error("unknown argument " + a);
    }
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (!o.arrow.empty() && o.synthetic_n != 0) usage_error("--arrow and --synthetic exclude each other");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_args(argc, argv);

  Dataset d;
  {
    // Lives only in this block: its destructor stops the drawing thread, on the early returns too,
    // before another step starts writing to standard error.
    Progress p("loading", 1, "data sets");
    if (o.synthetic_n != 0) {
      d = make_synthetic(o.synthetic_n, o.synthetic_dim, o.nq, o.data_dir);
    } else if (!o.arrow.empty()) {
      if (!load_arrow(o.arrow, o.nq, d)) return 1;
      std::fprintf(stderr, "%s: %zu rows of %zu floats\n", o.arrow.c_str(), d.n, d.dim);
      // Asked before any index is built, so a library without the export fails at once instead of
      // after the peers' long builds.
      if (arrow_insert_export() == nullptr) {
        std::fprintf(stderr,
                     "bench_host: --arrow needs hnsw_insert_arrow_ipc, which this build of the "
                     "library does not export\n");
        return 2;
      }
    } else if (!load_fashion(o.fashion_dir, o.nq, d)) {
      std::fprintf(stderr,
                   "bench_host: Fashion-MNIST not found in %s (scripts/bench.sh unpacks it from "
                   "Debian's dataset-fashion-mnist); or use --synthetic N,DIM\n",
                   o.fashion_dir.c_str());
      return 1;
    }
  }
  if (d.n == 0 || d.nq == 0) {
    std::fprintf(stderr, "bench_host: empty data set\n");
    return 1;
  }
  // Needed even when the exact neighbours are cached, because recall_of recomputes the distances
  // of returned rows and the peers' unit copies are made from them.
  std::vector<double> inv_base = inverse_norms(d.base, d.dim), inv_q = inverse_norms(d.queries, d.dim);
  if (load_truth(d)) {
    std::fprintf(stderr, "exact neighbours: cached in %s\n", d.cache.c_str());
  } else {
    compute_truth(d, inv_base, inv_q);
    save_truth(d);
  }

  make_dirs(o.out);
  FILE* neighbours = nullptr;
  const std::string stem = o.out + "/" + d.name;
  if (o.save_neighbours) {
    neighbours = std::fopen((stem + "-neighbours.csv").c_str(), "w");
    if (neighbours == nullptr) usage_error("cannot write " + stem + "-neighbours.csv");
    std::fprintf(neighbours, "system,path,threads,ef,query,ids\n");
  }

  // Per thread count: every system built, then each breadth swept through
  // every system and path in turn, so that the figures compared with each
  // other are taken close together.
  Run run{d, inv_base, inv_q, neighbours, o.min_time, {}};
  {
    // Declared outside the loop because the peers' search closures keep references to nqv. They
    // stay empty without the peers.
    std::vector<float> nb, nqv;
    if (o.peers) {
      nb = normalized(d.base, inv_base, d.dim);
      nqv = normalized(d.queries, inv_q, d.dim);
    }
    for (unsigned t : o.threads) {
      // Owns the indexes of this thread count through its closures. It is destroyed at the end of
      // the round, so the indexes for different thread counts are not in memory together.
      std::vector<SearchPath> paths;
      if (o.peers) {
        add_hnswlib(paths, d, o, t, nb, nqv);
        add_faiss(paths, d, o, t, nb, nqv);
      }
      add_lumora(paths, d, o, t);
      for (std::size_t ef : o.efs) {
        for (const SearchPath& sp : paths) run.sweep(sp, ef);
      }
    }
  }
  if (neighbours != nullptr) std::fclose(neighbours);
  // One curve after another (the plot joins consecutive rows of a curve),
  // in the order the systems ran, each by ascending breadth.
  {
    // The order of first appearance is recorded before sorting, since rank would otherwise depend
    // on rows that are being moved.
    std::vector<std::pair<std::string, std::string>> order;
    for (const Row& r : run.rows) {
      if (std::find(order.begin(), order.end(), std::make_pair(r.system, r.path)) == order.end()) {
        order.emplace_back(r.system, r.path);
      }
    }
    auto rank = [&](const Row& r) {
      return std::find(order.begin(), order.end(), std::make_pair(r.system, r.path)) - order.begin();
    };
    // Stability keeps the rows of one curve in the order they were swept, the order of the --ef
    // list. Swept as A ef 10, B ef 10, A ef 20, B ef 20, they become A 10, A 20, B 10, B 20.
    std::stable_sort(run.rows.begin(), run.rows.end(), [&](const Row& a, const Row& b) {
      return a.threads != b.threads ? a.threads < b.threads : rank(a) < rank(b);
    });
  }

  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  FILE* report = std::fopen((o.out + "/report.md").c_str(), "w");
  // If the report file could not be opened it is skipped here, and the tables still go to standard
  // output.
  for (FILE* f : {stdout, report}) {
    if (f == nullptr) continue;
    std::fprintf(f,
                 "# Lumora benchmark host\n\nrecall@10 against exact cosine neighbours; QPS over "
                 "all queries, split among the search threads; hardware threads: %u. The "
                 "peers search unit-length copies by inner product; FAISS is Debian's build "
                 "(without AVX2), hnswlib is compiled here for this processor.\n",
                 hw);
    print_tables(f, d, o, run.rows);
  }
  if (report != nullptr) std::fclose(report);

  const std::string csv = stem + ".csv", png = stem + ".png", gp = stem + ".gp";
  std::printf("\nreport: %s/report.md\n", o.out.c_str());
  // The CSV has to be complete before write_plot runs, because gnuplot reads its points from it.
  if (write_csv(csv, d, run.rows)) {
    std::printf("figures: %s\n", csv.c_str());
  } else {
    std::fprintf(stderr, "bench_host: could not write %s\n", csv.c_str());
    return 1;
  }
  // A failed plot gives exit status 1, but the report and the CSV are already written and the
  // script stays for another try.
  if (write_plot(gp, png, csv, d, o, run.rows)) {
    std::printf("plot: %s\n", png.c_str());
  } else {
    std::fprintf(stderr, "bench_host: gnuplot could not draw %s (script %s)\n", png.c_str(),
                 gp.c_str());
    return 1;
  }
  if (neighbours != nullptr) std::printf("answers: %s-neighbours.csv\n", stem.c_str());
  return 0;
}
