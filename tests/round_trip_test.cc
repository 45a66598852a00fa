// Applications written and read back: equal in every field, and written
// again to the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample.h"
#include "support/package_fixture.h"
#include "support/records.h"

namespace quarn::package {
namespace {

using package_fixture::incompressible;
using package_fixture::rich_application;
using package_fixture::written;
using test_records::blob_of;

// Reading must give back an Application equal to the one written, and tile 0 must still rebuild
// from it: four data bytes followed by four zero bytes.
TEST(RoundTrip, SampleReadsBackAndRebuildsTileZero) {
  const Application app = tests::sample();
  const auto read = Application::read(written(app));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, app);
  const auto image = read->tile_image(0);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(RoundTrip, EveryApplicationReadsBackEqualAndWritesTheSameBytes) {
  Application no_blobs;
  no_blobs.compiler_version = "";
  no_blobs.tiles.push_back(TileImage{.physical_tile = 4});
  Application several_segments = rich_application();
  // Three blobs of random bytes, 10,000, 7,000 and 3,000 long, enlarge the package for the case
  // named after message segments; each seed gives different but repeatable contents.
  for (auto [size, seed] : {std::pair{10'000, 1u}, {7'000, 2u}, {3'000, 3u}}) {
    several_segments.blobs.push_back(blob_of(incompressible(size, seed)));
  }
  struct Case {
    std::string name;
    Application app;
  };
  for (const Case& c :
       {Case{"sample", tests::sample()}, Case{"rich", rich_application()},
        Case{"no blobs, a tile without segments", no_blobs}, Case{"several message segments", several_segments}}) {
    SCOPED_TRACE(c.name);
    const Bytes package = written(c.app);
    const auto read = Application::read(package);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.app);
    // Writing what was read must give exactly the same bytes, so the writer's output depends only
    // on the Application's fields.
    EXPECT_EQ(written(*read), package);
  }
}

TEST(RoundTrip, RichApplicationTakesTheCompressedPathAndKeepsDuplicates) {
  const Application app = rich_application();
  package_fixture::Official official(written(app));
  const auto blobs = official.root().getBlobs();
  ASSERT_EQ(blobs.size(), 5u);
  // The runtime's own view shows blob 1, 4096 zero bytes, stored with the ZSTD codec, while the
  // read side below must hand back the decompressed zeros.
  EXPECT_EQ(blobs[1].getCodec(), package_fixture::schema::BlobCodec::ZSTD);

  const auto read = Application::read(written(app));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->blobs.size(), 5u);
  // Blobs 0 and 2 have equal contents, yet both stay as separate entries, five in all.
  EXPECT_EQ(read->blobs[0], read->blobs[2]);
  EXPECT_EQ(read->blobs[1].bytes, Bytes(4096, 0));
  // Tile 3 loads the last 16 bytes of blob 2, the duplicate.
  const auto image = read->tile_image(3);
  ASSERT_TRUE(image) << image.error();
  // Tile 3's segment takes blob_offset 48 and file_size 16 from a 64-byte counting blob, so the
  // image is bytes 48 to 63.
  const Bytes counting = test_records::counting_bytes(64);
  EXPECT_EQ(*image, Bytes(counting.begin() + 48, counting.end()));
}

}  // namespace
}  // namespace quarn::package
