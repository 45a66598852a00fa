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

// The sample travels the whole road of a package: written into memory, read
// back equal, and tile 0 rebuilt from what was read.
QUARN_CHECK(round_trip_and_reconstruct, "tests::round_trip_and_reconstruct") {
  const Application app = sample();
  Bytes encoded;
  QUARN_EXPECT_OK(app.write(encoded));
  const Application decoded = QUARN_EXPECT_OK(Application::read(encoded));
  QUARN_ASSERT_EQ(decoded, app);
  const Bytes image = QUARN_EXPECT_OK(decoded.tile_image(0));
  QUARN_ASSERT_EQ(quarn::check::prefix(image, 8), Bytes{1, 2, 3, 4, 0, 0, 0, 0});
}

}  // namespace quarn::package::tests
