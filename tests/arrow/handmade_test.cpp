// Streams a writer will not produce, built byte by byte: truncations,
// metadata that fails verification, unexpected messages, compressed bodies,
// announced sizes that do not fit. Each is -1 with its exact text, and the
// rows of batches before the fault stay inserted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stream_builder.h"
#include "support.h"

namespace lumora::test::arrow {
namespace {

// The expected texts below depend on this value. With 4 floats a row, 8 rows hold 8 x 8 = 64 bytes
// of ids and 8 x 4 x 4 = 128 bytes of floats, which gives the 192-byte body quoted in the buffer
// errors. Changing it means recomputing those texts, the buffer specs and the node lengths.
constexpr std::size_t kDim = 4;
// The text expected wherever a read wants more bytes than the stream still has, whether in a
// length, the metadata or a body.
const std::string kIo = "Arrow error: Io error: failed to fill whole buffer";

// Ids run from 1 to rows in a single batch, so a successful ingestion of this stream returns
// exactly rows. The legacy flag goes to the builder and selects the older message framing.
Bytes good_stream(std::size_t rows, bool legacy = false) {
  const auto ids = id_range(1, rows);
  return StreamBuilder(legacy)
      .vector_schema(kDim)
      .batch(ids, rows_of(ids, kDim), kDim)
      .end()
      .take();
}

// A batch whose fifth buffer (the floats) starts with an 8-byte prefix, as
// the buffers of a compressed body do.
RawBatch compressed_batch(std::int8_t codec, std::int64_t prefix,
                          const std::vector<std::uint64_t>& ids) {
  // The payload stays plain: nothing is compressed here, the batch merely declares a codec. Codec
  // 0 is answered with the lz4 text and codec 1 with the zstd text.
  RawBatch b = vector_batch(ids, rows_of(ids, kDim));
  b.codec = codec;
  // Buffers 1 (ids) and 4 (floats) are the ones that carry data. The validity buffers stay empty
  // and get no prefix.
  for (std::size_t i : {1u, 4u}) {
    Bytes with(8);
    // The ids are marked -1, stored uncompressed, so they stay readable and any error must come
    // from the float buffer's prefix.
    const std::int64_t p = i == 4 ? prefix : -1;
    std::memcpy(with.data(), &p, 8);
    // The prefix counts towards the buffer length: for 8 ids, buffer 1 grows from 64 to 72 bytes
    // and buffer 4 from 128 to 136.
    with.insert(with.end(), b.buffers[i].begin(), b.buffers[i].end());
    b.buffers[i] = with;
  }
  return b;
}

// One failing stream with its complete expected text. The fields are filled by position in
// error_cases, so their order matters.
struct Case {
  const char* name;
  Bytes stream;
  std::string text;
  std::size_t rows_kept;  // rows in the index after the failure
};

// Builds the streams one after the other without touching an index. Each starts from a valid
// layout and alters one thing, so the expected text names that fault. rows_kept is 0 when the
// fault lies in the first batch or earlier, and 8 when a whole batch of 8 rows precedes it.
std::vector<Case> error_cases() {
  std::vector<Case> cases;
  const auto ids = id_range(1, 8);
  const auto floats = rows_of(ids, kDim);
  const Bytes good = good_stream(8);

  cases.push_back({"three bytes", Bytes{0xFF, 0xFF, 0xFF}, kIo, 0});
  // Four marker bytes promise a 4-byte length, of which two bytes follow.
  cases.push_back({"marker without a length", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00}, kIo, 0});
  {
    // The first message cut in its metadata.
    Bytes cut(good.begin(), good.begin() + 40);
    cases.push_back({"truncated message", cut, kIo, 0});
  }
  {
    // A first batch of 8 rows, then a second whose body is cut short.
    const auto ids2 = id_range(100, 8);
    Bytes s = StreamBuilder()
                  .vector_schema(kDim)
                  .batch(ids, floats, kDim)
                  .batch(ids2, rows_of(ids2, kDim), kDim)
                  .take();
    // Without an end marker the stream finishes with the second batch's body, whose last 128 bytes
    // are floats, so dropping 20 bytes cuts into them. The first batch is already inserted when
    // the short read is met, hence 8 rows.
    s.resize(s.size() - 20);
    cases.push_back({"truncated body", s, kIo, 8});
  }
  {
    // The first four bytes are read as the little-endian root offset, here 0xEEEEEEEE, far beyond
    // the 24 bytes of the message.
    Bytes garbage(24, 0xEE);
    cases.push_back({"metadata failing verification",
                     StreamBuilder().raw_message(garbage).end().take(),
                     "Arrow error: Parser error: Unable to get root as message: Message: the root "
                     "offset lies outside the buffer",
                     0});
    // A root offset that lands inside, on a table whose vtable offset points
    // far outside.
    Bytes bad_table(24, 0);
    // The root offset 8 puts the table at byte 8, inside the 24 bytes, so the root check passes
    // and the table check is reached.
    bad_table[0] = 8;
    bad_table[8] = 0x00;
    bad_table[9] = 0x00;
    bad_table[10] = 0x00;
    // Bytes 8 to 11 now read as the signed value -2^31. A table finds its vtable by subtracting
    // this offset from its own position, so 8 + 2^31 lands far past the end.
    bad_table[11] = 0x80;
    cases.push_back({"table failing verification",
                     StreamBuilder().raw_message(bad_table).end().take(),
                     "Arrow error: Parser error: Unable to get root as message: Message: table or "
                     "its vtable out of bounds, misaligned or nested too deeply",
                     0});
  }
  // The batch itself is valid; its position is the fault. Nothing can be decoded before a schema,
  // so no rows are kept.
  cases.push_back({"first message not a schema",
                   StreamBuilder().batch(ids, floats, kDim).end().take(),
                   "Arrow error: Parser error: Unable to read IPC message as schema", 0});
  cases.push_back({"schema message without its header",
                   StreamBuilder().bare_message(kSchema).end().take(),
                   "Arrow error: Parser error: Unable to read IPC message as schema", 0});
  // The repeated schema is identical to the first and is refused all the same. The batch before it
  // stays inserted.
  cases.push_back({"second schema",
                   StreamBuilder()
                       .vector_schema(kDim)
                       .batch(ids, floats, kDim)
                       .vector_schema(kDim)
                       .end()
                       .take(),
                   "Arrow error: Ipc error: Not expecting a schema when messages are read", 8});
  cases.push_back(
      {"tensor message", StreamBuilder().vector_schema(kDim).bare_message(kTensor, 16).end().take(),
       "Arrow error: Invalid argument error: Reading types other than record batches not "
       "yet supported, unable to read Tensor ",
       0});
  cases.push_back({"record batch without its header",
                   StreamBuilder().vector_schema(kDim).bare_message(kRecordBatch).end().take(),
                   "Arrow error: Ipc error: Unable to read IPC message as record batch", 0});
  // Dictionary batches are passed over when well formed, as ReadableStreams shows, but one lacking
  // its header still ends the ingestion.
  cases.push_back({"dictionary batch without its header",
                   StreamBuilder()
                       .vector_schema(kDim)
                       .batch(ids, floats, kDim)
                       .dictionary_batch(false)
                       .end()
                       .take(),
                   "Arrow error: Ipc error: Unable to read IPC message as dictionary batch", 8});
  // 128 is the true uncompressed size of the floats, 8 x 4 x 4 bytes, so the length is plausible
  // and the codec is what gets refused.
  cases.push_back(
      {"lz4 body",
       StreamBuilder().vector_schema(kDim).batch(compressed_batch(0, 128, ids)).end().take(),
       "Arrow error: Invalid argument error: lz4 IPC decompression requires the lz4 feature", 0});
  cases.push_back(
      {"zstd body",
       StreamBuilder().vector_schema(kDim).batch(compressed_batch(1, 128, ids)).end().take(),
       "Arrow error: Invalid argument error: zstd IPC decompression requires the zstd feature", 0});
  // Of the negative lengths just -1 has a meaning. The text also shows that the prefix is examined
  // before the codec is refused, since this batch declares lz4 too.
  cases.push_back(
      {"negative uncompressed length",
       StreamBuilder().vector_schema(kDim).batch(compressed_batch(0, -7, ids)).end().take(),
       "Arrow error: Ipc error: Invalid uncompressed length: -7", 0});
  {
    RawBatch b = compressed_batch(1, -1, ids);
    // Five bytes cannot hold the 8-byte prefix, so the length must be checked before the prefix is
    // read. The ids in buffer 1 remain intact.
    b.buffers[4].resize(5);
    cases.push_back(
        {"compressed buffer shorter than its prefix",
         StreamBuilder().vector_schema(kDim).batch(b).end().take(),
         "Arrow error: Ipc error: a compressed buffer of 5 bytes cannot hold its 8-byte "
         "length prefix",
         0});
  }
  // The size -1 is shown as an unsigned 64-bit number, 2^64 - 1. The dimension check fails on the
  // schema alone, so no batch is needed.
  cases.push_back({"list size -1", StreamBuilder().vector_schema(-1).end().take(),
                   "Dimension mismatch: index expects 4, got 18446744073709551615", 0});
  {
    RawBatch b = vector_batch(ids, floats);
    // Each pair is an offset and a length, replacing the ones derived from the buffers, while the
    // body keeps its real 192 bytes. The last pair would end at 64 + 1000 = 1064.
    b.buffer_specs = {{0, 0}, {0, 64}, {64, 0}, {64, 0}, {64, 1000}};
    cases.push_back(
        {"buffer outside the body", StreamBuilder().vector_schema(kDim).batch(b).end().take(),
         "Arrow error: Ipc error: buffer 4 at offset 64 of length 1000 lies outside the "
         "message body of 192 bytes",
         0});
    // The range -8 to 56 ends inside the body, so checking the end alone would let it through.
    b.buffer_specs = {{0, 0}, {-8, 64}, {64, 0}, {64, 0}, {64, 128}};
    cases.push_back({"buffer at a negative offset",
                     StreamBuilder().vector_schema(kDim).batch(b).end().take(),
                     "Arrow error: Ipc error: buffer 1 at offset -8 of length 64 lies outside the "
                     "message body of 192 bytes",
                     0});
    // The sum of offset and length does not fit in a signed 64-bit integer, so the bounds check
    // must not rely on computing it that way.
    b.buffer_specs = {{0, 0}, {INT64_MAX, INT64_MAX}, {64, 0}, {64, 0}, {64, 128}};
    cases.push_back({"buffer whose end overflows",
                     StreamBuilder().vector_schema(kDim).batch(b).end().take(),
                     "Arrow error: Ipc error: buffer 1 at offset 9223372036854775807 of length "
                     "9223372036854775807 lies outside the message body of 192 bytes",
                     0});
  }
  {
    // The batch and its nodes announce 1000 rows; the buffers hold 8.
    RawBatch b = vector_batch(ids, floats);
    b.length = 1000;
    // The nodes agree with the batch length, 4000 being 1000 x 4 child values, so the mismatch
    // shows at the buffers. The ids come first: 1000 x 8 = 8000 bytes against 64.
    b.nodes = {{1000, 0}, {1000, 0}, {4000, 0}};
    cases.push_back({"batch longer than its buffers",
                     StreamBuilder().vector_schema(kDim).batch(b).end().take(),
                     "Arrow error: Invalid argument error: a UInt64 column of 1000 rows needs 8000 "
                     "bytes of values, its buffer holds 64",
                     0});
    // Only the batch length is too large.
    b.nodes = {{8, 0}, {8, 0}, {32, 0}};
    cases.push_back({"batch length beyond its columns",
                     StreamBuilder().vector_schema(kDim).batch(b).end().take(),
                     "Arrow error: Invalid argument error: column 0 holds 8 rows, the batch 1000",
                     0});
    // The child column announces more values than its buffer holds.
    b.length = 8;
    // The byte count (2^63 - 1) x 4 exceeds 64 bits. A wrapped product could look small enough to
    // fit, which is why the text says "more than" instead of giving a number.
    b.nodes = {{8, 0}, {8, 0}, {INT64_MAX, 0}};
    cases.push_back(
        {"child longer than its buffer", StreamBuilder().vector_schema(kDim).batch(b).end().take(),
         "Arrow error: Invalid argument error: a Float32 column of 9223372036854775807 rows "
         "needs more than 18446744073709551615 bytes of values, its buffer holds 128",
         0});
    // Fewer child values than rows x size.
    RawBatch few = vector_batch(ids, std::vector<float>(floats.begin(), floats.begin() + 12));
    cases.push_back(
        {"fewer child values than the rows need",
         StreamBuilder().vector_schema(kDim).batch(few).end().take(),
         "Arrow error: Invalid argument error: a FixedSizeList column of list size 4 and 8 "
         "rows needs 8 x 4 child values, got 12",
         0});
    // A null count above the length, and nulls without a bitmap.
    RawBatch nulls = vector_batch(ids, floats);
    // The pair is length and null count, and 9 nulls among 8 rows is impossible whatever the
    // bitmap holds.
    nulls.nodes[0] = {8, 9};
    cases.push_back({"null count above the length",
                     StreamBuilder().vector_schema(kDim).batch(nulls).end().take(),
                     "Arrow error: Ipc error: field node 0 has length 8 and null count 9", 0});
    // Two nulls are possible in 8 rows, but they need one bitmap byte and buffer 0 is empty. With
    // a null count of 0 the same empty buffer is accepted.
    nulls.nodes[0] = {8, 2};
    cases.push_back(
        {"nulls without a validity bitmap",
         StreamBuilder().vector_schema(kDim).batch(nulls).end().take(),
         "Arrow error: Invalid argument error: a UInt64 column of 8 rows needs 1 bytes of "
         "validity bitmap, its buffer holds 0",
         0});
    RawBatch missing = vector_batch(ids, floats);
    missing.nodes.pop_back();
    cases.push_back(
        {"missing field node", StreamBuilder().vector_schema(kDim).batch(missing).end().take(),
         "Arrow error: Ipc error: the record batch has fewer field nodes than its schema needs",
         0});
    // Starts again from an intact batch, so that the field node removed above is back and the
    // missing buffer is the single fault.
    missing = vector_batch(ids, floats);
    missing.buffers.pop_back();
    cases.push_back(
        {"missing buffer", StreamBuilder().vector_schema(kDim).batch(missing).end().take(),
         "Arrow error: Ipc error: the record batch has fewer buffers than its schema needs", 0});
    RawBatch negative = vector_batch(ids, floats);
    negative.body_length = -3;
    cases.push_back({"negative body length",
                     StreamBuilder().vector_schema(kDim).batch(negative).end().take(),
                     "Arrow error: Ipc error: Invalid body length: -3", 0});
    negative = vector_batch(ids, floats);
    // Announces 1048576 bytes, far more than the stream carries, so reading the body runs out of
    // input.
    negative.body_length = 1 << 20;
    cases.push_back({"body longer than the stream",
                     StreamBuilder().vector_schema(kDim).batch(negative).end().take(), kIo, 0});
  }
  {
    Bytes s = StreamBuilder().vector_schema(kDim).take();
    // The 0xFFFFFFFF marker, then the metadata length in little-endian order: FE FF FF FF is -2.
    const std::uint8_t neg[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
    s.insert(s.end(), neg, neg + 8);
    cases.push_back(
        {"negative metadata length", s, "Arrow error: Ipc error: Invalid metadata length: -2", 0});
  }
  {
    // A second batch with more floats than rows x size.
    RawBatch more = vector_batch(id_range(50, 2), rows_of(id_range(50, 3), kDim));
    cases.push_back(
        {"second batch with extra floats",
         StreamBuilder().vector_schema(kDim).batch(ids, floats, kDim).batch(more).end().take(),
         "HNSW insert error: Vector data size mismatch: expected 8 floats, got 12", 8});
  }
  cases.push_back({"schema only", StreamBuilder().vector_schema(kDim).end().take(),
                   "Empty batch: no vectors to insert", 0});
  // A stream that stops at a message boundary ends as if the marker were there, so both forms
  // reach the same complaint about having no rows.
  cases.push_back({"schema only, no end marker", StreamBuilder().vector_schema(kDim).take(),
                   "Empty batch: no vectors to insert", 0});
  cases.push_back(
      {"only empty batches",
       StreamBuilder().vector_schema(kDim).batch({}, {}, kDim).batch({}, {}, kDim).end().take(),
       "Empty batch: no vectors to insert", 0});
  return cases;
}

TEST(ArrowHandmade, ErrorsWithTheirTextsAndEarlierRowsKept) {
  // LUMORA_ARROW_SEED_DIR: also write each stream there, as fuzzing seeds.
  const char* seed_dir = std::getenv("LUMORA_ARROW_SEED_DIR");
  int seed = 0;
  for (const Case& c : error_cases()) {
    SCOPED_TRACE(c.name);
    // The number in the file name is the case's position in the list, so inserting a case shifts
    // the names of those after it.
    if (seed_dir != nullptr) {
      std::ofstream(std::string(seed_dir) + "/handmade_" + std::to_string(seed++) + ".arrows",
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(c.stream.data()),
                 static_cast<long>(c.stream.size()));
    }
    // A new index for each case, since hnsw_len is compared with the rows of this stream alone.
    Handle h = new_index(kDim);
    expect_failure(ingest(h.get(), c.stream), c.text);
    EXPECT_EQ(hnsw_len(h.get()), c.rows_kept);
  }
}

// Pins the order of the schema checks: column count, id type, vector type, inner type, then
// dimension. When a schema breaks several rules, the text must name the earliest.
TEST(ArrowHandmade, SchemaChecksInOrder) {
  struct SchemaCase {
    std::vector<std::pair<std::string, TypeDesc>> fields;
    std::string text;
  };
  const std::string p =
      "Invalid schema: expected 'id' (UInt64) and 'vector' (FixedSizeList<Float32>), got: ";
  // The values are still UInt64, but dictionary encoding makes the column a different type, which
  // is refused.
  TypeDesc dict_id = uint64_type();
  dict_id.dictionary = true;
  // Leaves the list size out of the type. The expected text shows that an absent size counts as 0.
  TypeDesc no_size = fsl_type(4, float32_type());
  no_size.has_param = false;
  // The row with an Int64 id and a Utf8 vector breaks two rules and must report the id. Columns
  // named "v" get as far as the type and dimension checks, so it is the type that counts and not
  // the name.
  const std::vector<SchemaCase> cases = {
      {{}, p + "expected 2 columns (id, vector), got 0"},
      {{{"a", uint64_type()}, {"b", fsl_type(4, float32_type())}, {"c", utf8_type()}},
       p + "expected 2 columns (id, vector), got 3"},
      // The column count is checked before the types.
      {{{"a", utf8_type()}}, p + "expected 2 columns (id, vector), got 1"},
      {{{"id", int64_type()}, {"v", utf8_type()}}, p + "id column must be UInt64, got Int64"},
      {{{"id", dict_id}, {"v", fsl_type(4, float32_type())}},
       p + "id column must be UInt64, got Dictionary(Int32, UInt64)"},
      {{{"id", uint64_type()}, {"v", utf8_type()}},
       p + "vector column must be FixedSizeList<Float32>, got Utf8"},
      {{{"id", uint64_type()}, {"v", list_type(float32_type())}},
       p + "vector column must be FixedSizeList<Float32>, got List(Field { name: \"item\", "
           "data_type: Float32, nullable: true })"},
      {{{"id", uint64_type()}, {"v", fsl_type(4, float64_type())}},
       p + "vector inner type must be Float32, got Float64"},
      {{{"id", uint64_type()}, {"v", fsl_type(4, fsl_type(2, float32_type()))}},
       p + "vector inner type must be Float32, got FixedSizeList(Field { name: \"item\", "
           "data_type: Float32, nullable: true }, 2)"},
      {{{"id", uint64_type()}, {"v", fsl_type(3, float32_type())}},
       "Dimension mismatch: index expects 4, got 3"},
      {{{"id", uint64_type()}, {"v", no_size}}, "Dimension mismatch: index expects 4, got 0"},
      {{{"id", uint64_type()}, {"v", TypeDesc{kFixedSizeList, 4, false, {}}}},
       "Arrow error: Parser error: a list field must have exactly one child field, got 0"},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.text);
    Handle h = new_index(kDim);
    // A valid batch follows: nothing of it may be inserted.
    const auto ids = id_range(1, 4);
    expect_failure(
        ingest(h.get(),
               StreamBuilder().schema(c.fields).batch(ids, rows_of(ids, kDim), kDim).end().take()),
        c.text);
    EXPECT_EQ(hnsw_len(h.get()), 0u);
  }
}

TEST(ArrowHandmade, ReadableStreams) {
  // Both framings; batches of 0 rows skipped; dictionary batches passed
  // over; a compressed body whose buffers are stored uncompressed (-1).
  const auto a = id_range(1, 100), b = id_range(1000, 100), c = id_range(5000, 8);
  struct Good {
    const char* name;
    Bytes stream;
    int rows;
    std::vector<std::uint64_t> ids;
  };
  std::vector<Good> goods;
  for (bool legacy : {false, true}) {
    // The expected 200 rows are the two batches of 100. The empty batch and the dictionary batch
    // between them add nothing and must not end the stream.
    goods.push_back({legacy ? "legacy framing" : "current framing",
                     StreamBuilder(legacy)
                         .vector_schema(kDim)
                         .batch(a, rows_of(a, kDim), kDim)
                         .batch({}, {}, kDim)
                         .dictionary_batch()
                         .batch(b, rows_of(b, kDim), kDim)
                         .end()
                         .take(),
                     200,
                     {}});
    goods.back().ids = a;
    goods.back().ids.insert(goods.back().ids.end(), b.begin(), b.end());
  }
  // The batch declares lz4, which is refused elsewhere, but with -1 on both data buffers there is
  // nothing to decompress.
  goods.push_back(
      {"uncompressed buffers of a compressed body",
       StreamBuilder().vector_schema(kDim).batch(compressed_batch(0, -1, c)).end().take(), 8, c});
  // No end marker is written. Three zero bytes are too few for a 4-byte length, and after a
  // complete message such a remainder counts as the end of the stream. At the very start, three
  // bytes are an error.
  Bytes trailing = StreamBuilder().vector_schema(kDim).batch(c, rows_of(c, kDim), kDim).take();
  trailing.push_back(0);
  trailing.push_back(0);
  trailing.push_back(0);
  goods.push_back({"three bytes after the last message", trailing, 8, c});
  for (const Good& g : goods) {
    SCOPED_TRACE(g.name);
    Handle h = new_index(kDim);
    const Outcome o = ingest(h.get(), g.stream);
    EXPECT_EQ(o.rc, g.rows);
    EXPECT_EQ(o.printed, "");
    EXPECT_EQ(o.last_error, "<null>");
    EXPECT_EQ(hnsw_len(h.get()), g.ids.size());
    expect_found_by_own_query(h.get(), g.ids, kDim);
  }
}

TEST(ArrowHandmade, HostBufferAtAnyAddress) {
  const Bytes s = good_stream(64);
  const auto ids = id_range(1, 64);
  for (bool legacy : {false, true}) {
    const Bytes stream = legacy ? good_stream(64, true) : s;
    for (std::size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(shift);
      // 64-bit elements give a base aligned to 8 bytes, so shift is the exact misalignment. The
      // two extra words leave room for the largest shift: a stream of 1001 bytes needs 1008, and
      // 125 + 2 words give 1016.
      std::vector<std::uint64_t> storage(stream.size() / 8 + 2);
      auto* base = reinterpret_cast<std::uint8_t*>(storage.data()) + shift;
      std::memcpy(base, stream.data(), stream.size());
      Handle h = new_index(kDim);
      const Outcome o = ingest(h.get(), base, stream.size());
      EXPECT_EQ(o.rc, 64);
      EXPECT_EQ(o.printed, "");
      expect_found_by_own_query(h.get(), ids, kDim);
    }
  }
}

// Every byte of a small stream set to 0, 0xFF and its own value with the top
// bit flipped: each variant inserts rows or fails with one line, without
// touching memory outside the stream.
TEST(ArrowHandmade, EveryByteChanged) {
  const auto ids = id_range(1, 4);
  const Bytes s =
      StreamBuilder().vector_schema(kDim).batch(ids, rows_of(ids, kDim), kDim).end().take();
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (int kind = 0; kind < 3; ++kind) {
      Bytes v = s;
      v[i] = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<std::uint8_t>(s[i] ^ 0x80);
      // Skips variants equal to the original, such as 0 written over a 0 byte. The flipped top bit
      // always differs, so every position is tried at least once.
      if (v[i] == s[i]) continue;
      Handle h = new_index(kDim);
      const Outcome o = ingest(h.get(), v);
      SCOPED_TRACE(testing::Message() << "byte " << i << " set to " << int(v[i]));
      // Either outcome is accepted, since many bytes are ids, floats or padding whose change
      // leaves a readable stream. What is fixed is the form of each outcome.
      if (o.rc == -1) {
        EXPECT_EQ(o.printed.rfind("[Lumora Arrow IPC Error] ", 0), 0u);
        // The first newline must be the last character, so the text is one line. For an empty text
        // both sides would be equal, and the prefix check above is what notices that.
        EXPECT_EQ(o.printed.find('\n'), o.printed.size() - 1);
        EXPECT_EQ(o.printed, "[Lumora Arrow IPC Error] " + o.last_error + "\n");
      } else {
        // The stream has a single batch of 4 rows, so a success with any other count would mean
        // that rows were lost or made up.
        EXPECT_EQ(o.rc, 4);
        EXPECT_EQ(o.printed, "");
      }
    }
  }
}

TEST(ArrowHandmade, ArgumentsAndLastErrorSlot) {
  Handle h = new_index(kDim);
  const Bytes good = good_stream(8);

  // A thread that made no call gets NULL.
  const char* fresh = reinterpret_cast<const char*>(1);
  std::thread([&] { fresh = hnsw_arrow_ipc_last_error(); }).join();
  EXPECT_EQ(fresh, nullptr);

  // A failure leaves its text; the argument checks print nothing and leave
  // no text; a success clears the slot.
  expect_failure(ingest(h.get(), Bytes{1, 2, 3}), kIo);
  // The slot still holds the text of the failure just before, so "<null>" here shows that a
  // rejected argument clears it too.
  const Outcome null_handle = ingest(nullptr, good);
  EXPECT_EQ(null_handle.rc, -1);
  EXPECT_EQ(null_handle.printed, "");
  EXPECT_EQ(null_handle.last_error, "<null>");
  EXPECT_EQ(ingest(h.get(), nullptr, 8).rc, -1);
  const Outcome empty = ingest(h.get(), good.data(), 0);
  EXPECT_EQ(empty.rc, -1);
  EXPECT_EQ(empty.printed, "");
  EXPECT_EQ(hnsw_len(h.get()), 0u);

  // Fills the slot again, otherwise the success below would have nothing to clear.
  expect_failure(ingest(h.get(), Bytes{1, 2, 3}), kIo);
  const Outcome ok = ingest(h.get(), good);
  EXPECT_EQ(ok.rc, 8);
  EXPECT_EQ(ok.last_error, "<null>");

  // The slot is per thread: another thread's failure leaves this one's alone.
  expect_failure(ingest(h.get(), Bytes{1, 2, 3}), kIo);
  std::string other;
  std::thread([&] {
    testing::internal::CaptureStderr();
    // Five bytes are the marker and one byte of the length, enough to fail on a short read.
    EXPECT_EQ(hnsw_insert_arrow_ipc(h.get(), good.data(), 5), -1);
    testing::internal::GetCapturedStderr();
    // Copied into a string while the thread is alive, because the slot belongs to that thread and
    // its pointer should not be used after the thread ends.
    other = hnsw_arrow_ipc_last_error();
  }).join();
  EXPECT_EQ(other, kIo);
  EXPECT_STREQ(hnsw_arrow_ipc_last_error(), kIo.c_str());
}

}  // namespace
}  // namespace lumora::test::arrow
