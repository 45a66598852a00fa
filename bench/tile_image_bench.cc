// tile_image of a full window (638,976 bytes from 64 segments, on the last of
// 1,024 tiles) beside a zero-filled allocation of the same size plus a
// memcpy of the same segment bytes.
#include <cstring>

#include "fixtures.h"
#include "ratios.h"

namespace quarn::package::bench {

namespace {

const Application& full_window() {
  static const Application app = make_full_window_application();
  return app;
}

PairWork tile_image_pair() {
  const Application& app = full_window();
  const TileImage& tile = app.tiles.back();
  return PairWork{.library = [&app, &tile] {
                    auto image = app.tile_image(tile.physical_tile);
                    if (!image) return false;
                    benchmark::DoNotOptimize(image->data());
                    return true;
                  },
                  .baseline = [&app, &tile] {
                    Bytes image(tile_memory_size);
                    for (const Segment& segment : tile.segments) {
                      std::memcpy(image.data() + (segment.address - tile_memory_base),
                                  app.blobs[segment.blob].bytes.data() + segment.blob_offset, segment.file_size);
                    }
                    benchmark::DoNotOptimize(image.data());
                    return true;
                  },
                  .bytes = tile_memory_size};
}

const bool registered = [] {
  register_pair("tile_image/full_window", tile_image_pair, Target{.measure = Target::Measure::time, .bound = 1.5});
  return true;
}();

}  // namespace

}  // namespace quarn::package::bench
