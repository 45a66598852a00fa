// The package writer.
//
// A package is one Cap'n Proto message in the standard unpacked stream
// framing, every number little-endian:
//   u32 segment count - 1, u32 words of each segment, u32 0 if the count is
//   even (so the table ends on a word boundary), then each segment's words.
// The root is an `application` struct; objects are allocated in the order
// the steps below create them, which with the message builder's growth
// policy fixes every byte:
//   root, compiler_version, target, blobs (each: sha256, data), tiles (each:
//   segments), inputs, outputs, weights (each binding: name, dtype, shape,
//   slices), host_exchange (pages, attach_order, calls: name, inputs,
//   outputs), entry_points (each: name), build_digest.
#include <kj/io.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "compression.h"
#include "encoding.h"
#include "little_endian.h"
#include "message_builder.h"
#include "try.h"

namespace quarn::package {

namespace {

using namespace detail;
namespace views = detail::capnp_views;

// What one message can hold: a text or data object is a byte list of fewer
// than 2^29 bytes (a text with its terminating NUL); a list of 32-bit values
// has fewer than 2^29 elements; a struct list, with its tag word and landing
// pad, must fit one segment (PackageMessageBuilder::struct_list_fits).
constexpr std::uint64_t max_data_bytes = (1u << 29) - 1;
constexpr std::uint64_t max_text_bytes = (1u << 29) - 2;
constexpr std::uint64_t max_u32_elements = (1u << 29) - 1;

// Byte lists and 32-bit lists are bounded by their 29-bit element counts, far
// below one segment: the largest text or data value takes 67,108,864 words and
// the largest 32-bit list 268,435,456, each with a landing pad one word more.
constexpr std::uint64_t words_for_bytes(std::uint64_t bytes) { return (bytes + 7) / 8; }
static_assert(words_for_bytes(max_data_bytes) + 1 <= PackageMessageBuilder::max_segment_words);
static_assert(words_for_bytes(4 * max_u32_elements) + 1 <= PackageMessageBuilder::max_segment_words);

PackageError too_large(std::string_view what) {
  return PackageError::invalid("too large for a package: " + std::string(what));
}

// Checks every length against the format's limits on its full size, before
// anything is narrowed to the 32-bit counts of the message. Blob data is
// checked once its stored form is known.
class LimitCheck {
 public:
  std::optional<PackageError> error;

  void text(const std::string& value, std::string_view what) {
    if (!error && value.size() > max_text_bytes) error = too_large(what);
  }
  template <typename T>
  void struct_list(const std::vector<T>& list, std::uint64_t words_per_element, std::string_view what) {
    if (!error && !PackageMessageBuilder::struct_list_fits(list.size(), words_per_element)) error = too_large(what);
  }
  void u32_list(const std::vector<std::uint32_t>& list, std::string_view what) {
    if (!error && list.size() > max_u32_elements) error = too_large(what);
  }
};

std::expected<void, PackageError> check_limits(const Application& app) {
  LimitCheck check;
  check.text(app.compiler_version, "compiler_version");
  check.struct_list(app.blobs, 4, "blobs");
  check.struct_list(app.tiles, 3, "tiles");
  for (const TileImage& tile : app.tiles) check.struct_list(tile.segments, 4, "segments of a tile");
  for (const auto* bindings : {&app.inputs, &app.outputs, &app.weights}) {
    check.struct_list(*bindings, 4, "bindings");
    for (const Binding& binding : *bindings) {
      check.text(binding.name, "binding name");
      check.text(binding.dtype, "binding dtype");
      check.u32_list(binding.shape, "binding shape");
      check.struct_list(binding.slices, 3, "binding slices");
    }
  }
  const HostExchange& host = app.host_exchange;
  check.struct_list(host.pages, 2, "host pages");
  check.u32_list(host.attach_order, "host attach order");
  check.struct_list(host.calls, 4, "host calls");
  for (const HostCall& call : host.calls) {
    check.text(call.name, "host call name");
    check.struct_list(call.inputs, 4, "host call inputs");
    check.struct_list(call.outputs, 4, "host call outputs");
  }
  check.struct_list(app.entry_points, 2, "entry points");
  for (const EntryPoint& entry : app.entry_points) check.text(entry.name, "entry point name");
  if (check.error) return std::unexpected(std::move(*check.error));
  return {};
}

std::uint32_t count(std::size_t size) { return static_cast<std::uint32_t>(size); }

std::expected<void, PackageError> write_blobs(views::blob::ListBuilder output, const std::vector<Blob>& blobs) {
  // One compression buffer for every blob, sized once for the largest and
  // never zero-filled: zstd overwrites the part it returns.
  std::size_t capacity = 0;
  for (const Blob& blob : blobs) capacity = std::max(capacity, compressed_capacity(blob.bytes.size()));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  for (std::uint32_t i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    auto record = output[i];
    record.set_sha256(blob.digest);
    record.set_uncompressed_size(blob.bytes.size());
    QUARN_TRY(compressed, compress(blob.bytes, {buffer.get(), capacity}));
    const bool use_zstd = compressed.size() < blob.bytes.size();
    const std::span<const std::uint8_t> stored = use_zstd ? compressed : std::span(blob.bytes);
    // Within the byte count it also fits a segment, landing pad included.
    if (stored.size() > max_data_bytes) return std::unexpected(too_large("blob data"));
    record.set_codec(use_zstd ? views::BlobCodec::Zstd : views::BlobCodec::Raw);
    record.set_data(stored);
  }
  return {};
}

void write_tiles(views::tile_image::ListBuilder output, const std::vector<TileImage>& tiles) {
  for (std::uint32_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto record = output[i];
    record.set_physical_tile(tile.physical_tile);
    record.set_entry_point(tile.entry_point);
    record.set_command_address(tile.command_address);
    record.set_diagnostic_address(tile.diagnostic_address);
    auto segments = record.init_segments(count(tile.segments.size()));
    for (std::uint32_t j = 0; j < tile.segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto out = segments[j];
      out.set_address(segment.address);
      out.set_memory_size(segment.memory_size);
      out.set_blob_index(static_cast<std::uint32_t>(segment.blob));  // validated: below the blob count
      out.set_blob_offset(segment.blob_offset);
      out.set_file_size(segment.file_size);
      out.set_flags(segment.flags);
    }
  }
}

// Builds the whole message; nothing is written anywhere yet.
std::expected<std::unique_ptr<PackageMessageBuilder>, PackageError> build_message(const Application& app) {
  QUARN_RETURN_IF_ERROR(app.validate());
  QUARN_RETURN_IF_ERROR(check_limits(app));

  try {
    auto message = std::make_unique<PackageMessageBuilder>();
    auto root = views::init_root(*message);
    root.set_schema_version(schema_version);
    root.set_compiler_version(app.compiler_version);
    root.set_target(target);
    root.set_tile_memory_base(tile_memory_base);
    root.set_tile_memory_size(tile_memory_size);
    QUARN_RETURN_IF_ERROR(write_blobs(root.init_blobs(count(app.blobs.size())), app.blobs));
    write_tiles(root.init_tiles(count(app.tiles.size())), app.tiles);
    write_bindings(root.init_inputs(count(app.inputs.size())), app.inputs);
    write_bindings(root.init_outputs(count(app.outputs.size())), app.outputs);
    write_bindings(root.init_weights(count(app.weights.size())), app.weights);
    write_host_exchange(root.init_host_exchange(), app.host_exchange);
    auto entry_points = root.init_entry_points(count(app.entry_points.size()));
    for (std::uint32_t i = 0; i < app.entry_points.size(); ++i) {
      auto out = entry_points[i];
      out.set_name(app.entry_points[i].name);
      out.set_command(app.entry_points[i].command);
    }
    root.set_build_digest(app.build_digest());
    return message;
  } catch (const kj::Exception& exception) {
    return std::unexpected(capnp_error(exception));
  }
}

// The message with its stream framing, ready for a sink: everything a write
// allocates is had before the first byte reaches the sink.
struct Stream {
  std::unique_ptr<PackageMessageBuilder> message;
  Bytes table;                                        // the segment table
  std::vector<kj::ArrayPtr<const kj::byte>> pieces{};  // the table, then each segment's words in use
};

std::expected<Stream, PackageError> build_stream(const Application& app) {
  QUARN_TRY(message, build_message(app));
  const auto segments = message->getSegmentsForOutput();
  Stream stream{.message = std::move(message), .table = Bytes(8 * (segments.size() / 2 + 1))};
  put_le32(stream.table.data(), static_cast<std::uint32_t>(segments.size() - 1));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    put_le32(stream.table.data() + 4 + 4 * i, static_cast<std::uint32_t>(segments[i].size()));
  }

  stream.pieces.reserve(segments.size() + 1);
  stream.pieces.push_back(kj::arrayPtr(stream.table.data(), stream.table.size()));
  for (const auto& segment : segments) stream.pieces.push_back(segment.asBytes());
  return stream;
}

std::expected<void, PackageError> append_stream(const Application& app, Bytes& output) {
  QUARN_TRY(stream, build_stream(app));
  // The stream is appended in place, each byte written once: room is
  // reserved (growing geometrically when appending to earlier contents) and
  // filled by insertion, never zero-filled first. Only the reservation can
  // fail, and it leaves `output` as it was.
  std::size_t needed = output.size();
  for (const auto& piece : stream.pieces) needed += piece.size();
  if (needed > output.capacity()) output.reserve(std::max(needed, 2 * output.size()));
  for (const auto& piece : stream.pieces) output.insert(output.end(), piece.begin(), piece.end());
  return {};
}

}  // namespace

std::expected<void, PackageError> Application::write(Bytes& output) const {
  return detail::allocation_failure_as_error([&] { return append_stream(*this, output); });
}

// Only the building runs inside the allocation boundary: what the caller's
// stream throws, other than kj::Exception, is the caller's to handle.
std::expected<void, PackageError> Application::write(kj::OutputStream& output) const {
  QUARN_TRY(stream, detail::allocation_failure_as_error([this] { return build_stream(*this); }));
  try {
    output.write(kj::arrayPtr(stream.pieces.data(), stream.pieces.size()));
  } catch (const kj::Exception& exception) {
    return std::unexpected(capnp_error(exception));
  }
  return {};
}

}  // namespace quarn::package
