// The Arrow IPC stream reader: message framing, schema and record batches.
#include "arrow_ipc/reader.h"

#include <cstring>
#include <string>

#include "arrow_ipc/metadata.h"

namespace lumora::arrow_ipc {
namespace {

using meta::Table;

// Read as a signed 32-bit number this marker is -1, which no metadata length can be, so a first
// word can be told apart as marker or length without looking further.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

// Shared by all the places where the stream ends before the bytes it promised, so truncation reads
// the same whether it hits the framing, the metadata or a body.
ReaderError io_error() { return {ReaderError::Kind::Io, "failed to fill whole buffer"}; }
ReaderError parser_error(std::string d) { return {ReaderError::Kind::Parser, std::move(d)}; }
ReaderError ipc_error(std::string d) { return {ReaderError::Kind::Ipc, std::move(d)}; }
ReaderError invalid_argument(std::string d) {
  return {ReaderError::Kind::InvalidArgument, std::move(d)};
}

// Copies instead of casting the pointer, because the words and buffer entries read through it may
// sit at any address. The bytes are taken in the host's order, with no swapping.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Returns true when the product fits. The builtin reports overflow as true, hence the negation;
// after a false return *out holds the wrapped product and must not be used.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Gives nullptr for a tag outside the list, and next() then prints the number itself, as in
// MessageHeader(9).
const char* header_name(std::uint8_t type) {
  switch (type) {
    case meta::kHeaderNone: return "NONE";
    case meta::kHeaderSchema: return "Schema";
    case meta::kHeaderDictionaryBatch: return "DictionaryBatch";
    case meta::kHeaderRecordBatch: return "RecordBatch";
    case meta::kHeaderTensor: return "Tensor";
    case meta::kHeaderSparseTensor: return "SparseTensor";
    default: return nullptr;
  }
}

bool list_like(std::uint8_t tag) {
  return tag == meta::kTypeList || tag == meta::kTypeLargeList || tag == meta::kTypeFixedSizeList ||
         tag == meta::kTypeMap || tag == meta::kTypeListView || tag == meta::kTypeLargeListView;
}

// Every list-like field, at any depth, has exactly one child field.
ReadResult<bool> check_field_shape(const Table* field) {
  // An absent child vector counts as zero children, so a list field without one is refused and the
  // loop below never touches the null pointer.
  const meta::TableVector* kids = meta::table_vector(field, meta::kFieldChildren);
  const std::size_t n = kids == nullptr ? 0 : kids->size();
  if (list_like(field->GetField<std::uint8_t>(meta::kFieldTypeType, meta::kTypeNone)) && n != 1) {
    return parser_error("a list field must have exactly one child field, got " + std::to_string(n));
  }
  // Non-list fields may have any number of children, and each is checked in turn, so a malformed
  // list nested under another type is still found when the stream is opened.
  for (std::size_t i = 0; i < n; ++i) {
    ReadResult<bool> r = check_field_shape(kids->Get(static_cast<flatbuffers::uoffset_t>(i)));
    if (!r.ok()) return r;
  }
  return true;
}

}  // namespace

// Puts the fixed prefix of the kind before the detail: a truncated stream gives "Io error: failed
// to fill whole buffer".
std::string ReaderError::text() const {
  const char* prefix = "";
  switch (kind) {
    case Kind::Io: prefix = "Io error: "; break;
    case Kind::Parser: prefix = "Parser error: "; break;
    case Kind::Ipc: prefix = "Ipc error: "; break;
    case Kind::InvalidArgument: prefix = "Invalid argument error: "; break;
    case Kind::NotYetImplemented: prefix = "Not yet implemented: "; break;
  }
  return prefix + detail;
}

// The decoded envelope of one message. Both table pointers lead into the metadata bytes, which may
// be scratch_, so a Message must not be used after the next read_message() call.
struct StreamReader::Message {
  const Table* root;
  std::uint8_t header_type;
  const Table* header;
  std::int64_t body_length;
};

// Decodes the columns of one record batch against the schema's fields.
class BatchDecoder {
 public:
  // Takes the node and buffer lists from the batch metadata. Without a compression table the
  // buffers are plain bytes; with one, a codec or method field that is left out reads as 0.
  BatchDecoder(const Table* batch, std::span<const std::uint8_t> body)
      : body_(body),
        nodes_(meta::raw_vector(batch, meta::kBatchNodes)),
        buffers_(meta::raw_vector(batch, meta::kBatchBuffers)) {
    const Table* c = meta::table_field(batch, meta::kBatchCompression);
    if (c != nullptr) {
      compressed_ = true;
      codec_ = c->GetField<std::int8_t>(meta::kCompressionCodec, 0);
      method_ = c->GetField<std::int8_t>(meta::kCompressionMethod, 0);
    }
  }

  // Every buffer the batch lists lies inside the message body.
  ReadResult<bool> check_buffers() const {
    // Must succeed before column() is called, since next_buffer() slices the body with these
    // offsets and lengths unchecked. A buffer at offset 64 of length 16 ends at 80 and is refused
    // for a body of 72 bytes.
    for (std::size_t i = 0; i < buffers_.count; ++i) {
      const std::int64_t off = load<std::int64_t>(buffers_.data + i * meta::kStructPairSize);
      const std::int64_t len = load<std::int64_t>(buffers_.data + i * meta::kStructPairSize + 8);
      std::uint64_t end = 0;
      // The signs are tested first, because a negative value cast to unsigned would turn into a
      // huge one.
      if (off < 0 || len < 0 ||
          __builtin_add_overflow(static_cast<std::uint64_t>(off), static_cast<std::uint64_t>(len),
                                 &end) ||
          end > body_.size()) {
        return ipc_error("buffer " + std::to_string(i) + " at offset " + std::to_string(off) +
                         " of length " + std::to_string(len) +
                         " lies outside the message body of " + std::to_string(body_.size()) +
                         " bytes");
      }
    }
    if (compressed_ && method_ != 0) {
      return invalid_argument("unsupported body compression method " + std::to_string(method_));
    }
    return true;
  }

  // Decodes one field and its children depth first. Nodes and buffers carry no field names, only
  // their position, so columns have to be requested in schema order, once each, and every buffer
  // of a type must be consumed even if its content is not needed.
  ReadResult<ArrayView> column(DataType type) {
    ReadResult<Node> node = next_node();
    if (!node.ok()) return node.error();
    ArrayView view{type, node.value().length, node.value().null_count, nullptr, {}};
    const Table* field = type.field_;
    const std::uint8_t tag = field->GetField<std::uint8_t>(meta::kFieldTypeType, meta::kTypeNone);

    // A width of 0 means the field is not a plain fixed-width number. Dictionary-encoded fields
    // stay at 0 whatever their value type, because their buffers hold indices and not values.
    std::uint64_t width = 0;
    if (meta::table_field(field, meta::kFieldDictionary) == nullptr) {
      const Table* t = meta::table_field(field, meta::kFieldType);
      if (tag == meta::kTypeInt) {
        const std::int32_t bits =
            t == nullptr ? 0 : t->GetField<std::int32_t>(meta::kIntBitWidth, 0);
        // Any other bit width, such as 24, leaves the width at 0 and ends in the not-implemented
        // error below.
        if (bits == 8 || bits == 16 || bits == 32 || bits == 64)
          width = static_cast<std::uint64_t>(bits) / 8;
      } else if (tag == meta::kTypeFloatingPoint) {
        const std::int16_t p =
            t == nullptr ? 0 : t->GetField<std::int16_t>(meta::kFloatPrecision, 0);
        // Precision 0, 1 and 2 are half, single and double, so the shift gives 2, 4 and 8 bytes.
        if (p >= 0 && p <= 2) width = std::uint64_t{2} << p;
      }
    }

    if (width != 0) {
      // The validity buffer comes before the values and takes up its slot even when the column has
      // no nulls; skipping it would make the next call return the wrong buffer.
      ReadResult<std::span<const std::uint8_t>> validity = next_buffer();
      if (!validity.ok()) return validity.error();
      ReadResult<std::span<const std::uint8_t>> values = next_buffer();
      if (!values.ok()) return values.error();
      ReadResult<bool> v = check_validity(type, view, validity.value());
      if (!v.ok()) return v.error();
      // 100 rows of Int64 need 800 bytes. A larger buffer is accepted, as buffers may be padded; a
      // product beyond 64 bits is reported as such and not compared.
      std::uint64_t need = 0;
      const bool overflow = !checked_mul(view.length, width, &need);
      if (overflow || values.value().size() < need) {
        return invalid_argument(
            "a " + type.to_string() + " column of " + std::to_string(view.length) + " rows needs " +
            (overflow ? "more than " + std::to_string(UINT64_MAX) : std::to_string(need)) +
            " bytes of values, its buffer holds " + std::to_string(values.value().size()));
      }
      // Points straight into the message body, with no promise of alignment. It can be null for a
      // column of zero rows, so length has to be looked at first.
      view.values = values.value().data();
      return view;
    }

    if (tag == meta::kTypeFixedSizeList &&
        meta::table_field(field, meta::kFieldDictionary) == nullptr) {
      const std::int32_t size = type.list_size();
      // Tested before the cast to unsigned below, where a negative size would become an enormous
      // one.
      if (size < 0)
        return invalid_argument("FixedSizeList of negative list size " + std::to_string(size));
      // A FixedSizeList has a validity buffer of its own and no offsets or values; the next node
      // and the next buffers belong to its child.
      ReadResult<std::span<const std::uint8_t>> validity = next_buffer();
      if (!validity.ok()) return validity.error();
      ReadResult<bool> v = check_validity(type, view, validity.value());
      if (!v.ok()) return v.error();
      ReadResult<ArrayView> child = column(type.item_field().type());
      if (!child.ok()) return child.error();
      std::uint64_t need = 0;
      // 10 rows of list size 128 need at least 1280 child values. Row i then covers the child
      // values from i x size on, so a shorter child would be read past its end. Surplus child
      // values are allowed.
      if (!checked_mul(view.length, static_cast<std::uint64_t>(size), &need) ||
          child.value().length < need) {
        return invalid_argument("a FixedSizeList column of list size " + std::to_string(size) +
                                " and " + std::to_string(view.length) + " rows needs " +
                                std::to_string(view.length) + " x " + std::to_string(size) +
                                " child values, got " + std::to_string(child.value().length));
      }
      view.children.push_back(std::move(child).value());
      return view;
    }

    // The buffers of such a field are not stepped over, so the cursors no longer match the schema
    // here and the whole batch has to fail.
    return ReaderError{ReaderError::Kind::NotYetImplemented,
                       "reading columns of type " + type.to_string()};
  }

 private:
  struct Node {
    std::uint64_t length;
    std::uint64_t null_count;
  };

  // Reads the pair at the cursor, length first and null count 8 bytes on. The cursor moves only
  // once the entry is accepted, and from then on 0 <= null_count <= length holds.
  ReadResult<Node> next_node() {
    if (node_ >= nodes_.count) {
      return ipc_error("the record batch has fewer field nodes than its schema needs");
    }
    const std::uint8_t* p = nodes_.data + node_ * meta::kStructPairSize;
    const std::int64_t length = load<std::int64_t>(p);
    const std::int64_t nulls = load<std::int64_t>(p + 8);
    if (length < 0 || nulls < 0 || nulls > length) {
      return ipc_error("field node " + std::to_string(node_) + " has length " +
                       std::to_string(length) + " and null count " + std::to_string(nulls));
    }
    ++node_;
    return Node{static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(nulls)};
  }

  // The next buffer's bytes, with the per-buffer length prefix of a
  // compressed body taken off. Its range was checked by check_buffers().
  ReadResult<std::span<const std::uint8_t>> next_buffer() {
    if (buffer_ >= buffers_.count) {
      return ipc_error("the record batch has fewer buffers than its schema needs");
    }
    const std::uint8_t* p = buffers_.data + buffer_ * meta::kStructPairSize;
    ++buffer_;
    const auto off = static_cast<std::size_t>(load<std::int64_t>(p));
    const auto len = static_cast<std::size_t>(load<std::int64_t>(p + 8));
    std::span<const std::uint8_t> raw = body_.subspan(off, len);
    // An empty buffer has no length prefix even in a compressed body, so it must be let through
    // before the 8-byte test.
    if (!compressed_ || raw.empty()) return raw;
    if (raw.size() < 8) {
      return ipc_error("a compressed buffer of " + std::to_string(raw.size()) +
                       " bytes cannot hold its 8-byte length prefix");
    }
    const std::int64_t uncompressed = load<std::int64_t>(raw.data());
    // A prefix of -1 marks a buffer that was stored uncompressed; the bytes after the prefix are
    // the values themselves and can be viewed in place.
    if (uncompressed == -1) return raw.subspan(8);
    // The empty span has a null data pointer, which is accepted later only where zero bytes are
    // needed.
    if (uncompressed == 0) return std::span<const std::uint8_t>();
    if (uncompressed < 0) {
      return ipc_error("Invalid uncompressed length: " + std::to_string(uncompressed));
    }
    // Only a positive length gets here, meaning the bytes really are compressed. Each codec ends
    // in an error, so a compressed batch can be read only if the buffers it uses are empty or
    // stored raw.
    switch (codec_) {
      case 0: return invalid_argument("lz4 IPC decompression requires the lz4 feature");
      case 1: return invalid_argument("zstd IPC decompression requires the zstd feature");
      default: return invalid_argument("unsupported compression codec " + std::to_string(codec_));
    }
  }

  static ReadResult<bool> check_validity(const DataType& type, const ArrayView& view,
                                         std::span<const std::uint8_t> validity) {
    // One bit per row, rounded up to whole bytes: 10 rows need 1 + 1 = 2 bytes, 16 rows need 2.
    // The size matters only if nulls are announced, as a column without nulls may leave its bitmap
    // out.
    const std::uint64_t need = view.length / 8 + (view.length % 8 != 0 ? 1 : 0);
    if (view.null_count > 0 && validity.size() < need) {
      return invalid_argument("a " + type.to_string() + " column of " +
                              std::to_string(view.length) + " rows needs " + std::to_string(need) +
                              " bytes of validity bitmap, its buffer holds " +
                              std::to_string(validity.size()));
    }
    return true;
  }

  std::span<const std::uint8_t> body_;
  meta::RawVector nodes_;
  meta::RawVector buffers_;
  // Positions of the next unread node and buffer. They only move forward, so a decoder serves a
  // single pass over one batch.
  std::size_t node_ = 0;
  std::size_t buffer_ = 0;
  bool compressed_ = false;
  std::int8_t codec_ = 0;
  std::int8_t method_ = 0;
};

StreamReader::~StreamReader() = default;

// Reads the framing and metadata of one message and leaves pos_ at the first byte of its body,
// which the caller must step over. An empty optional means the end of the stream and is never
// returned when first is true; open() relies on that.
ReadResult<std::optional<StreamReader::Message>> StreamReader::read_message(bool first) {
  std::size_t remaining = bytes_.size() - pos_;
  // Up to three leftover bytes count as the end of the stream after the schema, but a stream too
  // short for its first word is an error.
  if (remaining < 4) {
    if (first) return io_error();
    return std::optional<Message>();
  }
  std::uint32_t word = load<std::uint32_t>(bytes_.data() + pos_);
  pos_ += 4;
  remaining -= 4;
  if (word == kContinuation) {
    // Once the marker has been seen a length must follow, so running out of bytes here is a
    // truncation and not an end.
    if (remaining < 4) return io_error();
    word = load<std::uint32_t>(bytes_.data() + pos_);
    pos_ += 4;
    remaining -= 4;
  }
  const auto length = static_cast<std::int32_t>(word);
  // A zero length is the end-of-stream marker. In place of the schema it goes on to the verifier
  // instead.
  if (length == 0 && !first) return std::optional<Message>();
  if (length < 0) return ipc_error("Invalid metadata length: " + std::to_string(length));
  const auto len = static_cast<std::size_t>(length);
  // Compared with the bytes left and not added to pos_, so a large length cannot overflow the
  // test.
  if (len > remaining) return io_error();

  const std::uint8_t* meta_bytes = bytes_.data() + pos_;
  pos_ += len;
  // The metadata is read in place when it is 8-byte aligned in memory, and
  // from an aligned copy otherwise; the schema is always kept as a copy.
  const std::size_t words = len / 8 + 1;
  if (first) {
    // The field pointers collected by open() lead into this block. It lives on the heap, so moving
    // the reader leaves them valid.
    schema_meta_ = std::make_unique<std::uint64_t[]>(words);
    if (len != 0) std::memcpy(schema_meta_.get(), meta_bytes, len);
    meta_bytes = reinterpret_cast<const std::uint8_t*>(schema_meta_.get());
  } else if (reinterpret_cast<std::uintptr_t>(meta_bytes) % 8 != 0) {
    // Overwritten by later messages. Batches already returned are unaffected, since their types
    // point into the schema copy and their values into the caller's buffer.
    scratch_.assign(words, 0);
    std::memcpy(scratch_.data(), meta_bytes, len);
    meta_bytes = reinterpret_cast<const std::uint8_t*>(scratch_.data());
  }

  std::string fault;
  const Table* root = meta::verify_message(meta_bytes, len, &fault);
  if (root == nullptr) return parser_error("Unable to get root as message: " + fault);
  Message m{root, root->GetField<std::uint8_t>(meta::kMessageHeaderType, meta::kHeaderNone),
            meta::table_field(root, meta::kMessageHeader),
            root->GetField<std::int64_t>(meta::kMessageBodyLength, 0)};
  // With negative lengths gone, callers can cast body_length to unsigned and compare it with the
  // bytes left.
  if (m.body_length < 0) {
    return ipc_error("Invalid body length: " + std::to_string(m.body_length));
  }
  return std::optional<Message>(m);
}

// Reads the first message, which has to be a schema, and leaves the reader at the message after
// it. Field shapes are checked here once so that decoding can rely on them.
ReadResult<StreamReader> StreamReader::open(std::span<const std::uint8_t> bytes) {
  StreamReader r;
  r.bytes_ = bytes;
  ReadResult<std::optional<Message>> msg = r.read_message(true);
  if (!msg.ok()) return msg.error();
  // The optional always holds a message here, because read_message(true) reports a missing one as
  // an error.
  const Message& m = *msg.value();
  if (m.header_type != meta::kHeaderSchema || m.header == nullptr) {
    return parser_error("Unable to read IPC message as schema");
  }
  // 0 is little-endian and also the value of an absent field.
  if (m.header->GetField<std::int16_t>(meta::kSchemaEndianness, 0) != 0) {
    return ipc_error("big-endian streams cannot be read");
  }
  // Nothing in a schema message's body is used, but it must be stepped over for the next message
  // to be found.
  if (static_cast<std::uint64_t>(m.body_length) > r.bytes_.size() - r.pos_) return io_error();
  r.pos_ += static_cast<std::size_t>(m.body_length);

  const meta::TableVector* fields = meta::table_vector(m.header, meta::kSchemaFields);
  // A schema without a field vector is accepted and has zero columns.
  if (fields != nullptr) {
    r.fields_.reserve(fields->size());
    for (flatbuffers::uoffset_t i = 0; i < fields->size(); ++i) {
      ReadResult<bool> shape = check_field_shape(fields->Get(i));
      if (!shape.ok()) return shape.error();
      r.fields_.push_back(fields->Get(i));
    }
  }
  return r;
}

// Reads messages until one is a record batch. After the end or after any error finished_ stays
// set, so further calls return an empty optional and do not resume at an uncertain position.
ReadResult<std::optional<RecordBatchView>> StreamReader::next() {
  while (!finished_) {
    ReadResult<std::optional<Message>> msg = read_message(false);
    if (!msg.ok() || !msg.value().has_value()) {
      finished_ = true;
      if (!msg.ok()) return msg.error();
      break;
    }
    const Message m = *msg.value();
    finished_ = true;  // until this message is read through
    if (m.header_type == meta::kHeaderSchema) {
      return ipc_error("Not expecting a schema when messages are read");
    }
    // pos_ never exceeds the buffer size, so the subtraction cannot wrap.
    if (static_cast<std::uint64_t>(m.body_length) > bytes_.size() - pos_) return io_error();
    const std::span<const std::uint8_t> body =
        bytes_.subspan(pos_, static_cast<std::size_t>(m.body_length));
    // Advanced before decoding, so the position of the next message depends on the announced body
    // length alone.
    pos_ += body.size();

    if (m.header_type == meta::kHeaderDictionaryBatch) {
      if (m.header == nullptr) return ipc_error("Unable to read IPC message as dictionary batch");
      // No field of an accepted schema is dictionary-encoded: the batch is
      // passed over.
      finished_ = false;
      continue;
    }
    if (m.header_type != meta::kHeaderRecordBatch) {
      const char* name = header_name(m.header_type);
      return invalid_argument(
          "Reading types other than record batches not yet supported, unable to read " +
          (name != nullptr ? std::string(name)
                           : "MessageHeader(" + std::to_string(m.header_type) + ")") +
          " ");
    }
    if (m.header == nullptr) return ipc_error("Unable to read IPC message as record batch");

    const std::int64_t rows = m.header->GetField<std::int64_t>(meta::kBatchLength, 0);
    if (rows < 0) return ipc_error("Invalid record batch length: " + std::to_string(rows));
    BatchDecoder decoder(m.header, body);
    ReadResult<bool> in_body = decoder.check_buffers();
    if (!in_body.ok()) return in_body.error();
    RecordBatchView batch;
    batch.rows = static_cast<std::uint64_t>(rows);
    batch.columns.reserve(fields_.size());
    // One decoder serves all the columns and its cursors carry over from field to field, so this
    // loop must follow the schema order.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      ReadResult<ArrayView> col = decoder.column(Field(fields_[i]).type());
      if (!col.ok()) return col.error();
      // Only top-level columns have to match the row count; the child of a list may hold many more
      // values.
      if (col.value().length != batch.rows) {
        return invalid_argument("column " + std::to_string(i) + " holds " +
                                std::to_string(col.value().length) + " rows, the batch " +
                                std::to_string(batch.rows));
      }
      batch.columns.push_back(std::move(col).value());
    }
    // Reached only when every column was decoded, which allows the next call to read on.
    finished_ = false;
    return std::optional<RecordBatchView>(std::move(batch));
  }
  return std::optional<RecordBatchView>();
}

}  // namespace lumora::arrow_ipc
