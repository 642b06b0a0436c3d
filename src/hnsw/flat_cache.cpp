// The flat layer-0 neighbour cache and the flat-cache search.
//
// The cache is one array of rows of equal length, row r holding the first
// links of the layer-0 list of the node with dense number r as they were
// when the cache was built, the rest of the row empty (0xFFFFFFFF). A row
// keeps up to flat_stride links (max(2·m, m0)); each build shortens the rows
// to its longest list, which a row of flat_stride would leave empty beyond
// anyway. A list longer than a row (forced back links append beyond m0)
// keeps the rest of its links in a tail beside the array, which the search
// follows after the row: cutting them would leave the nodes that only they
// lead to out of every flat-cache search. It is a snapshot: later
// insertions do not touch it.
//
// The build reads the node table without its lock (the table is append-only,
// see index.h): it covers the nodes stored when it starts and copies each
// list under that list's read lock, so an insertion waits at most for the
// copy of one list, never for the build.
//
// A node stored after the last build has no row. When the flat layer-0
// search meets such a node as a candidate (as the entry point, or through
// the live links of the upper layers), it expands the node through its live
// layer-0 list, whole, as a row and its tail built at that moment would
// hold it. The search never reads outside the array, and a build after the
// insertions gives every node its row again.
#include <algorithm>
#include <iterator>
#include <span>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>

#include "hnsw/search.h"
#include "platform/fatal.h"

namespace lumora {

namespace {

constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

// The tail of row r beyond its flat_stride links (see above), or an empty
// span.
std::span<const std::uint32_t> row_tail(const HnswIndex& index, std::uint64_t r) {
  const std::vector<std::uint64_t>& marks = index.flat_overflow_marks;
  if ((r >> 6) >= marks.size() || ((marks[r >> 6] >> (r & 63)) & 1) == 0) return {};
  const auto& rows = index.flat_overflow_rows;
  const auto it = std::lower_bound(rows.begin(), rows.end(), r,
                                   [](const auto& e, std::uint64_t x) { return e.first < x; });
  if (it == rows.end() || it->first != r) return {};
  const std::uint64_t begin = it == rows.begin() ? 0 : std::prev(it)->second;
  return std::span<const std::uint32_t>(index.flat_overflow).subspan(begin, it->second - begin);
}

// Layer 0 from the entries, with each candidate's neighbours read from its
// row of the flat array and its tail (live list for a node without a row,
// see above).
DenseResultList search_flat_layer0(const HnswIndex& index, const std::vector<std::uint32_t>& flat,
                                   std::uint64_t rows, std::uint64_t stride, std::uint64_t ef,
                                   std::span<const DenseCandidate> entries,
                                   const KernelQuery& query) {
  const NodeTable& table = index.node_table;
  ScratchBorrow scratch;
  detail::DenseSearch s(*scratch, table, index.vector_slots, query,
                        ef, entries.size(), detail::DenseSearch::Lists{0, flat.data(), stride, rows});
  s.enter(entries);
  LinkList live;
  const bool tails = !index.flat_overflow_rows.empty();
  auto row_length = [stride](const std::uint32_t* row) {
    std::size_t len = 0;
    while (len < stride && row[len] != kEmptySlot) ++len;
    return len;
  };
  while (std::optional<DenseCandidate> c = s.next()) {
    const std::uint64_t dense = c->dense_number;
    if (dense < rows) {
      const std::uint32_t* row = flat.data() + dense * stride;
      const std::size_t len = row_length(row);
      s.expand(row, len);
      if (tails && len == stride) {
        const std::span<const std::uint32_t> tail = row_tail(index, dense);
        s.expand(tail.data(), tail.size());
      }
      continue;
    }
    const HnswNode* node = table.get(dense);
    if (node == nullptr) continue;
    node->layer(0).copy_links(live);
    s.expand(live.data(), live.size());
  }
  return s.finish();
}

}  // namespace

void build_flat_cache(HnswIndex& index) {
  const NodeTable& table = index.node_table;
  const std::uint64_t limit = index.flat_stride;
  const std::uint64_t rows = table.length();
  // Each list is copied once, its first flat_stride links into one packed
  // array and the rest into the tails; the rows are then laid out at the
  // length of the longest row.
  std::vector<std::uint32_t> packed;
  std::vector<std::uint64_t> ends;
  std::vector<std::uint32_t> flat;
  std::vector<std::uint64_t> marks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tail_rows;
  std::vector<std::uint32_t> tails;
  std::uint64_t stride = 0;
  try {
    ends.reserve(static_cast<std::size_t>(rows));
    LinkList links;
    for (std::uint64_t r = 0; r < rows; ++r) {
      if (const HnswNode* node = table.get(r)) {
        node->layer(0).copy_links(links);
        const std::uint64_t n = std::min<std::uint64_t>(links.size(), limit);
        packed.insert(packed.end(), links.begin(), links.begin() + static_cast<std::ptrdiff_t>(n));
        stride = std::max(stride, n);
        if (links.size() > n) {
          if (marks.empty()) marks.assign(static_cast<std::size_t>((rows + 63) / 64), 0);
          marks[r >> 6] |= std::uint64_t{1} << (r & 63);
          tails.insert(tails.end(), links.begin() + static_cast<std::ptrdiff_t>(n), links.end());
          tail_rows.emplace_back(r, tails.size());
        }
      }
      ends.push_back(packed.size());
    }
    // rows · stride is at most rows times the longest list actually held.
    if (stride != 0 && rows > flat.max_size() / stride) {
      fatal("flat neighbour cache: array size out of range");
    }
    flat.assign(static_cast<std::size_t>(rows * stride), kEmptySlot);
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  } catch (const std::length_error&) {
    fatal("flat neighbour cache: array size out of range");
  }
  std::uint64_t begin = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::copy(packed.begin() + static_cast<std::ptrdiff_t>(begin),
              packed.begin() + static_cast<std::ptrdiff_t>(ends[r]),
              flat.begin() + static_cast<std::ptrdiff_t>(r * stride));
    begin = ends[r];
  }
  {
    std::unique_lock gf(index.flat_neighbors_lock);
    index.flat_neighbors.swap(flat);
    index.flat_rows = rows;
    index.flat_row_stride = stride;
    index.flat_overflow_marks.swap(marks);
    index.flat_overflow_rows.swap(tail_rows);
    index.flat_overflow.swap(tails);
  }
  index.flat_cache_built.store(true, std::memory_order_release);
  // The previous arrays (now in the locals) are freed on return, after the
  // lock.
}

Result<std::vector<SearchResult>> search_ultra(const HnswIndex& index, const float* query,
                                               std::size_t len, std::size_t k) {
  if (!index.flat_cache_built.load(std::memory_order_acquire)) {
    return search_fast(index, query, len, k);
  }
  if (len != index.dimension) return query_dimension_mismatch(index.dimension, len);
  if (first_non_finite(query, len) != len) return query_not_finite();
  const EntryPointSnapshot snap = read_entry_point_snapshot(index);
  if (!snap.entry_point) return std::vector<SearchResult>{};

  // The vector slots, node table and id table are read without their locks
  // (see index.h); the flat array is held under its read lock to the end.
  std::shared_lock gf(index.flat_neighbors_lock);
  std::vector<float> rescaled;
  const KernelQuery q = make_kernel_query(index.config.metric, query, len, rescaled);
  Result<DenseCandidate> entry = fast_entry(index, *snap.entry_point, q);
  if (!entry.ok()) return make_error(entry.error());

  DenseResultList entries{entry.value()};
  for (std::uint64_t layer = snap.max_level; layer > 0; --layer) {
    entries = search_layer_dense(1, entries, layer, index.node_table, index.vector_slots, index, q);
  }
  const std::uint64_t ef = std::max<std::uint64_t>(index.ef_search.load(std::memory_order_relaxed), k);
  const DenseResultList found =
      search_flat_layer0(index, index.flat_neighbors, index.flat_rows, index.flat_row_stride, ef,
                         entries, q);
  return map_dense_results(index, found, k);
}

}  // namespace lumora
