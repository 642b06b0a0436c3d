// Writes Arrow IPC streams byte by byte with the FlatBuffers builder, for the
// streams a real writer will not produce (malformed ones, compressed bodies,
// odd framings) and for the benchmark's large stream.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lumora::test::arrow {

inline constexpr flatbuffers::voffset_t slot(unsigned n) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * n);
}

// Message header and data type tags of the format.
enum : std::uint8_t { kSchema = 1, kDictionaryBatch = 2, kRecordBatch = 3, kTensor = 4 };
enum : std::uint8_t {
  kNull = 1,
  kInt = 2,
  kFloatingPoint = 3,
  kUtf8 = 5,
  kList = 12,
  kFixedSizeList = 16
};

// A data type with its children, enough for the schemas of the tests.
struct TypeDesc {
  std::uint8_t tag = kInt;
  std::int32_t a = 0;  // Int bit width, FloatingPoint precision, list size
  bool is_signed = false;
  std::vector<TypeDesc> children;
  bool has_param = true;    // FixedSizeList: whether listSize is written
  bool dictionary = false;  // dictionary-encoded (Int32 indices)
};

inline TypeDesc uint64_type() { return {kInt, 64, false, {}}; }
inline TypeDesc int64_type() { return {kInt, 64, true, {}}; }
inline TypeDesc float32_type() { return {kFloatingPoint, 1, false, {}}; }
inline TypeDesc float64_type() { return {kFloatingPoint, 2, false, {}}; }
inline TypeDesc utf8_type() { return {kUtf8, 0, false, {}}; }
inline TypeDesc fsl_type(std::int32_t size, TypeDesc item) {
  return {kFixedSizeList, size, false, {item}};
}
inline TypeDesc list_type(TypeDesc item) { return {kList, 0, false, {item}}; }

using Bytes = std::vector<std::uint8_t>;
using Pair = std::array<std::int64_t, 2>;

// One record batch: its length, field nodes and body buffers. The buffers
// are laid out one after another, each padded to 8 bytes, unless
// `buffer_specs` gives the (offset, length) pairs to announce instead.
struct RawBatch {
  std::int64_t length = 0;
  std::vector<Pair> nodes;
  std::vector<Bytes> buffers;
  std::vector<Pair> buffer_specs;
  std::optional<std::int8_t> codec;         // a compression header with this codec
  std::optional<std::int64_t> body_length;  // announce another body length
};

inline Bytes bytes_of(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b, b + n);
}

// The batch of an (id UInt64, vector FixedSizeList<Float32>[dim]) schema.
inline RawBatch vector_batch(const std::vector<std::uint64_t>& ids,
                             const std::vector<float>& floats) {
  RawBatch b;
  b.length = static_cast<std::int64_t>(ids.size());
  b.nodes = {{b.length, 0}, {b.length, 0}, {static_cast<std::int64_t>(floats.size()), 0}};
  b.buffers = {
      {}, bytes_of(ids.data(), ids.size() * 8), {}, {}, bytes_of(floats.data(), floats.size() * 4)};
  return b;
}

class StreamBuilder {
 public:
  explicit StreamBuilder(bool legacy = false) : legacy_(legacy) {}

  // A schema of the given fields (name, type).
  StreamBuilder& schema(const std::vector<std::pair<std::string, TypeDesc>>& fields) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<void>> offs;
    for (const auto& [name, type] : fields) offs.push_back(field(fbb, name, type));
    auto vec = fbb.CreateVector(offs);
    const auto start = fbb.StartTable();
    fbb.AddOffset(slot(1), vec);
    const auto schema = fbb.EndTable(start);
    return message(fbb, kSchema, schema, 0, {});
  }

  // The usual two-column schema with the given list size.
  StreamBuilder& vector_schema(std::int32_t dim) {
    return schema({{"id", uint64_type()}, {"vector", fsl_type(dim, float32_type())}});
  }

  StreamBuilder& batch(const RawBatch& b) {
    Bytes body;
    std::vector<Pair> specs;
    for (const Bytes& buf : b.buffers) {
      specs.push_back(
          {static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(buf.size())});
      body.insert(body.end(), buf.begin(), buf.end());
      body.resize((body.size() + 7) / 8 * 8, 0);
    }
    if (!b.buffer_specs.empty()) specs = b.buffer_specs;
    flatbuffers::FlatBufferBuilder fbb;
    const auto header = record_batch(fbb, b, specs);
    return message(fbb, kRecordBatch, header,
                   b.body_length.value_or(static_cast<std::int64_t>(body.size())), body);
  }

  StreamBuilder& batch(const std::vector<std::uint64_t>& ids, const std::vector<float>& floats,
                       std::int64_t dim) {
    (void)dim;  // the schema gives the list size
    return batch(vector_batch(ids, floats));
  }

  // A dictionary batch holding an empty record batch.
  StreamBuilder& dictionary_batch(bool with_header = true) {
    flatbuffers::FlatBufferBuilder fbb;
    flatbuffers::Offset<void> header;
    if (with_header) {
      RawBatch empty;
      const auto data = record_batch(fbb, empty, {});
      const auto start = fbb.StartTable();
      fbb.AddElement<std::int64_t>(slot(0), 7, 0);
      fbb.AddOffset(slot(1), data);
      header = flatbuffers::Offset<void>(fbb.EndTable(start));
    }
    return message(fbb, kDictionaryBatch, header, 0, {});
  }

  // A message with the given header type and no header table.
  StreamBuilder& bare_message(std::uint8_t header_type, std::int64_t body_length = 0) {
    flatbuffers::FlatBufferBuilder fbb;
    return message(fbb, header_type, flatbuffers::Offset<void>(), body_length,
                   Bytes(static_cast<std::size_t>(body_length > 0 ? body_length : 0), 0));
  }

  // A framed message whose metadata is the given bytes.
  StreamBuilder& raw_message(const Bytes& metadata, const Bytes& body = {}) {
    frame(metadata, body);
    return *this;
  }

  // The end-of-stream marker.
  StreamBuilder& end() {
    if (!legacy_) put32(0xFFFFFFFFu);
    put32(0);
    return *this;
  }

  StreamBuilder& raw(const Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  static flatbuffers::Offset<void> type_table(flatbuffers::FlatBufferBuilder& fbb,
                                              const TypeDesc& t) {
    const auto start = fbb.StartTable();
    if (t.tag == kInt) {
      fbb.AddElement<std::int32_t>(slot(0), t.a, 0);
      fbb.AddElement<std::uint8_t>(slot(1), t.is_signed ? 1 : 0, 0);
    } else if (t.tag == kFloatingPoint) {
      fbb.AddElement<std::int16_t>(slot(0), static_cast<std::int16_t>(t.a), 0);
    } else if (t.tag == kFixedSizeList && t.has_param) {
      fbb.AddElement<std::int32_t>(slot(0), t.a, 0);
    }
    return flatbuffers::Offset<void>(fbb.EndTable(start));
  }

  static flatbuffers::Offset<void> field(flatbuffers::FlatBufferBuilder& fbb,
                                         const std::string& name, const TypeDesc& t) {
    std::vector<flatbuffers::Offset<void>> kids;
    for (const TypeDesc& c : t.children) kids.push_back(field(fbb, "item", c));
    const auto kids_vec = fbb.CreateVector(kids);
    const auto name_off = fbb.CreateString(name);
    const auto type_off = type_table(fbb, t);
    flatbuffers::Offset<void> dict;
    if (t.dictionary) {
      const auto idx = type_table(fbb, TypeDesc{kInt, 32, true, {}});
      const auto s = fbb.StartTable();
      fbb.AddElement<std::int64_t>(slot(0), 7, 0);
      fbb.AddOffset(slot(1), idx);
      dict = flatbuffers::Offset<void>(fbb.EndTable(s));
    }
    const auto start = fbb.StartTable();
    fbb.AddOffset(slot(0), name_off);
    fbb.AddElement<std::uint8_t>(slot(1), 1, 0);
    fbb.AddElement<std::uint8_t>(slot(2), t.tag, 0);
    fbb.AddOffset(slot(3), type_off);
    if (t.dictionary) fbb.AddOffset(slot(4), dict);
    fbb.AddOffset(slot(5), kids_vec);
    return flatbuffers::Offset<void>(fbb.EndTable(start));
  }

  struct StructPair {
    std::int64_t a, b;
  };

  static flatbuffers::Offset<void> record_batch(flatbuffers::FlatBufferBuilder& fbb,
                                                const RawBatch& b, const std::vector<Pair>& specs) {
    std::vector<StructPair> nodes, bufs;
    for (const Pair& p : b.nodes) nodes.push_back({p[0], p[1]});
    for (const Pair& p : specs) bufs.push_back({p[0], p[1]});
    const auto nodes_vec = fbb.CreateVectorOfStructs(nodes.data(), nodes.size());
    const auto bufs_vec = fbb.CreateVectorOfStructs(bufs.data(), bufs.size());
    flatbuffers::Offset<void> comp;
    if (b.codec) {
      const auto s = fbb.StartTable();
      fbb.AddElement<std::int8_t>(slot(0), *b.codec, -1);
      comp = flatbuffers::Offset<void>(fbb.EndTable(s));
    }
    const auto start = fbb.StartTable();
    fbb.AddElement<std::int64_t>(slot(0), b.length, -1);
    fbb.AddOffset(slot(1), nodes_vec);
    fbb.AddOffset(slot(2), bufs_vec);
    if (b.codec) fbb.AddOffset(slot(3), comp);
    return flatbuffers::Offset<void>(fbb.EndTable(start));
  }

  StreamBuilder& message(flatbuffers::FlatBufferBuilder& fbb, std::uint8_t header_type,
                         flatbuffers::Offset<void> header, std::int64_t body_length,
                         const Bytes& body) {
    const auto start = fbb.StartTable();
    fbb.AddElement<std::int16_t>(slot(0), 4, 0);  // metadata version 5
    fbb.AddElement<std::uint8_t>(slot(1), header_type, 0);
    if (!header.IsNull()) fbb.AddOffset(slot(2), header);
    fbb.AddElement<std::int64_t>(slot(3), body_length, -1);
    fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
    frame(bytes_of(fbb.GetBufferPointer(), fbb.GetSize()), body);
    return *this;
  }

  void frame(const Bytes& metadata, const Bytes& body) {
    // The prefix and the metadata together are padded to 8 bytes.
    const std::size_t prefix = legacy_ ? 4 : 8;
    const std::size_t padded = (prefix + metadata.size() + 7) / 8 * 8 - prefix;
    if (!legacy_) put32(0xFFFFFFFFu);
    put32(static_cast<std::uint32_t>(padded));
    out_.insert(out_.end(), metadata.begin(), metadata.end());
    out_.resize(out_.size() + (padded - metadata.size()), 0);
    out_.insert(out_.end(), body.begin(), body.end());
  }

  void put32(std::uint32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out_.insert(out_.end(), b, b + 4);
  }

  bool legacy_;
  Bytes out_;
};

}  // namespace lumora::test::arrow
