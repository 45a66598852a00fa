// quarn-package: one compiled application of the many-tile accelerator, held
// in memory, validated against the tile memory window, written as a package
// (one Cap'n Proto message whose blobs are zstd-compressed and addressed by
// SHA-256) and read back with every check the format allows.
//
// Every fallible operation returns std::expected<T, PackageError> and throws
// nothing, wherever an allocation fails: memory that cannot be had is the
// error Io("Allocation error : not enough memory"), which is made without
// allocating. What can throw is said on its declaration: add_blob and
// build_digest, which have no error to return, may throw std::bad_alloc, and
// a write into the caller's kj::OutputStream passes on what that stream
// throws. The library keeps no state between calls: an Application may be
// read by any number of threads at once while none modifies it.
//
// Example:
//
//   quarn::package::Application app;                  // compiler_version "0.1.0"
//   std::uint64_t blob = app.add_blob({1, 2, 3, 4});
//   app.tiles.push_back({.physical_tile = 0, .entry_point = 0x4c000,
//                        .segments = {{.address = 0x4c000, .memory_size = 8,
//                                      .blob = blob, .file_size = 4}}});
//   if (auto ok = app.validate(); !ok) std::cerr << ok.error() << '\n';
//   auto image = app.tile_image(0);                    // {1, 2, 3, 4, 0, 0, 0, 0}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kj {
class OutputStream;
}

namespace quarn::package {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// The tile memory window: every non-empty segment lies in [base, end).
inline constexpr std::uint32_t tile_memory_base = 0x4c000;
inline constexpr std::uint32_t tile_memory_size = 0x9c000;
inline constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;

// The fixed package header.
inline constexpr std::uint32_t schema_version = 1;
inline constexpr std::string_view target = "quarn21";

// ---------------------------------------------------------------------------
// Records. Plain aggregates that own their contents; equality compares every
// field, lists element by element in order.

// One content-addressed byte blob.
struct Blob {
  Digest digest{};  // SHA-256 of `bytes`, as stored; never recomputed by the writer
  Bytes bytes{};    // the raw, uncompressed contents
  bool operator==(const Blob&) const = default;
};

// One piece of a tile's memory image: `file_size` bytes of blob `blob` from
// `blob_offset` on, laid at `address`, then zeros up to `memory_size`.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;  // position in Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;  // carried and hashed, never interpreted
  bool operator==(const Segment&) const = default;
};

// The load image of one physical tile.
struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;     // carried
  std::uint32_t diagnostic_address = 0;  // carried
  std::vector<Segment> segments{};
  bool operator==(const TileImage&) const = default;
};

// One piece of a binding; carried.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const RegionSlice&) const = default;
};

// A named tensor (an input, output or weight); carried.
struct Binding {
  std::string name{};
  std::string dtype{};
  std::vector<std::uint32_t> shape{};
  std::vector<RegionSlice> slices{};
  bool operator==(const Binding&) const = default;
};

// One host exchange page; carried.
struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

// A slice of a host page; carried.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostSlice&) const = default;
};

// One host call; carried.
struct HostCall {
  std::string name{};
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs{};
  std::vector<HostSlice> outputs{};
  bool operator==(const HostCall&) const = default;
};

// The layout of the exchange with the host; carried. Default: all zero, empty.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages{};
  std::vector<std::uint32_t> attach_order{};
  std::vector<HostCall> calls{};
  bool operator==(const HostExchange&) const = default;
};

// A named entry point; carried.
struct EntryPoint {
  std::string name{};
  std::uint32_t command = 0;
  bool operator==(const EntryPoint&) const = default;
};

// ---------------------------------------------------------------------------
// Errors.

// A failure reported by the Cap'n Proto runtime, held whole: the exception's
// type (same values as kj::Exception::Type), its description and where in the
// runtime it was raised.
struct CapnpError {
  enum class Type { Failed = 0, Overloaded = 1, Disconnected = 2, Unimplemented = 3 };
  Type type = Type::Failed;
  std::string description{};
  std::string file{};
  int line = 0;
};

// A zstd failure: `message` is ZSTD_getErrorName's text for the failing code.
struct IoError {
  std::string message{};
};

// A text that is not UTF-8: `valid_up_to` bytes were valid before the fault;
// `error_len` is the length of the invalid sequence, or none when the text
// ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len{};
};

// A stored enumerant value that the schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;
};

class PackageError;

namespace detail {
// Io("Allocation error : not enough memory"), made without allocating.
[[nodiscard]] PackageError allocation_error() noexcept;
}  // namespace detail

// The one error type of the library. Owns its payload.
class PackageError {
 public:
  enum class Kind { Capnp, Io, Utf8, SchemaEnum, Invalid };

  PackageError(CapnpError error) : payload_(std::move(error)) {}
  PackageError(IoError error) : payload_(std::move(error)) {}
  PackageError(Utf8Error error) : payload_(error) {}
  PackageError(NotInSchema error) : payload_(error) {}
  // A rule of the library; `message` is one of its fixed texts.
  static PackageError invalid(std::string message) { return PackageError(std::move(message)); }

  [[nodiscard]] Kind kind() const {
    return std::holds_alternative<OutOfMemory>(payload_) ? Kind::Io : static_cast<Kind>(payload_.index());
  }

  // Payload access. REQUIRES: kind() is the kind the accessor names.
  [[nodiscard]] const CapnpError& capnp() const { return std::get<CapnpError>(payload_); }
  [[nodiscard]] const IoError& io() const {
    if (const auto* exhausted = std::get_if<OutOfMemory>(&payload_)) return *exhausted->error;
    return std::get<IoError>(payload_);
  }
  [[nodiscard]] const Utf8Error& utf8() const { return std::get<Utf8Error>(payload_); }
  [[nodiscard]] const NotInSchema& schema_enum() const { return std::get<NotInSchema>(payload_); }
  // The message of an Invalid error.
  [[nodiscard]] const std::string& message() const { return std::get<std::string>(payload_); }

 private:
  friend PackageError detail::allocation_error() noexcept;

  // The allocation error, which must be at hand when no memory is: it refers
  // to one IoError made when the library is loaded, so that making, copying
  // and moving it allocates nothing.
  struct OutOfMemory {
    const IoError* error;
  };

  explicit PackageError(std::string message) : payload_(std::move(message)) {}
  explicit PackageError(OutOfMemory error) noexcept : payload_(error) {}
  std::variant<CapnpError, IoError, Utf8Error, NotInSchema, std::string, OutOfMemory> payload_;
};

// ---------------------------------------------------------------------------
// The application.

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs{};
  std::vector<TileImage> tiles{};
  std::vector<Binding> inputs{};
  std::vector<Binding> outputs{};
  std::vector<Binding> weights{};
  HostExchange host_exchange{};
  std::vector<EntryPoint> entry_points{};

  bool operator==(const Application&) const = default;

  // Adds `bytes` as a blob unless a blob with the same stored digest exists.
  // Returns the position of the first blob whose digest equals SHA-256(bytes);
  // the bytes are moved in when they are new, released otherwise. Has no
  // error to return: like the standard containers it may throw
  // std::bad_alloc, and then leaves the application unchanged.
  std::uint64_t add_blob(Bytes bytes);

  // The SHA-256 over the schema version, compiler_version, every blob's stored
  // digest and every tile's number, entry point and segments. Carried fields
  // (bindings, host exchange, entry points, command and diagnostic addresses)
  // are not covered. Accepts any application, valid or not. Has no error to
  // return: like the standard containers it may throw std::bad_alloc.
  [[nodiscard]] Digest build_digest() const;

  // Checks that the application has tiles, no physical tile twice, every
  // segment inside the tile memory window and inside its blob, and no two
  // non-empty segments of one tile overlapping. Fails with the first rule
  // broken, of kind Invalid, or with the allocation error (Io) when memory
  // runs out. Changes nothing.
  [[nodiscard]] std::expected<void, PackageError> validate() const;

  // The memory image of `physical_tile`: from its lowest segment address up
  // to the end of its highest segment, blob bytes copied in, everything else
  // zero. Fails with "unknown tile N" or "tile has no loadable segments", and
  // with the message validate() gives ("invalid segment on tile N", "segment
  // address overflow") where a segment of that tile breaks one of validate()'s
  // segment rules: outside the tile memory window or the address space, file
  // size above memory size, or outside its blob. validate()'s other rules are
  // not checked: of a physical tile listed twice the first is used, and where
  // segments overlap, blob bytes copied later replace earlier ones. Never
  // reads or writes out of bounds. Fails with the allocation error (Io) when
  // there is no memory for the image.
  [[nodiscard]] std::expected<Bytes, PackageError> tile_image(std::uint32_t physical_tile) const;

  // Validates the application and appends it to `output` as one package
  // stream: a Cap'n Proto message in the standard unpacked framing. Blobs are
  // stored zstd-compressed (level 3) when that is strictly smaller, raw
  // otherwise. Fails with validate()'s error, Invalid when the application
  // exceeds what the format can hold, or Io when zstd fails or memory runs
  // out (the allocation error); on failure `output` is left exactly as it
  // was, its size and its contents.
  [[nodiscard]] std::expected<void, PackageError> write(Bytes& output) const;

  // As above, into a Cap'n Proto output stream. Nothing reaches the stream
  // before the whole message is built and every allocation of the call is
  // made, so a failure before that leaves the stream untouched. A
  // kj::Exception thrown by the stream is Capnp, and bytes it had accepted
  // before failing are not taken back; when no memory is left for a copy of
  // its description or file name, that text is cut short to what fits
  // without allocating, its type and line kept. Any other exception the
  // stream throws, std::bad_alloc included, is the caller's own and
  // propagates unchanged.
  [[nodiscard]] std::expected<void, PackageError> write(kj::OutputStream& output) const;

  // Reads the one package stream at the start of `input` (bytes after it are
  // not looked at) under fixed reading limits: at most 511 segments and
  // 8,388,608 words, nesting depth 64. Checks the header, decodes every blob
  // and checks its SHA-256, rebuilds the records, validates them and compares
  // the stored build digest. Fails with the first fault in that order, or
  // with the allocation error (Io) when memory runs out. What it holds at
  // once for decoded blob content, every buffer and copy, stays within 4 GiB:
  // a package that needs more fails with Invalid "package content exceeds
  // the decoded size limit of 4294967296 bytes".
  [[nodiscard]] static std::expected<Application, PackageError> read(std::span<const std::uint8_t> input);
};

// ---------------------------------------------------------------------------
// Debug text form: one line, `Type { field: value, ... }`, texts quoted and
// escaped, lists in square brackets, errors as `Kind(payload)`. Integers are
// plain decimal and the bytes are the same on any stream: the stream's flags,
// fill, width, precision and locale are neither used nor changed. A failing
// sink sets the stream's badbit, as an unformatted write does.

std::ostream& operator<<(std::ostream& out, const Blob& value);
std::ostream& operator<<(std::ostream& out, const Segment& value);
std::ostream& operator<<(std::ostream& out, const TileImage& value);
std::ostream& operator<<(std::ostream& out, const RegionSlice& value);
std::ostream& operator<<(std::ostream& out, const Binding& value);
std::ostream& operator<<(std::ostream& out, const HostPage& value);
std::ostream& operator<<(std::ostream& out, const HostSlice& value);
std::ostream& operator<<(std::ostream& out, const HostCall& value);
std::ostream& operator<<(std::ostream& out, const HostExchange& value);
std::ostream& operator<<(std::ostream& out, const EntryPoint& value);
std::ostream& operator<<(std::ostream& out, const Application& value);
std::ostream& operator<<(std::ostream& out, const CapnpError& value);
std::ostream& operator<<(std::ostream& out, const IoError& value);
std::ostream& operator<<(std::ostream& out, const Utf8Error& value);
std::ostream& operator<<(std::ostream& out, const NotInSchema& value);
std::ostream& operator<<(std::ostream& out, const PackageError& value);

}  // namespace quarn::package
