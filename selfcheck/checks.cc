// The self-checks of quarn-package-check, each starting from tests::sample.
#include "check.h"
#include "sample.h"

namespace quarn::package::tests {

// Two identical segments on one tile overlap, so validation must reject them.
QUARN_CHECK(rejects_overlapping_segments, "tests::rejects_overlapping_segments") {
  Application app = sample();
  TileImage& tile = app.tiles.at(0);
  const Segment duplicate = tile.segments.at(0);
  tile.segments.push_back(duplicate);
  QUARN_ASSERT(!app.validate().has_value(), "app.validate().is_err()");
}

// tests::round_trip_and_reconstruct goes here: it writes the sample, reads it
// back, requires equality and the first eight bytes of tile 0's image.

}  // namespace quarn::package::tests
