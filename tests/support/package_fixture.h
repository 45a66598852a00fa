// Package bytes crafted through the Cap'n Proto runtime for the writer,
// reader and encoding suites: a written package copied into a message builder
// so that a test changes one field through the generated classes, messages
// built from scratch, the stream framing written by hand, zstd frames, a rich
// application that uses every record, and a short text form of a read's
// outcome for tables of cases.
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "application.capnp.h"
#include "quarn/package.h"

namespace quarn::package::package_fixture {

namespace schema = ::quarn::package::schema;

// The package that `app` writes into an empty vector. Throws std::runtime_error
// when the write fails, so that a test built on it stops at once.
[[nodiscard]] Bytes written(const Application& app);

// A package held in a message builder, changed by a test and serialised again.
class Crafted {
 public:
  // An all-zero root; with_header() gives it the header a reader accepts.
  Crafted();
  // A copy of the package that `app` writes.
  explicit Crafted(const Application& app);
  // A copy of the first message framed in `package`.
  explicit Crafted(std::span<const std::uint8_t> package);

  [[nodiscard]] schema::Application::Builder root();

  // Sets schema version 1, target "quarn21" and the tile memory window.
  Crafted& with_header();
  // Stores `app.build_digest()`, so that a package changed in a hashed field
  // gets past the digest compare when it decodes to `app`.
  Crafted& with_build_digest_of(const Application& app);

  // The message in the standard unpacked stream framing.
  [[nodiscard]] Bytes bytes();

 private:
  std::unique_ptr<capnp::MallocMessageBuilder> message_;
};

// The first message framed in `package`, read through the official classes.
class Official {
 public:
  explicit Official(std::span<const std::uint8_t> package);
  [[nodiscard]] schema::Application::Reader root();
  // The byte position in `package` of a place inside the message read.
  [[nodiscard]] std::size_t offset_of(const void* inside) const;

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

// Pointer `index` of a struct's pointer section, untyped, so that a test can
// store there what the schema does not expect (another kind of pointer, a
// list of another element size, a struct of another size).
template <class StructBuilder>
[[nodiscard]] capnp::AnyPointer::Builder pointer_field(StructBuilder object, unsigned index) {
  return capnp::AnyStruct::Builder(kj::mv(object)).getPointerSection()[index];
}

// Points `field` at a one-word struct: the wrong kind for a text, data or list.
void point_at_struct(capnp::AnyPointer::Builder field);
// Points `field` at a byte list holding exactly `bytes`, no NUL added: read as
// text, it lacks its terminator unless `bytes` ends in one.
void set_byte_list(capnp::AnyPointer::Builder field, std::string_view bytes);

// Points the `data` of blob record `from` in `package` at the stored bytes
// of record `to`, so that the reader reaches those bytes twice. REQUIRES:
// both records and those bytes lie in segment 0.
void alias_blob_data(Bytes& package, unsigned from, unsigned to);

// `bytes` as a Cap'n Proto text or data value, any bytes allowed; valid while
// `bytes` lives.
[[nodiscard]] capnp::Text::Reader as_text(const std::string& bytes);
[[nodiscard]] capnp::Data::Reader as_data(std::span<const std::uint8_t> bytes);

// Little-endian 32-bit words, for segment tables and segments written by hand.
[[nodiscard]] Bytes le32(std::initializer_list<std::uint32_t> values);
// The segment table for segments of the given lengths in words.
[[nodiscard]] Bytes segment_table(std::span<const std::uint32_t> lengths);
[[nodiscard]] Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

// The sample package with a second blob, `content`, stored instead as
// `stored` under codec Zstd with recorded size `uncompressed_size`; or with
// the content's digest alone, for content too large to hold.
[[nodiscard]] Bytes with_zstd_blob(const Bytes& stored, std::uint64_t uncompressed_size, const Bytes& content);
[[nodiscard]] Bytes with_zstd_blob(const Bytes& stored, std::uint64_t uncompressed_size, const Digest& content_digest);

// A zstd frame written by hand: `declared` as its 8-byte content size (a
// single-segment frame) or no content size with a 128 KiB window, then
// `blocks` RLE blocks of `block_size` copies of 0x5a, the last one marked.
[[nodiscard]] Bytes rle_frame(std::optional<std::uint64_t> declared, std::uint32_t blocks, std::uint32_t block_size);

// A frame without a content size whose block headers allow twice what it
// holds: `full_blocks` RLE blocks of 128 KiB of 0x5a, as many empty
// compressed blocks (no literals, no sequences: each allows 128 KiB and
// decodes to nothing), and a last RLE block of one byte 0x5a.
[[nodiscard]] Bytes frame_far_below_its_bound(std::uint32_t full_blocks);

// One zstd frame of `content` at level 3 (content size recorded).
[[nodiscard]] Bytes zstd_frame(std::span<const std::uint8_t> content);
// A skippable frame whose payload is `size` bytes.
[[nodiscard]] Bytes skippable_frame(std::uint32_t size);
// `count` bytes from a fixed-seed generator: zstd cannot shrink them.
[[nodiscard]] Bytes incompressible(std::size_t count, std::uint32_t seed = 1);

// An application that uses every record: blobs with a duplicate, an empty
// and a compressible one, several tiles (one without segments), bindings in
// all three lists with shapes and slices, a full host exchange, entry points,
// the largest values in carried fields, texts with NUL bytes and quotes.
[[nodiscard]] Application rich_application();

// One change to a written package and the outcome its read must have.
struct Change {
  std::string name;
  std::function<void(Crafted&)> apply;
  std::string expected;  // as outcome() gives it; "Io" alone matches any Io error
};
// Writes `base`, applies each change to a fresh copy and reads it back.
void expect_read_outcomes(const Application& base, std::span<const Change> changes);

// One change to a written package that still reads, and the same change on
// the model: the read must give the changed model.
struct Edit {
  std::string name;
  std::function<void(Crafted&)> apply;
  std::function<void(Application&)> expected;
  bool hashed = false;  // the change reaches a hashed field: store the build digest anew
};
void expect_reads_as_edited(const Application& base, std::span<const Edit> edits);

// An operation's outcome in one short line, for tables: "ok", "Capnp",
// "Io: <name>", "Utf8: <valid_up_to> <error_len or none>", "SchemaEnum: <value>"
// or "Invalid: <message>".
[[nodiscard]] std::string outcome(const PackageError& error);
template <typename T>
[[nodiscard]] std::string outcome(const std::expected<T, PackageError>& result) {
  return result ? "ok" : outcome(result.error());
}

// A Cap'n Proto output stream that counts what it is given and allocates
// nothing.
class CountingStream final : public kj::OutputStream {
 public:
  std::size_t received = 0;
  void write(const void*, size_t size) override { received += size; }
};

}  // namespace quarn::package::package_fixture
