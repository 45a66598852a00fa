// Tile image reconstruction: layout of the image, its failures, and
// applications that break the validation rules (which must fail cleanly or
// give the image the copy order defines, never touch memory out of bounds).
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "quarn/package.h"
#include "support/records.h"

namespace quarn::package {
namespace {

using test_records::blob_of;
using test_records::counting_bytes;
using test_records::sample_application;

// The tile memory window from the library; expected images below are sized relative to it, e.g.
// the whole-window image holds end - base bytes.
constexpr std::uint32_t base = tile_memory_base;
constexpr std::uint32_t end = tile_memory_end;
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// Blob 0 holds 1 2 3 4, blob 1 holds 16 17 ... 31.
Application with_blobs(std::vector<TileImage> tiles) {
  Application app;
  // Blob 1 is 16 bytes so that cases can take a range at an offset, e.g. blob_offset 13 with
  // file_size 3 gives 29 30 31.
  app.blobs = {blob_of({1, 2, 3, 4}), blob_of(counting_bytes(16, 16))};
  app.tiles = std::move(tiles);
  return app;
}

// Puts `segments` on tile 0, the only tile, with every other TileImage field value-initialised;
// the cases then ask for tile 0.
Application one_tile(std::vector<Segment> segments) {
  return with_blobs({TileImage{.physical_tile = 0, .segments = std::move(segments)}});
}

Bytes zeros(std::size_t count) { return Bytes(count, 0); }

// The image for one segment spanning the whole window and taking all 16 bytes of blob 1: those
// bytes, 16 to 31, then zeros up to end - base bytes.
Bytes whole_window_image() {
  Bytes image = zeros(end - base);
  // `i` runs 0 to 15 so that 16 + i stays within a byte.
  for (std::uint8_t i = 0; i < 16; ++i) image[i] = static_cast<std::uint8_t>(16 + i);
  return image;
}

// Each case asks one tile of one application for its image and expects either exact bytes or an
// Invalid error with exactly the given message.
TEST(TileImage, Images) {
  struct Case {
    const char* name;
    Application app;
    std::uint32_t tile;
    std::expected<Bytes, std::string> expected;
  };
  // The image runs from the lowest segment address to the highest segment end, with uncovered and
  // unfilled bytes zero; in "gap and tail are zero" the segments cover base to base+4 and base+8
  // to base+14, so 14 bytes: 1 2 from blob 0, two zeros to base+4, four more in the gap, 20 to 23
  // from blob 1 at offset 4, and two zeros past its file_size.
  const std::vector<Case> cases = {
      {"sample tile 0", sample_application(), 0, Bytes{1, 2, 3, 4, 0, 0, 0, 0}},
      {"unknown tile", sample_application(), 5, std::unexpected("unknown tile 5")},
      {"unknown largest tile number", sample_application(), u32_max, std::unexpected("unknown tile 4294967295")},
      {"unknown tile is found before the segment test", with_blobs({TileImage{.physical_tile = 0}}), 1,
       std::unexpected("unknown tile 1")},
      {"tile without segments", with_blobs({TileImage{.physical_tile = 0}}), 0,
       std::unexpected("tile has no loadable segments")},
      {"segment outside the window, inside its blob",
       one_tile({{.address = 0x1000, .memory_size = 8, .file_size = 4}}), 0,
       std::unexpected("invalid segment on tile 0")},
      {"only segment empty", one_tile({{.address = base + 12}}), 0, Bytes{}},
      {"two empty segments 16 apart", one_tile({{.address = base + 16}, {.address = base + 32}}), 0, zeros(16)},
      {"image starts at the lowest segment, not the window base",
       one_tile({{.address = base + 16, .memory_size = 8, .blob = 1, .file_size = 8}}), 0,
       Bytes{16, 17, 18, 19, 20, 21, 22, 23}},
      {"memory beyond file_size is zero", one_tile({{.address = base, .memory_size = 6, .file_size = 4}}), 0,
       Bytes{1, 2, 3, 4, 0, 0}},
      {"non-empty segment taking nothing", one_tile({{.address = base, .memory_size = 4, .blob = 1}}), 0, zeros(4)},
      {"empty segment above stretches the image",
       one_tile({{.address = base, .memory_size = 4, .file_size = 4}, {.address = base + 10}}), 0,
       Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
      {"empty segment below moves the start down",
       one_tile({{.address = base + 4, .memory_size = 4, .file_size = 4}, {.address = base + 1}}), 0,
       Bytes{0, 0, 0, 1, 2, 3, 4}},
      {"gap and tail are zero",
       one_tile({{.address = base, .memory_size = 4, .file_size = 2},
                 {.address = base + 8, .memory_size = 6, .blob = 1, .blob_offset = 4, .file_size = 4}}),
       0, Bytes{1, 2, 0, 0, 0, 0, 0, 0, 20, 21, 22, 23, 0, 0}},
      {"the same segments in the other order",
       one_tile({{.address = base + 8, .memory_size = 6, .blob = 1, .blob_offset = 4, .file_size = 4},
                 {.address = base, .memory_size = 4, .file_size = 2}}),
       0, Bytes{1, 2, 0, 0, 0, 0, 0, 0, 20, 21, 22, 23, 0, 0}},
      {"two segments from the same blob range",
       one_tile({{.address = base, .memory_size = 4, .file_size = 4},
                 {.address = base + 4, .memory_size = 4, .file_size = 4}}),
       0, Bytes{1, 2, 3, 4, 1, 2, 3, 4}},
      {"blob_offset selects the bytes",
       one_tile({{.address = base, .memory_size = 3, .blob = 1, .blob_offset = 13, .file_size = 3}}), 0,
       Bytes{29, 30, 31}},
      {"at the window end", one_tile({{.address = end - 4, .memory_size = 4, .file_size = 4}}), 0, Bytes{1, 2, 3, 4}},
      {"the whole window", one_tile({{.address = base, .memory_size = end - base, .blob = 1, .file_size = 16}}), 0,
       whole_window_image()},
      {"the requested tile among several",
       with_blobs({TileImage{.physical_tile = 3, .segments = {{.address = base, .memory_size = 4, .file_size = 4}}},
                   TileImage{.physical_tile = 4,
                             .segments = {{.address = base + 0x100, .memory_size = 4, .blob = 1, .file_size = 4}}},
                   TileImage{.physical_tile = 5}}),
       4, Bytes{16, 17, 18, 19}},
      // The two below break validation but stay in bounds: the first matching
      // tile is used, and a later copy replaces an earlier one.
      {"duplicate tile number: the first one",
       with_blobs({TileImage{.physical_tile = 0, .segments = {{.address = base, .memory_size = 4, .file_size = 4}}},
                   TileImage{.physical_tile = 0,
                             .segments = {{.address = base, .memory_size = 4, .blob = 1, .file_size = 4}}}}),
       0, Bytes{1, 2, 3, 4}},
      {"overlap: the later copy wins",
       one_tile({{.address = base, .memory_size = 8, .blob = 1, .file_size = 8},
                 {.address = base + 4, .memory_size = 4, .file_size = 4}}),
       0, Bytes{16, 17, 18, 19, 1, 2, 3, 4}},
      {"overlap in the other order",
       one_tile({{.address = base + 4, .memory_size = 4, .file_size = 4},
                 {.address = base, .memory_size = 8, .blob = 1, .file_size = 8}}),
       0, Bytes{16, 17, 18, 19, 20, 21, 22, 23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy taken before the call and compared after it checks that tile_image leaves the
    // application as it was.
    const Application before = c.app;
    const auto image = c.app.tile_image(c.tile);
    EXPECT_EQ(c.app, before);
    // A value in `expected` means the case wants an image; otherwise its error holds the wanted
    // message.
    if (c.expected) {
      // ASSERT stops the case before *image is read when no image came back.
      ASSERT_TRUE(image.has_value()) << image.error();
      EXPECT_EQ(*image, *c.expected);
    } else {
      // The streamed size is evaluated only when the assertion fails, that is when an image was
      // produced, so `image->` reads a value that is there.
      ASSERT_FALSE(image.has_value()) << "image of " << image->size() << " bytes";
      // The kind is checked first so that the message compare never runs for a non-Invalid error.
      ASSERT_EQ(image.error().kind(), PackageError::Kind::Invalid) << image.error();
      EXPECT_EQ(image.error().message(), c.expected.error());
    }
  }
}

// Applications whose segments point outside their blob, the image or the
// 32-bit address space: the result is an Invalid error, whatever its message.
TEST(TileImage, OutOfBoundsApplicationsFailCleanly) {
  // Only the segments vary; each case runs them on tile 0 over with_blobs' two blobs, 4 and 16
  // bytes long.
  struct Case {
    const char* name;
    std::vector<Segment> segments;
  };
  // Traced: (2^64-3) + 8 wraps to 5 in 64-bit arithmetic, below blob 1's length of 16, so that
  // case gets its error only when the wrap itself is rejected; likewise 0xfffffff0 + 0x20 is 2^32
  // + 16, past the 32-bit address space.
  const std::vector<Case> cases = {
      {"blob index past the end", {{.address = base, .memory_size = 8, .blob = 2, .file_size = 4}}},
      {"blob index 2^64-1", {{.address = base, .memory_size = 8, .blob = u64_max, .file_size = 4}}},
      {"blob_offset 2^64-1", {{.address = base, .memory_size = 8, .blob = 1, .blob_offset = u64_max, .file_size = 1}}},
      {"blob_offset + file_size wraps to 5",
       {{.address = base, .memory_size = 8, .blob = 1, .blob_offset = u64_max - 2, .file_size = 8}}},
      {"file range past the blob", {{.address = base, .memory_size = 8, .blob_offset = 2, .file_size = 4}}},
      {"address + memory_size past 2^32-1", {{.address = u32_max, .memory_size = 2}}},
      {"address + memory_size past 2^32-1, with blob bytes",
       {{.address = 0xfffffff0, .memory_size = 0x20, .blob = 1, .file_size = 16}, {.address = base, .memory_size = 8}}},
      {"file_size above memory_size", {{.address = base, .memory_size = 4, .blob = 1, .file_size = 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Application app = one_tile(c.segments);
    const Application before = app;
    const auto image = app.tile_image(0);
    // As above, the call must leave the application unchanged even when it fails.
    EXPECT_EQ(app, before);
    ASSERT_FALSE(image.has_value()) << "image of " << image->size() << " bytes";
    // Only the kind is compared: these cases pin no message.
    EXPECT_EQ(image.error().kind(), PackageError::Kind::Invalid) << image.error();
  }
}

}  // namespace
}  // namespace quarn::package
