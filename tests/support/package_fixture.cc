// Crafting package bytes through the Cap'n Proto runtime; see package_fixture.h.
#include "support/package_fixture.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/records.h"

namespace quarn::package::package_fixture {

namespace {

// The words of the first message framed in `package`, copied so that they
// are aligned for the runtime.
kj::Array<capnp::word> aligned_words(std::span<const std::uint8_t> package) {
  // Keeps only whole words, so a 20-byte package gives 2 words and its last 4 bytes are dropped;
  // the copy is needed because a Bytes buffer need not be 8-byte aligned.
  auto words = kj::heapArray<capnp::word>(package.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), package.data(), words.size() * sizeof(capnp::word));
  return words;
}

}  // namespace

// Turns a failed write into an exception carrying the error text, so tests can use the result
// inline; gtest reports the uncaught exception as a failure.
Bytes written(const Application& app) {
  Bytes out;
  if (auto ok = app.write(out); !ok) {
    std::ostringstream message;
    message << "write failed: " << ok.error();
    throw std::runtime_error(message.str());
  }
  return out;
}

Bytes with_zstd_blob(const Bytes& stored, std::uint64_t uncompressed_size, const Bytes& content) {
  // Digests the given content, so the stored blob claims to decompress to it.
  return with_zstd_blob(stored, uncompressed_size, test_records::sha256(content));
}

Bytes with_zstd_blob(const Bytes& stored, std::uint64_t uncompressed_size, const Digest& content_digest) {
  Application app = test_records::sample_application();
  // Appends a blob whose bytes are empty but whose digest is the given one.
  app.blobs.push_back({.digest = content_digest, .bytes = {}});  // the writer takes the digest as it stands
  Crafted crafted(app);
  // Edits index 1, which is the appended blob when the sample holds one blob, replacing its stored
  // bytes, codec and size while its digest stays as given.
  auto blob = crafted.root().getBlobs()[1];
  blob.setCodec(schema::BlobCodec::ZSTD);
  blob.setData(as_data(stored));
  blob.setUncompressedSize(uncompressed_size);
  return crafted.bytes();
}

namespace {

// Frames written by hand: the magic number, a frame header with no content
// size and a 128 KiB window, or a single-segment one with an 8-byte content
// size, then blocks, each a u24 header (bit 0 last, bits 1-2 type, bits 3-23
// size) and its body.
class FrameWriter {
 public:
  // Block types sit in bits 1-2 of the header: raw 0, RLE 1, compressed 2, hence the shift by one.
  static constexpr std::uint32_t last = 1;
  static constexpr std::uint32_t rle = 1 << 1;
  static constexpr std::uint32_t compressed = 2 << 1;

  explicit FrameWriter(std::optional<std::uint64_t> declared) {
    put(0xFD2FB528, 4);
    if (declared) {
      // With the single-segment bit set the window byte is left out, so the 8-byte size follows
      // the descriptor directly.
      frame_.push_back(0xe0);
      put(*declared, 8);
    } else {
      // No content size, then window byte 0x38: exponent 0x38 >> 3 = 7 gives 1 << (10 + 7) =
      // 131072 bytes.
      frame_.insert(frame_.end(), {0x00, 0x38});
    }
  }
  void block(std::uint32_t type, std::uint32_t size, std::initializer_list<std::uint8_t> body) {
    // The size goes in bits 3-23, so it must stay under 2^21; a 128 KiB block encodes as 131072 <<
    // 3 = 0x100000. The body is written as given, for RLE a single byte that the size repeats.
    put(type | size << 3, 3);
    frame_.insert(frame_.end(), body);
  }
  // Callable only on an rvalue; moves the frame out, leaving the writer empty.
  Bytes frame() && { return std::move(frame_); }

 private:
  void put(std::uint64_t value, int bytes) {
    // Little-endian, lowest byte first.
    for (int i = 0; i < bytes; ++i) frame_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  Bytes frame_;
};

}  // namespace

// Decodes to blocks × block_size bytes of 0x5a, with only the final block marked last; the
// declared size is written as given, so it may disagree with the content. With zero blocks only
// the header is written.
Bytes rle_frame(std::optional<std::uint64_t> declared, std::uint32_t blocks, std::uint32_t block_size) {
  FrameWriter writer(declared);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    writer.block(FrameWriter::rle | (i + 1 == blocks ? FrameWriter::last : 0), block_size, {0x5a});
  }
  return std::move(writer).frame();
}

// Under the zstd format each 2-byte compressed block, no literals and zero sequences, decodes to
// nothing, so full_blocks = 2 gives 5 blocks but only 2 × 131072 + 1 = 262145 content bytes, and
// the header states no size.
Bytes frame_far_below_its_bound(std::uint32_t full_blocks) {
  FrameWriter writer(std::nullopt);
  for (std::uint32_t i = 0; i < full_blocks; ++i) writer.block(FrameWriter::rle, 128 * 1024, {0x5a});
  for (std::uint32_t i = 0; i < full_blocks; ++i) writer.block(FrameWriter::compressed, 2, {0x00, 0x00});
  writer.block(FrameWriter::rle | FrameWriter::last, 1, {0x5a});
  return std::move(writer).frame();
}

// An empty root: every field is zero or unset.
Crafted::Crafted() : message_(std::make_unique<capnp::MallocMessageBuilder>()) {
  message_->initRoot<schema::Application>();
}

// setRoot copies the message into message_, so the temporary package may go once construction
// ends.
Crafted::Crafted(const Application& app) : Crafted(std::span<const std::uint8_t>(written(app))) {}

Crafted::Crafted(std::span<const std::uint8_t> package) : message_(std::make_unique<capnp::MallocMessageBuilder>()) {
  const kj::Array<capnp::word> words = aligned_words(package);
  capnp::FlatArrayMessageReader reader(words);
  // The root is copied into this object's own builder, so it stays editable after words is freed.
  message_->setRoot(reader.getRoot<schema::Application>());
}

// A builder into message_; edits through it change what bytes() serialises.
schema::Application::Builder Crafted::root() { return message_->getRoot<schema::Application>(); }

// Writes the header fields from this object's members and returns itself for chaining.
Crafted& Crafted::with_header() {
  auto header = root();
  header.setSchemaVersion(schema_version);
  header.setTarget(kj::StringPtr(target.data(), target.size()));
  header.setTileMemoryBase(tile_memory_base);
  header.setTileMemorySize(tile_memory_size);
  return *this;
}

// Sets the stored build digest to the one app computes, so a crafted package can carry the digest
// of edited contents.
Crafted& Crafted::with_build_digest_of(const Application& app) {
  const Digest digest = app.build_digest();
  root().setBuildDigest(as_data(digest));
  return *this;
}

// Serialises with its segment table, so the length is a whole number of 8-byte words.
Bytes Crafted::bytes() {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(*message_);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(words.begin());
  return Bytes(begin, begin + words.size() * sizeof(capnp::word));
}

// The reader reads words_ in place, so views from root() are valid only while this object lives.
Official::Official(std::span<const std::uint8_t> package)
    : words_(aligned_words(package)), reader_(std::make_unique<capnp::FlatArrayMessageReader>(words_)) {}

schema::Application::Reader Official::root() { return reader_->getRoot<schema::Application>(); }

// Byte distance from the start of words_; since words_ copies the package from byte 0, it is also
// an offset into the package. It is meaningful only for pointers into words_.
std::size_t Official::offset_of(const void* inside) const {
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(inside) -
                                  reinterpret_cast<const std::uint8_t*>(words_.begin()));
}

// Makes blob from's data pointer, inside package, point at blob to's bytes, so two blobs share one
// stored byte run.
void alias_blob_data(Bytes& package, unsigned from, unsigned to) {
  Official official(package);
  const auto blobs = official.root().getBlobs();
  const auto target = blobs[to].getData();
  // A blob's data pointer is the second word behind its two data words.
  const std::size_t pointer = official.offset_of(capnp::AnyStruct::Reader(blobs[from]).getDataSection().end()) + 8;
  // Pointer offsets count words from the word after the pointer: a pointer at 40 and data at 96
  // give (96 - 48) / 8 = 6. A negative offset keeps its two's-complement form in the 30 bits left
  // after the shift.
  const auto offset = (static_cast<std::int64_t>(official.offset_of(target.begin())) -
                       static_cast<std::int64_t>(pointer + 8)) / 8;
  // A list pointer: offset in words from the next word, kind 1; byte elements (2), count.
  const Bytes list_pointer = le32({static_cast<std::uint32_t>(offset) << 2 | 1,
                                   2 | static_cast<std::uint32_t>(target.size()) << 3});
  // Overwrites the 8 pointer bytes in the caller's package; the Official copy stays as it was.
  std::copy(list_pointer.begin(), list_pointer.end(), package.begin() + static_cast<std::ptrdiff_t>(pointer));
}

// A struct of one data word and no pointers, for filling a field with a pointer of another kind.
void point_at_struct(capnp::AnyPointer::Builder field) { field.initAsAnyStruct(1, 0); }

// Stored as Data, so unlike a Text write no terminating zero byte is added.
void set_byte_list(capnp::AnyPointer::Builder field, std::string_view bytes) {
  field.setAs<capnp::Data>(capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(bytes.data()), bytes.size()));
}

// c_str guarantees a zero after size bytes, as Text::Reader needs; inner zeros stay, since the
// size comes from the string.
capnp::Text::Reader as_text(const std::string& bytes) { return capnp::Text::Reader(bytes.c_str(), bytes.size()); }

// No copy is made: the reader points into bytes.
capnp::Data::Reader as_data(std::span<const std::uint8_t> bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

// Each value as four little-endian bytes: {1, 0x0100} gives 01 00 00 00 00 01 00 00.
Bytes le32(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return out;
}

// A Cap'n Proto segment table: segment count minus one, then each length in words, padded to a
// whole word. One length takes 8 bytes; two take 12, padded to 16. An empty span gives a count
// field of 0xFFFFFFFF.
Bytes segment_table(std::span<const std::uint32_t> lengths) {
  Bytes out = le32({static_cast<std::uint32_t>(lengths.size() - 1)});
  for (std::uint32_t length : lengths) {
    const Bytes word = le32({length});
    out.insert(out.end(), word.begin(), word.end());
  }
  if (lengths.size() % 2 == 0) out.resize(out.size() + 4, 0);
  return out;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes zstd_frame(std::span<const std::uint8_t> content) {
  // Sizing by the bound means compression cannot run out of room; level 3 is used, and an error
  // becomes an exception.
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

Bytes skippable_frame(std::uint32_t size) {
  // A skippable frame: its magic, a 4-byte length, then that many 0xab bytes, 8 + size bytes in
  // all.
  Bytes frame = le32({0x184d2a50, size});
  frame.resize(frame.size() + size, 0xab);
  return frame;
}

Bytes incompressible(std::size_t count, std::uint32_t seed) {
  // The same seed gives the same bytes; each byte is the top 8 bits of a 32-bit draw.
  std::mt19937 generator(seed);
  Bytes out(count);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator() >> 24);
  return out;
}

// Reaches the edges: maximum 32- and 64-bit values, quotes and inner zeros in text, duplicated and
// default-constructed entries, an empty blob, a zero-size segment and a blob that no segment
// names.
Application rich_application() {
  using test_records::blob_of;
  constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  using namespace std::string_literals;

  Application app;
  // The s suffix keeps the bytes after the inner zero; a plain literal would end the string there.
  app.compiler_version = "quarnc \"2.0\"\0nightly"s;
  app.blobs = {
      blob_of(test_records::counting_bytes(64)),  // 0
      blob_of(Bytes(4096, 0)),                    // 1: stored zstd
      blob_of(test_records::counting_bytes(64)),  // 2: same contents as 0
      blob_of({}),                                // 3: empty
      blob_of({7, 7, 7}),                         // 4: named by no segment
  };
  app.tiles = {
      TileImage{.physical_tile = 7,
                .entry_point = 0x4c000,
                .command_address = max32,
                .diagnostic_address = max32,
                .segments = {{.address = 0x4c000, .memory_size = 64, .blob = 0, .file_size = 64, .flags = max32},
                             {.address = 0x4d000, .memory_size = 8192, .blob = 1, .file_size = 4096, .flags = 1},
                             {.address = 0xe8000, .memory_size = 0, .blob = 3}}},
      TileImage{
          .physical_tile = 3,
          .entry_point = 0x4c100,
          .segments =
              {{.address = 0x4c000, .memory_size = 16, .blob = 2, .blob_offset = 48, .file_size = 16, .flags = 2}}},
      TileImage{.physical_tile = max32, .entry_point = max32},
  };
  const Binding image{.name = "image \"rgb\"\0in"s,
                      .dtype = "f32",
                      .shape = {1, max32, 0},
                      .slices = {{.tile = 7, .tile_address = 0x4c000, .file_offset = 0, .size = 64},
                                 {.tile = max32, .tile_address = max32, .file_offset = max64, .size = max64}}};
  // Equal bindings at 0 and 2 with a default-constructed one between.
  app.inputs = {image, Binding{}, image};
  app.outputs = {Binding{.name = "labels",
                         .dtype = "i8",
                         .shape = {16},
                         .slices = {{.tile = 3, .tile_address = 0x4c000, .file_offset = 16, .size = 16}}}};
  // The escapes form one two-byte UTF-8 character.
  app.weights = {Binding{.name = "w\xc3\xa9ights", .dtype = "bf16", .shape = {2, 2}}};
  app.host_exchange = HostExchange{
      .startup_mark = max32,
      .command_page = 2,
      .command_offset = max64,
      .pages = {{.index = 0, .size = 4096}, {.index = 1, .size = max64}, {.index = 0, .size = 0}},
      .attach_order = {2, 0, 1, max32},
      .calls = {HostCall{.name = "run",
                         .command = 1,
                         .phases = 2,
                         .inputs = {{.page = 0, .page_offset = 0, .file_offset = 0, .size = 64}},
                         .outputs = {{.page = 1, .page_offset = 64, .file_offset = 64, .size = max64}}},
                HostCall{},
                HostCall{.name = "run",
                         .command = max32,
                         .phases = max32,
                         .outputs = {{.page = max32, .page_offset = max64, .file_offset = max64, .size = max64}}}},
  };
  app.entry_points = {{.name = "main", .command = 7}, {.name = "\"quoted\"\0tail"s, .command = max32}, {}};
  return app;
}

// Reduces an error to a short string for comparison: the kind, then its detail, for example "Utf8:
// 3 1", or "Utf8: 3 none" when no error length is given. The final return is reached only for a
// kind value outside the enumerators.
std::string outcome(const PackageError& error) {
  std::ostringstream out;
  switch (error.kind()) {
    case PackageError::Kind::Capnp:
      return "Capnp";
    case PackageError::Kind::Io:
      return "Io: " + error.io().message;
    case PackageError::Kind::Utf8:
      out << "Utf8: " << error.utf8().valid_up_to << ' ';
      if (error.utf8().error_len) {
        out << int{*error.utf8().error_len};
      } else {
        out << "none";
      }
      return out.str();
    case PackageError::Kind::SchemaEnum:
      return "SchemaEnum: " + std::to_string(error.schema_enum().value);
    case PackageError::Kind::Invalid:
      return "Invalid: " + error.message();
  }
  return "unknown kind";
}

void expect_read_outcomes(const Application& base, std::span<const Change> changes) {
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A fresh Crafted for each change, so the changes do not add up.
    Crafted crafted(base);
    change.apply(crafted);
    const std::string actual = outcome(Application::read(crafted.bytes()));
    // Io is matched by its prefix only, leaving the message text free.
    if (change.expected == "Io") {
      EXPECT_EQ(actual.substr(0, 4), "Io: ") << actual;
    } else {
      EXPECT_EQ(actual, change.expected);
    }
  }
}

void expect_reads_as_edited(const Application& base, std::span<const Edit> edits) {
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    // The expected Application is the base with the same edit made at the model level.
    Application expected = base;
    edit.expected(expected);
    Crafted crafted(base);
    edit.apply(crafted);
    // Restamps the build digest from the expected Application so it matches the edited contents.
    if (edit.hashed) crafted.with_build_digest_of(expected);
    const auto read = Application::read(crafted.bytes());
    // Each edit must read back without error and equal the expected model.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, expected);
  }
}

}  // namespace quarn::package::package_fixture
