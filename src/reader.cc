// The package reader.
//
// Framing (all little-endian u32): segment count - 1, the word count of each
// segment, 4 bytes of padding when the count is even, then the segments back
// to back. The whole framing is checked before the root is taken: count 1 to
// 511, at most 8,388,608 words in all, and every announced byte present.
// The message is then read by the Cap'n Proto runtime from one aligned word
// buffer with a traversal budget of 8,388,608 words and nesting depth 64.
//
// The steps run in a fixed order, so a package with several faults reports
// the first: framing, root, header, compiler version, blobs, tiles, bindings,
// host exchange, entry points, validation, build digest.
#include <capnp/message.h>
#include <kj/array.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <source_location>

#include "compression.h"
#include "encoding.h"
#include "little_endian.h"
#include "page_buffer.h"
#include "reader.h"
#include "sha256.h"
#include "try.h"
#include "utf8.h"

namespace quarn::package {

namespace detail {

namespace {

// A copy of `text`, or when there is no memory for it, as much of it as fits
// a string without allocating.
std::string copy_or_cut_short(std::string_view text) noexcept {
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
    std::string cut;
    cut.assign(text.substr(0, cut.capacity()));
    return cut;
  }
}

}  // namespace

PackageError capnp_error(const kj::Exception& exception) noexcept {
  return PackageError(CapnpError{.type = static_cast<CapnpError::Type>(exception.getType()),
                                 .description = copy_or_cut_short({exception.getDescription().begin(),
                                                                  exception.getDescription().size()}),
                                 .file = copy_or_cut_short(exception.getFile()),
                                 .line = exception.getLine()});
}

std::expected<std::string, PackageError> read_text(std::string_view text) {
  auto valid = check_utf8(text);
  if (!valid) return std::unexpected(PackageError(valid.error()));
  return std::string(text);
}

}  // namespace detail

namespace {

using namespace detail;
namespace views = detail::capnp_views;

// Reading limits. The size limit bounds the message buffer at 64 MiB, and
// the traversal budget bounds how much a package whose pointers reach objects
// several times can make the reader visit, for security reasons: without it
// a small message could cost unbounded time.
constexpr unsigned max_segments = 511;
constexpr std::uint64_t max_message_words = 8 * 1024 * 1024;
constexpr std::uint64_t traversal_limit_words = 8 * 1024 * 1024;
constexpr int nesting_limit = 64;

// The budget counts each object once per dereference, the root pointer as one
// word; the Cap'n Proto runtime charges the root pointer's word a second time
// when it takes the root (a one-word message needs a limit of 2). Handing it
// one word more keeps a package whose objects are each reached once, the
// largest one included, within the budget.
constexpr std::uint64_t root_pointer_recharge_words = 1;

PackageError framing_error(std::string_view description,
                           std::source_location where = std::source_location::current()) {
  return PackageError(CapnpError{.type = CapnpError::Type::Failed,
                                 .description = std::string(description),
                                 .file = where.file_name(),
                                 .line = static_cast<int>(where.line())});
}

// The message's segments, copied into one word-aligned buffer (on huge pages
// when it is large: the copy is its first touch).
struct Framed {
  PageBuffer words;
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
};

std::expected<Framed, PackageError> read_framing(std::span<const std::uint8_t> input) {
  if (input.size() < 8) return std::unexpected(framing_error("message ends prematurely in segment table"));
  const std::uint32_t segment_count = get_le32(input.data()) + 1;  // wraps to 0 for 0xffffffff
  if (segment_count == 0 || segment_count > max_segments) {
    return std::unexpected(framing_error("message has an invalid segment count"));
  }
  const std::size_t table_bytes = 8 * (std::size_t{segment_count} / 2 + 1);
  if (input.size() < table_bytes) return std::unexpected(framing_error("message ends prematurely in segment table"));

  std::vector<std::uint32_t> sizes(segment_count);
  std::uint64_t total_words = 0;
  for (std::uint32_t i = 0; i < segment_count; ++i) {
    sizes[i] = get_le32(input.data() + 4 + 4 * std::size_t{i});
    total_words += sizes[i];
  }
  if (total_words > max_message_words) {
    return std::unexpected(framing_error("message is larger than the reading limit of 8388608 words"));
  }
  const std::size_t body_bytes = total_words * sizeof(capnp::word);
  if (input.size() - table_bytes < body_bytes) {
    return std::unexpected(framing_error("message ends prematurely in a segment"));
  }

  Framed framed{.words = PageBuffer::for_overwrite(body_bytes), .segments = {}};
  std::memcpy(framed.words.data(), input.data() + table_bytes, body_bytes);
  framed.segments.reserve(segment_count);
  const auto* next = reinterpret_cast<const capnp::word*>(framed.words.data());
  for (std::uint32_t size : sizes) {
    framed.segments.emplace_back(next, size);
    next += size;
  }
  return framed;
}

// The header's four terms in order; `target` is looked at only when the
// schema version matched, the window only when `target` did.
std::expected<bool, PackageError> header_holds(views::application::Reader root) {
  if (root.get_schema_version() != schema_version) return false;
  auto package_target = check_utf8(root.get_target());
  if (!package_target) return std::unexpected(PackageError(package_target.error()));
  return *package_target == target && root.get_tile_memory_base() == tile_memory_base &&
         root.get_tile_memory_size() == tile_memory_size;
}

bool equals_digest(std::span<const std::uint8_t> stored, const Digest& computed) {
  return stored.size() == computed.size() && std::equal(stored.begin(), stored.end(), computed.begin());
}

// A package's decoded-size budget: its limit, and what is left of it.
struct DecodeBudget {
  std::uint64_t limit;
  std::uint64_t left;
};

// The bytes a blob record stands for, checked against its digest.
std::expected<Blob, PackageError> read_blob(views::blob::Reader record, DecodeBudget& budget) {
  const std::span<const std::uint8_t> stored = record.get_data();
  auto codec = record.get_codec();
  if (!codec) return std::unexpected(PackageError(codec.error()));

  // Every buffer for decoded bytes is charged to the package's budget before
  // it is made, together with any buffer of this blob still held beside it,
  // and a blob stays charged with the capacity it keeps: a buffer costs its
  // size whatever it ends up holding, and many records may share the same
  // stored bytes, so charging only what was decoded would let a small package
  // hold gigabytes.
  const ReserveCheck reserve = [&budget](std::uint64_t held) -> std::expected<void, PackageError> {
    if (held > budget.left) {
      return std::unexpected(PackageError::invalid("package content exceeds the decoded size limit of " +
                                                   std::to_string(budget.limit) + " bytes"));
    }
    return {};
  };

  Bytes bytes;
  if (*codec == views::BlobCodec::Raw) {
    QUARN_RETURN_IF_ERROR(reserve(stored.size()));
    bytes.assign(stored.begin(), stored.end());
  } else {
    // The recorded size is the capacity for the content, but it comes from
    // the package: decompress() never reserves beyond what the stored frames
    // can decode to, judged by their block headers, not by the sizes they
    // declare, nor, for content of unknown size, beyond about twice what
    // they do decode to.
    QUARN_TRY(decoded, decompress(stored, record.get_uncompressed_size(), reserve));
    bytes = std::move(decoded);
  }
  budget.left -= std::min<std::uint64_t>(budget.left, bytes.capacity());

  const Digest digest = sha256(bytes);
  if (!equals_digest(record.get_sha256(), digest)) return std::unexpected(PackageError::invalid("blob digest mismatch"));
  return Blob{.digest = digest, .bytes = std::move(bytes)};
}

std::vector<TileImage> read_tiles(views::tile_image::ListReader input) {
  std::vector<TileImage> tiles;
  tiles.reserve(input.size());
  for (auto record : input) {
    TileImage& tile = tiles.emplace_back(TileImage{.physical_tile = record.get_physical_tile(),
                                                   .entry_point = record.get_entry_point(),
                                                   .command_address = record.get_command_address(),
                                                   .diagnostic_address = record.get_diagnostic_address(),
                                                   .segments = {}});
    auto segments = record.get_segments();
    tile.segments.reserve(segments.size());
    for (auto segment : segments) {
      tile.segments.push_back({.address = segment.get_address(),
                               .memory_size = segment.get_memory_size(),
                               .blob = segment.get_blob_index(),
                               .blob_offset = segment.get_blob_offset(),
                               .file_size = segment.get_file_size(),
                               .flags = segment.get_flags()});
    }
  }
  return tiles;
}

// Steps 2 to 12, over a framed message. Getters throw kj::Exception on a
// malformed pointer or an exhausted limit; the caller turns it into Capnp.
std::expected<Application, PackageError> read_message(capnp::MessageReader& message,
                                                      std::uint64_t decoded_budget) {
  const auto root = views::read_root(message);

  QUARN_TRY(header, header_holds(root));
  if (!header) return std::unexpected(PackageError::invalid("incompatible package header"));

  QUARN_TRY(compiler_version, read_text(root.get_compiler_version()));
  Application app;
  app.compiler_version = std::move(compiler_version);

  const auto blobs = root.get_blobs();
  app.blobs.reserve(blobs.size());
  DecodeBudget budget{.limit = decoded_budget, .left = decoded_budget};
  for (auto record : blobs) {
    QUARN_TRY(blob, read_blob(record, budget));
    app.blobs.push_back(std::move(blob));
  }

  app.tiles = read_tiles(root.get_tiles());

  for (auto [field, list] : {std::pair{&app.inputs, &views::application::Reader::get_inputs},
                             std::pair{&app.outputs, &views::application::Reader::get_outputs},
                             std::pair{&app.weights, &views::application::Reader::get_weights}}) {
    QUARN_TRY(bindings, read_bindings((root.*list)()));
    *field = std::move(bindings);
  }

  QUARN_TRY(host, read_host_exchange(root.get_host_exchange()));
  app.host_exchange = std::move(host);

  const auto entry_points = root.get_entry_points();
  app.entry_points.reserve(entry_points.size());
  for (auto record : entry_points) {
    QUARN_TRY(name, read_text(record.get_name()));
    app.entry_points.push_back({.name = std::move(name), .command = record.get_command()});
  }

  QUARN_RETURN_IF_ERROR(app.validate());

  if (!equals_digest(root.get_build_digest(), app.build_digest())) {
    return std::unexpected(PackageError::invalid("build digest mismatch"));
  }
  return app;
}

std::expected<Application, PackageError> read_framed(std::span<const std::uint8_t> input,
                                                     std::uint64_t decoded_budget) {
  QUARN_TRY(framed, read_framing(input));
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = traversal_limit_words + root_pointer_recharge_words;
    options.nestingLimit = nesting_limit;
    capnp::SegmentArrayMessageReader message(kj::arrayPtr(framed.segments.data(), framed.segments.size()),
                                             options);
    return read_message(message, decoded_budget);
  } catch (const kj::Exception& exception) {
    return std::unexpected(capnp_error(exception));
  }
}

}  // namespace

std::expected<Application, PackageError> detail::read_package(std::span<const std::uint8_t> input,
                                                              std::uint64_t decoded_budget) {
  return allocation_failure_as_error([=] { return read_framed(input, decoded_budget); });
}

std::expected<Application, PackageError> Application::read(std::span<const std::uint8_t> input) {
  return detail::read_package(input, detail::max_decoded_bytes);
}

}  // namespace quarn::package
