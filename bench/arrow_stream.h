// A small reader of Arrow IPC streams of two columns, UInt64 identifiers and
// FixedSizeList<Float32> vectors, for the benchmark host: it gives the peers
// the same rows that the library ingests from the same bytes. It walks the
// FlatBuffers-encoded messages directly and checks every offset against the
// buffer; uncompressed bodies only, validity bitmaps ignored.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

class FlatView {
 public:
  FlatView(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}

  template <class T>
  T at(std::size_t off) const {
    if (off > n_ || n_ - off < sizeof(T)) throw std::string("offset out of range");
    T v;
    std::memcpy(&v, p_ + off, sizeof v);
    return v;
  }
  std::size_t root() const { return at<std::uint32_t>(0); }
  // Offset of field i of the table at t within the table, 0 when absent.
  std::size_t field(std::size_t t, int i) const {
    const auto vt = static_cast<std::size_t>(static_cast<std::int64_t>(t) - at<std::int32_t>(t));
    const std::size_t vsize = at<std::uint16_t>(vt);
    const std::size_t slot = 4 + 2 * std::size_t(i);
    return slot + 2 <= vsize ? at<std::uint16_t>(vt + slot) : 0;
  }
  template <class T>
  T scalar(std::size_t t, int i, T fallback) const {
    const std::size_t o = field(t, i);
    return o ? at<T>(t + o) : fallback;
  }
  bool has(std::size_t t, int i) const { return field(t, i) != 0; }
  // The table, vector or string that field i refers to.
  std::size_t ref(std::size_t t, int i) const {
    const std::size_t o = field(t, i);
    if (o == 0) throw std::string("missing field");
    return t + o + at<std::uint32_t>(t + o);
  }
  std::size_t length(std::size_t vec) const { return at<std::uint32_t>(vec); }
  std::size_t table_in(std::size_t vec, std::size_t k) const {
    const std::size_t e = vec + 4 + 4 * k;
    return e + at<std::uint32_t>(e);
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Appends every row of the stream to ids and vectors; false with a reason on
// anything it does not understand.
inline bool read_arrow_stream(const std::uint8_t* data, std::size_t size,
                              std::vector<std::uint64_t>& ids, std::vector<float>& vectors,
                              std::size_t& dim, std::string& error) {
  try {
    std::size_t pos = 0;
    bool schema = false;
    dim = 0;
    while (pos + 4 <= size) {
      std::uint32_t len;
      std::memcpy(&len, data + pos, 4);
      pos += 4;
      if (len == 0xFFFFFFFFu) {  // continuation marker, then the length
        if (pos + 4 > size) break;
        std::memcpy(&len, data + pos, 4);
        pos += 4;
      }
      if (len == 0) break;  // end of stream
      if (len > size - pos) throw std::string("message beyond the end of the stream");
      const FlatView m(data + pos, len);
      const std::size_t msg = m.root();
      const auto kind = m.scalar<std::uint8_t>(msg, 1, 0);
      const auto body_len = m.scalar<std::int64_t>(msg, 3, 0);
      pos += len;
      if (body_len < 0 || std::uint64_t(body_len) > size - pos) throw std::string("body beyond the end");
      const std::uint8_t* body = data + pos;
      pos += std::size_t(body_len);
      const std::size_t header = m.ref(msg, 2);
      if (kind == 1) {  // Schema
        const std::size_t fields = m.ref(header, 1);
        if (m.length(fields) != 2) throw std::string("the schema must have two columns");
        const std::size_t id_field = m.table_in(fields, 0), vec_field = m.table_in(fields, 1);
        if (m.scalar<std::uint8_t>(id_field, 2, 0) != 2) throw std::string("column 0 is not an integer");
        const std::size_t int_type = m.ref(id_field, 3);
        if (m.scalar<std::int32_t>(int_type, 0, 0) != 64 || m.scalar<std::uint8_t>(int_type, 1, 0) != 0) {
          throw std::string("column 0 is not UInt64");
        }
        if (m.scalar<std::uint8_t>(vec_field, 2, 0) != 16) {
          throw std::string("column 1 is not a FixedSizeList");
        }
        const std::int32_t list = m.scalar<std::int32_t>(m.ref(vec_field, 3), 0, 0);
        const std::size_t children = m.ref(vec_field, 5);
        if (list <= 0 || m.length(children) != 1) throw std::string("bad FixedSizeList");
        const std::size_t child = m.table_in(children, 0);
        if (m.scalar<std::uint8_t>(child, 2, 0) != 3 ||
            m.scalar<std::int16_t>(m.ref(child, 3), 0, 0) != 1) {
          throw std::string("column 1 does not hold Float32");
        }
        dim = std::size_t(list);
        schema = true;
      } else if (kind == 3) {  // RecordBatch
        if (!schema) throw std::string("record batch before the schema");
        if (m.has(header, 3)) throw std::string("compressed bodies are not read");
        const auto rows = m.scalar<std::int64_t>(header, 0, 0);
        const std::size_t buffers = m.ref(header, 2);
        if (rows < 0 || m.length(buffers) < 5) throw std::string("bad record batch");
        auto buffer = [&](std::size_t k, std::size_t need) {
          const auto off = m.at<std::int64_t>(buffers + 4 + 16 * k);
          const auto blen = m.at<std::int64_t>(buffers + 4 + 16 * k + 8);
          if (off < 0 || blen < 0 || std::uint64_t(off) > std::uint64_t(body_len) ||
              std::uint64_t(blen) > std::uint64_t(body_len) - std::uint64_t(off) ||
              std::uint64_t(blen) < need) {
            throw std::string("buffer beyond the body");
          }
          return body + off;
        };
        const std::size_t n = std::size_t(rows);
        if (n > (SIZE_MAX / 8) / (dim ? dim : 1)) throw std::string("too many rows");
        const std::uint8_t* id_bytes = buffer(1, n * 8);
        const std::uint8_t* vec_bytes = buffer(4, n * dim * 4);
        const std::size_t old = ids.size();
        ids.resize(old + n);
        std::memcpy(ids.data() + old, id_bytes, n * 8);
        vectors.resize((old + n) * dim);
        std::memcpy(vectors.data() + old * dim, vec_bytes, n * dim * 4);
      }
    }
    if (!schema) throw std::string("no schema");
    return true;
  } catch (const std::string& e) {
    error = e;
    return false;
  }
}

}  // namespace bench
