// The sample application of the self-checks.
#include "sample.h"

#include "check.h"

namespace quarn::package::tests {

Application sample() {
  Application app;
  const std::uint64_t blob = app.add_blob(Bytes{1, 2, 3, 4});
  // The bytes and so the SHA-256 are the same, so add_blob finds blob 0 and returns 0 without
  // appending.
  const std::uint64_t again = app.add_blob(Bytes{1, 2, 3, 4});
  QUARN_ASSERT_EQ(blob, again);
  // With memory_size 8 and file_size 4, tile 0's image is the four blob bytes followed by four
  // zeros.
  app.tiles.push_back(TileImage{
      .physical_tile = 0,
      .entry_point = 0x4c000,
      .command_address = 0x4c100,
      .diagnostic_address = 0x4c200,
      .segments = {Segment{
          .address = 0x4c000,
          .memory_size = 8,
          .blob = blob,
          .blob_offset = 0,
          .file_size = 4,
          .flags = 5,
      }},
  });
  return app;
}

}  // namespace quarn::package::tests
