// Reconstruction of one tile's memory image from its segments and blobs.
#include <algorithm>
#include <cstring>

#include "compression.h"
#include "rules.h"

namespace quarn::package {

namespace {

// The image is defined for valid applications. For any other one every
// segment is checked against the segment rules before anything is allocated,
// so the image is bounded by the tile memory window and no copy leaves a blob
// or the image; duplicate tiles and overlaps are not errors here (the first
// matching tile is used and later copies replace earlier ones).
std::expected<Bytes, PackageError> image_of(const Application& app, std::uint32_t physical_tile) {
  const auto tile = std::find_if(app.tiles.begin(), app.tiles.end(),
                                 [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == app.tiles.end()) return std::unexpected(detail::invalid_with_number("unknown tile ", physical_tile));
  if (tile->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  std::uint32_t load_base = UINT32_MAX;
  std::uint32_t load_end = 0;
  for (const Segment& segment : tile->segments) {
    if (auto error = detail::segment_error(app, *tile, segment)) return std::unexpected(std::move(*error));
    load_base = std::min(load_base, segment.address);
    load_end = std::max(load_end, segment.address + segment.memory_size);
  }

  Bytes image(load_end - load_base);
  for (const Segment& segment : tile->segments) {
    if (segment.file_size == 0) continue;
    const Bytes& source = app.blobs[segment.blob].bytes;
    std::memcpy(image.data() + (segment.address - load_base), source.data() + segment.blob_offset,
                segment.file_size);
  }
  return image;
}

}  // namespace

std::expected<Bytes, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  return detail::allocation_failure_as_error([&] { return image_of(*this, physical_tile); });
}

}  // namespace quarn::package
