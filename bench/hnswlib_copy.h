// An index holding hnswlib's graph: node i of hnswlib becomes dense number i
// with its stored (unit) vector and level, every list is copied as it is, and
// hnswlib's entry point becomes the entry point; the flat cache is built.
// Searched through the index operations, its answers equal hnswlib's, so the
// two searches can be compared apart from the graphs the insertions build.
// Include after <hnswlib/hnswlib.h> and "hnsw/index.h".
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

inline std::unique_ptr<lumora::HnswIndex> copy_hnswlib_graph(
    const hnswlib::HierarchicalNSW<float>& h, std::size_t dim) {
  lumora::HnswConfig cfg;  // cosine, M 16
  std::unique_ptr<lumora::HnswIndex> copy = lumora::hnsw_index_new(dim, cfg);
  lumora::HnswIndex& index = *copy;
  const std::size_t n = h.cur_element_count;
  std::vector<lumora::HnswNode*> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = reinterpret_cast<const float*>(
        h.getDataByInternalId(static_cast<hnswlib::tableint>(i)));
    const lumora::QuantizedVector q = lumora::quantize(
        lumora::F32Array(std::vector<float>(v, v + dim)), lumora::Precision::F32);
    const auto level = static_cast<std::uint64_t>(h.element_levels_[i]);
    nodes[i] = lumora::register_node(index, h.getExternalLabel(static_cast<hnswlib::tableint>(i)),
                                     q, level);
    lumora::publish_node(index, nodes[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (int l = 0; l <= h.element_levels_[i]; ++l) {
      hnswlib::linklistsizeint* ll = h.get_linklist_at_level(static_cast<hnswlib::tableint>(i), l);
      const auto* links = reinterpret_cast<const std::uint32_t*>(ll + 1);
      lumora::DenseList list(links, links + h.getListCount(ll));
      lumora::set_layer_links(*nodes[i], static_cast<std::uint64_t>(l), list);
    }
  }
  lumora::HnswNode* entry = nodes[h.enterpoint_node_];
  lumora::raise_entry_point(index, entry->id, entry->level);
  lumora::build_flat_cache(index);
  return copy;
}
