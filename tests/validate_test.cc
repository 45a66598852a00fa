// Validation against the tile memory window: each rule, its boundaries, the
// order in which rules decide, and that nothing in the application changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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
using test_records::text;

constexpr std::uint32_t base = tile_memory_base;  // 0x4c000
constexpr std::uint32_t end = tile_memory_end;    // 0xe8000
// Extremes for the 32-bit address fields and the 64-bit blob fields.
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// "ok", or the message of the Invalid error; any other kind is a failure.
std::string outcome(const Application& app) {
  // Calls validate once and maps its result to a string so a table can compare it with one
  // EXPECT_EQ.
  const auto result = app.validate();
  if (result) return "ok";
  if (result.error().kind() != PackageError::Kind::Invalid) {
    ADD_FAILURE() << "validate returned a non-Invalid error: " << result.error();
    // The debug text is returned as well, so the case's compare fails too and shows which error
    // came back.
    return text(result.error());
  }
  return result.error().message();
}

// One blob of 16 bytes, and tile 0 with a segment of 8 bytes at the window
// base taking the blob's first 4 bytes.
Application base_application() {
  // counting_bytes(16) gives 1 to 16 with the default first byte; the segment takes bytes 0 to 3
  // of those, leaving room for cases at blob_offset 12, 13, 16 and 17.
  Application app;
  app.blobs = {blob_of(counting_bytes(16))};
  app.tiles = {TileImage{.physical_tile = 0,
                         .entry_point = base,
                         .segments = {Segment{.address = base, .memory_size = 8, .blob = 0, .file_size = 4}}}};
  return app;
}

// mutate turns the base application into the case; expected is "ok" or the exact Invalid message.
struct Case {
  const char* name;
  std::function<void(Application&)> mutate;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh base application, so one case's mutation never reaches the
    // next.
    Application app = base_application();
    c.mutate(app);
    // Copied after the mutation and before validate, so only a change made by validate itself
    // shows in the compare below.
    const Application before = app;
    EXPECT_EQ(outcome(app), c.expected);
    EXPECT_EQ(app, before) << "validate changed the application";
  }
}

// Replaces tile 0's segments.
auto segments(std::vector<Segment> list) {
  // `list` is captured by value, so the lambda outlives the argument; it indexes tiles[0], which
  // base_application provides.
  return [list](Application& a) { a.tiles[0].segments = list; };
}

// Replaces tile 0's segments with a single one.
auto only(Segment segment) { return segments({segment}); }

// Tile-level rules: an application needs at least one tile but no tile needs segments or blobs,
// and two tiles may not share a physical tile number.
TEST(Validate, Tiles) {
  run({
      {"the base application", [](Application&) {}, "ok"},
      {"the sample application", [](Application& a) { a = sample_application(); }, "ok"},
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"no tiles and no blobs", [](Application& a) { a = Application{}; }, "application has no tiles"},
      {"one tile without segments, no blobs", [](Application& a) { a = Application{}; a.tiles = {TileImage{}}; },
       "ok"},
      {"every tile without segments",
       [](Application& a) {
         a.tiles = {TileImage{.physical_tile = 3}, TileImage{.physical_tile = 1}, TileImage{.physical_tile = 2}};
       },
       "ok"},
      {"tiles 0, 1, 0",
       [](Application& a) {
         // Tiles 0, 1, 0: the duplicate is not next to the first 0, and the message gives the
         // number, not a position.
         a.tiles.push_back(TileImage{.physical_tile = 1});
         a.tiles.push_back(TileImage{.physical_tile = 0});
       },
       "duplicate physical tile 0"},
      {"duplicate of the largest tile number",
       [](Application& a) {
         a.tiles = {TileImage{.physical_tile = u32_max}, TileImage{.physical_tile = 5},
                    TileImage{.physical_tile = u32_max}};
       },
       "duplicate physical tile 4294967295"},
      {"the message names the tile number, not its position",
       [](Application& a) {
         a.tiles[0].physical_tile = 7;
         // base - 1 lies below the window; the message carries physical tile 7 although the tile
         // is at position 0.
         a.tiles[0].segments[0].address = base - 1;
       },
       "invalid segment on tile 7"},
      {"two tiles may use the same addresses",
       [](Application& a) {
         // The copy keeps tile 0's number, so it is renumbered; the identical addresses are then
         // accepted because overlap is judged within one tile.
         a.tiles.push_back(a.tiles[0]);
         a.tiles[1].physical_tile = 1;
       },
       "ok"},
  });
}

TEST(Validate, Window) {
  // The window is the half-open range from base to end, 0x9c000 bytes: a segment fits when address
  // is at least base and address + memory_size at most end, and an empty segment must still lie
  // within it, so end itself is accepted and end + 1 is not.
  run({
      {"the whole window", only({.address = base, .memory_size = end - base}), "ok"},
      {"one byte more than the window", only({.address = base, .memory_size = end - base + 1}),
       "invalid segment on tile 0"},
      {"ends at the window end", only({.address = end - 8, .memory_size = 8}), "ok"},
      {"ends one byte past the window end", only({.address = end - 7, .memory_size = 8}),
       "invalid segment on tile 0"},
      {"one byte below the base", only({.address = base - 1, .memory_size = 8}), "invalid segment on tile 0"},
      {"address 0", only({.address = 0, .memory_size = 8}), "invalid segment on tile 0"},
      {"empty, one byte below the base", only({.address = base - 1, .memory_size = 0}),
       "invalid segment on tile 0"},
      {"empty, at the base", only({.address = base, .memory_size = 0}), "ok"},
      {"empty, at the window end", only({.address = end, .memory_size = 0}), "ok"},
      {"empty, one byte past the window end", only({.address = end + 1, .memory_size = 0}),
       "invalid segment on tile 0"},
  });
}

TEST(Validate, AddressOverflow) {
  // A sum above 2^32-1 is reported as "segment address overflow" without a tile; a sum of exactly
  // 2^32-1 does not overflow and is then judged by the window, which rejects it.
  run({
      {"2^32-1 plus 1", only({.address = u32_max, .memory_size = 1}), "segment address overflow"},
      {"2^32-1 plus 0", only({.address = u32_max, .memory_size = 0}), "invalid segment on tile 0"},
      {"base plus 2^32-1", only({.address = base, .memory_size = u32_max}), "segment address overflow"},
      {"sum exactly 2^32", only({.address = 1, .memory_size = u32_max}), "segment address overflow"},
      {"sum exactly 2^32-1 fits", only({.address = u32_max - 1, .memory_size = 1}), "invalid segment on tile 0"},
      {"sum 2^32-1 from address 0", only({.address = 0, .memory_size = u32_max}), "invalid segment on tile 0"},
      {"overflow names no tile, even on tile 9",
       [](Application& a) {
         a.tiles[0].physical_tile = 9;
         // 0x80000000 + 0x80000000 is exactly 2^32, one past the largest 32-bit value.
         a.tiles[0].segments = {{.address = 0x80000000, .memory_size = 0x80000000}};
       },
       "segment address overflow"},
  });
}

// (2^64-4) + 4 is exactly 2^64 and (2^64-3) + 8 wraps to 5; both are rejected, as is 2^64-1 with
// file_size 0, since the offset alone passes 16.
TEST(Validate, SizesAndBlobRange) {
  // Traced against the base blob of 16 bytes: file_size may not exceed memory_size; the blob index
  // must be below the number of blobs even when nothing is taken; blob_offset may reach 16 but not
  // 17; and blob_offset + file_size must not pass 16, so 12 + 4 = 16 is accepted and 13 + 4 = 17
  // is not.
  run({
      {"file_size equals memory_size", only({.address = base, .memory_size = 8, .file_size = 8}), "ok"},
      {"file_size one above memory_size", only({.address = base, .memory_size = 8, .file_size = 9}),
       "invalid segment on tile 0"},
      {"file_size on an empty segment", only({.address = base, .memory_size = 0, .file_size = 1}),
       "invalid segment on tile 0"},
      {"blob index equals the number of blobs", only({.address = base, .memory_size = 8, .blob = 1}),
       "invalid segment on tile 0"},
      {"blob index past the end on an empty segment", only({.address = base, .memory_size = 0, .blob = 1}),
       "invalid segment on tile 0"},
      {"blob index 0 with no blobs at all",
       [](Application& a) {
         // With no blobs, even a segment that is empty and takes nothing names blob 0, which does
         // not exist.
         a.blobs.clear();
         a.tiles[0].segments = {{.address = base}};
       },
       "invalid segment on tile 0"},
      {"blob index 2^64-1", only({.address = base, .memory_size = 8, .blob = u64_max, .blob_offset = u64_max}),
       "invalid segment on tile 0"},
      {"file range ends at the blob's end",
       only({.address = base, .memory_size = 8, .blob_offset = 12, .file_size = 4}), "ok"},
      {"file range ends one byte past the blob",
       only({.address = base, .memory_size = 8, .blob_offset = 13, .file_size = 4}), "invalid segment on tile 0"},
      {"whole blob", only({.address = base, .memory_size = 16, .file_size = 16}), "ok"},
      {"blob_offset at the blob's length, nothing taken", only({.address = base, .memory_size = 8, .blob_offset = 16}),
       "ok"},
      {"blob_offset past the blob's length, nothing taken",
       only({.address = base, .memory_size = 8, .blob_offset = 17}), "invalid segment on tile 0"},
      {"empty segment, blob_offset at the blob's length", only({.address = base, .blob_offset = 16}), "ok"},
      {"empty segment, blob_offset past the blob's length", only({.address = base, .blob_offset = 17}),
       "invalid segment on tile 0"},
      {"empty blob, nothing taken",
       [](Application& a) {
         // blob_of({}) gives a zero-length blob; blob_offset 0 and file_size 0 end exactly at its
         // length.
         a.blobs = {blob_of({})};
         a.tiles[0].segments = {{.address = base, .memory_size = 8}};
       },
       "ok"},
      {"blob_offset 2^64-1, file_size 1",
       only({.address = base, .memory_size = 8, .blob_offset = u64_max, .file_size = 1}),
       "invalid segment on tile 0"},
      {"blob_offset 2^64-1, file_size 0", only({.address = base, .memory_size = 8, .blob_offset = u64_max}),
       "invalid segment on tile 0"},
      {"blob_offset + file_size exactly 2^64",
       only({.address = base, .memory_size = 8, .blob_offset = u64_max - 3, .file_size = 4}),
       "invalid segment on tile 0"},
      {"blob_offset + file_size wraps to 5",
       only({.address = base, .memory_size = 8, .blob_offset = u64_max - 2, .file_size = 8}),
       "invalid segment on tile 0"},
  });
}

TEST(Validate, Overlap) {
  // Overlap is tested on the half-open ranges address to address + memory_size within one tile, in
  // any position of the list: touching ends are accepted, one shared byte is not, an empty segment
  // shares no byte with anything, and two segments may take the same blob bytes.
  run({
      {"touching segments", segments({{.address = base, .memory_size = 8}, {.address = base + 8, .memory_size = 8}}),
       "ok"},
      {"one byte of overlap",
       segments({{.address = base, .memory_size = 8}, {.address = base + 7, .memory_size = 8}}),
       "overlapping segments on tile 0"},
      {"two copies of the sample segment",
       [](Application& a) {
         a = sample_application();
         // A copy of the sample segment, 8 bytes at base, shares all its bytes with the first.
         const Segment duplicate = a.tiles[0].segments[0];
         a.tiles[0].segments.push_back(duplicate);
       },
       "overlapping segments on tile 0"},
      {"same start, different ends",
       segments({{.address = base, .memory_size = 16}, {.address = base, .memory_size = 8}}),
       "overlapping segments on tile 0"},
      {"one inside another",
       segments({{.address = base, .memory_size = 32}, {.address = base + 8, .memory_size = 8}}),
       "overlapping segments on tile 0"},
      {"empty segment inside another",
       segments({{.address = base, .memory_size = 16}, {.address = base + 8, .memory_size = 0}}), "ok"},
      {"all empty, several at one address",
       segments({{.address = base + 4}, {.address = base + 4}, {.address = base}, {.address = base + 4}}), "ok"},
      {"descending, not overlapping",
       segments({{.address = base + 32, .memory_size = 8},
                 {.address = base + 16, .memory_size = 16},
                 {.address = base, .memory_size = 16}}),
       "ok"},
      {"first and third overlap, second far away",
       segments({{.address = base, .memory_size = 16},
                 {.address = base + 0x1000, .memory_size = 8},
                 {.address = base + 8, .memory_size = 8}}),
       "overlapping segments on tile 0"},
      {"overlap found past a contained segment",
       segments({{.address = base + 40, .memory_size = 8},
                 {.address = base, .memory_size = 64},
                 {.address = base + 8, .memory_size = 8}}),
       "overlapping segments on tile 0"},
      {"file ranges overlapping is fine",
       segments({{.address = base, .memory_size = 8, .file_size = 8},
                 {.address = base + 8, .memory_size = 8, .file_size = 8}}),
       "ok"},
  });
}

TEST(Validate, WhichRuleDecides) {
  // s is valid alone, so two copies of it overlap; outside starts at end with 8 bytes, past the
  // window; overflowing's u32_max + 2 passes 2^32-1.
  const Segment s{.address = base, .memory_size = 8, .file_size = 4};
  const Segment outside{.address = end, .memory_size = 8};
  const Segment overflowing{.address = u32_max, .memory_size = 2};
  // The order these cases fix: tiles are checked in list order; on reaching a tile, its number is
  // checked against earlier tiles, then each of its segments in list order against the overflow,
  // window and blob rules, and only after all of them the overlap between its segments.
  run({
      {"segment rules come before overlap: S, S, T outside", segments({s, s, outside}), "invalid segment on tile 0"},
      {"window breaker, then overflow", segments({outside, overflowing}), "invalid segment on tile 0"},
      {"overflow, then window breaker", segments({overflowing, outside}), "segment address overflow"},
      {"earlier tile decides: overlap on tile 3, invalid segment on tile 4",
       [&](Application& a) {
         // Tile 3 comes first, so its overlap wins over tile 4's window breach; the next case
         // swaps them.
         a.tiles = {TileImage{.physical_tile = 3, .segments = {s, s}},
                    TileImage{.physical_tile = 4, .segments = {outside}}};
       },
       "overlapping segments on tile 3"},
      {"earlier tile decides: invalid segment on tile 4, overlap on tile 3",
       [&](Application& a) {
         a.tiles = {TileImage{.physical_tile = 4, .segments = {outside}},
                    TileImage{.physical_tile = 3, .segments = {s, s}}};
       },
       "invalid segment on tile 4"},
      {"a tile's own segments are checked before a later duplicate",
       [&](Application& a) {
         // The first tile 5 fails on its own segment before the second tile 5 is reached.
         a.tiles = {TileImage{.physical_tile = 5, .segments = {outside}}, TileImage{.physical_tile = 5}};
       },
       "invalid segment on tile 5"},
      {"a duplicate is reported before its own segments",
       [&](Application& a) {
         // Here the second tile 5 is the duplicate, and that is reported before its window breaker
         // or its overlapping pair.
         a.tiles = {TileImage{.physical_tile = 5}, TileImage{.physical_tile = 5, .segments = {outside, s, s}}};
       },
       "duplicate physical tile 5"},
      {"a duplicate is reported before a later tile's overflow",
       [&](Application& a) {
         a.tiles = {TileImage{.physical_tile = 2}, TileImage{.physical_tile = 2},
                    TileImage{.physical_tile = 6, .segments = {overflowing}}};
       },
       "duplicate physical tile 2"},
  });
}

TEST(Validate, CarriedFieldsAreNotChecked) {
  // validate judges only tiles and segments: a zero entry point, a digest that does not match its
  // bytes, a slice on tile 99, which no tile has, or two entry points named "main" all pass.
  run({
      {"tile addresses anywhere",
       [](Application& a) {
         a.tiles[0].entry_point = 0;
         a.tiles[0].command_address = u32_max;
         a.tiles[0].diagnostic_address = 1;
       },
       "ok"},
      {"any flags", [](Application& a) { a.tiles[0].segments[0].flags = u32_max; }, "ok"},
      {"stored digest not matching the bytes", [](Application& a) { a.blobs[0].digest = {}; }, "ok"},
      {"two blobs with the same contents, one unused", [](Application& a) { a.blobs.push_back(a.blobs[0]); }, "ok"},
      {"empty compiler version", [](Application& a) { a.compiler_version = ""; }, "ok"},
      {"bindings, host exchange and entry points",
       [](Application& a) {
         a.inputs = {Binding{.name = "in", .slices = {RegionSlice{.tile = 99, .tile_address = 0, .size = u64_max}}}};
         a.weights = {Binding{}, Binding{}};
         a.host_exchange = HostExchange{.command_page = 7, .pages = {HostPage{.index = 1}}, .attach_order = {9, 9}};
         a.entry_points = {EntryPoint{.name = "main", .command = u32_max}, EntryPoint{.name = "main"}};
       },
       "ok"},
      {"tiles in any order",
       [](Application& a) {
         // Tile 900 is put first, so tile numbers need not rise in list order; neither new tile
         // has segments.
         a.tiles.insert(a.tiles.begin(), TileImage{.physical_tile = 900});
         a.tiles.push_back(TileImage{.physical_tile = 2});
       },
       "ok"},
  });
}

}  // namespace
}  // namespace quarn::package
