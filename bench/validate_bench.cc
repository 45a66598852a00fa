// validate of 1,048,576 segments on 1,024 tiles (shuffled address order)
// beside std::sort of the same (start, end) pairs, tile by tile as the
// overlap rule sorts them, each from a fresh unsorted copy.
#include <algorithm>
#include <memory>
#include <utility>

#include "fixtures.h"
#include "ratios.h"

namespace quarn::package::bench {

namespace {

const Application& million_segments() {
  static const Application app = make_million_segment_application();
  return app;
}

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Each tile's pairs in list order.
const std::vector<Ranges>& tile_ranges() {
  static const std::vector<Ranges> ranges = [] {
    std::vector<Ranges> result;
    for (const TileImage& tile : million_segments().tiles) {
      Ranges& pairs = result.emplace_back();
      for (const Segment& segment : tile.segments) {
        pairs.emplace_back(segment.address, segment.address + segment.memory_size);
      }
    }
    return result;
  }();
  return ranges;
}

std::int64_t segment_count() {
  std::int64_t count = 0;
  for (const TileImage& tile : million_segments().tiles) count += static_cast<std::int64_t>(tile.segments.size());
  return count;
}

PairWork validate_pair() {
  const Application& app = million_segments();
  const std::vector<Ranges>& tiles = tile_ranges();
  auto pairs = std::make_shared<Ranges>();
  return PairWork{.library = [&app] { return app.validate().has_value(); },
                  .baseline = [&tiles, pairs] {
                    for (const Ranges& tile : tiles) {
                      pairs->assign(tile.begin(), tile.end());
                      std::sort(pairs->begin(), pairs->end());
                      benchmark::DoNotOptimize(pairs->data());
                    }
                    return true;
                  },
                  .items = segment_count()};
}

const bool registered = [] {
  register_pair("validate/1M_segments", validate_pair, Target{.measure = Target::Measure::time, .bound = 2.0});
  return true;
}();

}  // namespace

}  // namespace quarn::package::bench
