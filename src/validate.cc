// Validation of an application against the tile memory window, its blobs and
// the no-overlap rule.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "compression.h"
#include "rules.h"

namespace quarn::package {

namespace detail {

PackageError invalid_with_number(std::string_view prefix, std::uint32_t number) {
  std::string message(prefix);
  message += std::to_string(number);
  return PackageError::invalid(std::move(message));
}

// The end is summed in 64 bits so that it cannot wrap: address 0xFFFFFFF0 with memory_size 0x20
// gives 0x100000010, which is reported as overflow instead of passing as 0x10.
std::optional<PackageError> segment_error(const Application& app, const TileImage& tile, const Segment& segment) {
  const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
  if (end > UINT32_MAX) return PackageError::invalid("segment address overflow");

  const auto invalid = [&] { return invalid_with_number("invalid segment on tile ", tile.physical_tile); };
  if (segment.address < tile_memory_base || end > tile_memory_end) return invalid();
  if (segment.file_size > segment.memory_size) return invalid();
  // This check must come before the blob lookup below, which indexes app.blobs without checking
  // the index.
  if (segment.blob >= app.blobs.size()) return invalid();
  // blob_offset + file_size <= length, without wrapping around 2^64.
  const std::uint64_t length = app.blobs[segment.blob].bytes.size();
  // On a 100-byte blob, offset 90 with file_size 10 passes, and file_size 11 fails.
  if (segment.blob_offset > length || segment.file_size > length - segment.blob_offset) return invalid();
  return std::nullopt;
}

}  // namespace detail

namespace {

// For each tile, a duplicate tile number is rejected first, then each segment's rules, and only
// then the overlap test, whose packing relies on every end already fitting in 32 bits.
std::expected<void, PackageError> check_rules(const Application& app) {
  if (app.tiles.empty()) return std::unexpected(PackageError::invalid("application has no tiles"));

  std::unordered_set<std::uint32_t> seen;
  seen.reserve(app.tiles.size());
  // The (start, end) pairs of one tile's non-empty segments, packed as
  // start << 32 | end so that integer order is the pair order.
  std::vector<std::uint64_t> ranges;

  for (const TileImage& tile : app.tiles) {
    if (!seen.insert(tile.physical_tile).second) {
      return std::unexpected(detail::invalid_with_number("duplicate physical tile ", tile.physical_tile));
    }
    for (const Segment& segment : tile.segments) {
      if (auto error = detail::segment_error(app, tile, segment)) return std::unexpected(std::move(*error));
    }

    ranges.clear();
    for (const Segment& segment : tile.segments) {
      // Empty segments occupy nothing, so they may share any address.
      if (segment.memory_size == 0) continue;
      ranges.push_back(std::uint64_t{segment.address} << 32 | (segment.address + segment.memory_size));
    }
    std::sort(ranges.begin(), ranges.end());
    // With starts sorted and empty ranges dropped, any overlap also shows between neighbours, so
    // adjacent pairs are enough. Touching ranges pass: [0x100, 0x200) followed by [0x200, 0x280)
    // is accepted, while a following start of 0x1f0 fails.
    const auto overlaps = [](std::uint64_t earlier, std::uint64_t later) {
      return (later >> 32) < (earlier & UINT32_MAX);
    };
    if (std::adjacent_find(ranges.begin(), ranges.end(), overlaps) != ranges.end()) {
      return std::unexpected(detail::invalid_with_number("overlapping segments on tile ", tile.physical_tile));
    }
  }
  return {};
}

}  // namespace

// The rules run inside the same allocation boundary that the writer uses for building.
std::expected<void, PackageError> Application::validate() const {
  return detail::allocation_failure_as_error([this] { return check_rules(*this); });
}

}  // namespace quarn::package
