// Blob intake by content (add_blob) and the build digest over the loaded state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarn/package.h"
#include "support/records.h"

namespace quarn::package {
namespace {

using test_records::blob_of;
using test_records::counting_bytes;
using test_records::sample_application;
using test_records::sha256;

// add_blob looks up the digest of the new bytes among the stored blobs and returns the match's
// position. The second call appends nothing.
TEST(AddBlob, SameBytesTwiceGiveOnePosition) {
  Application app;
  EXPECT_EQ(app.add_blob({1, 2, 3, 4}), 0u);
  EXPECT_EQ(app.add_blob({1, 2, 3, 4}), 0u);
  ASSERT_EQ(app.blobs.size(), 1u);
  EXPECT_EQ(app.blobs[0].bytes, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(app.blobs[0].digest, sha256(Bytes{1, 2, 3, 4}));
}

// Positions follow first appearance: {1} gets 0, {2} gets 1, {1, 2} gets 2, and {2} given again
// gets 1, not 3.
TEST(AddBlob, NewContentsAppendInOrder) {
  Application app;
  EXPECT_EQ(app.add_blob({1}), 0u);
  EXPECT_EQ(app.add_blob({2}), 1u);
  EXPECT_EQ(app.add_blob({1, 2}), 2u);
  EXPECT_EQ(app.add_blob({2}), 1u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[2], blob_of({1, 2}));
}

// Empty bytes are content like any other. They land after {9} at position 1 and deduplicate on the
// next call.
TEST(AddBlob, EmptyBytes) {
  Application app;
  app.add_blob({9});
  EXPECT_EQ(app.add_blob({}), 1u);
  EXPECT_EQ(app.add_blob({}), 1u);
  ASSERT_EQ(app.blobs.size(), 2u);
  EXPECT_TRUE(app.blobs[1].bytes.empty());
  // SHA-256 of the empty message: e3b0c442 98fc1c14 ... 7852b855.
  EXPECT_EQ(app.blobs[1].digest, sha256(Bytes{}));
  // Checking fixed digest bytes shows that the helper and the stored digest are the real SHA-256,
  // not just consistent with each other.
  EXPECT_EQ(app.blobs[1].digest[0], 0xe3);
  EXPECT_EQ(app.blobs[1].digest[31], 0x55);
}

// Blobs 2 and 5 both hold {42, 42}. The search returns the lower position and appends nothing.
TEST(AddBlob, FirstOfEqualStoredDigestsWins) {
  Application app;
  for (std::uint8_t i = 0; i < 7; ++i) app.blobs.push_back(blob_of({i}));
  app.blobs[2] = blob_of({42, 42});
  app.blobs[5] = blob_of({42, 42});
  EXPECT_EQ(app.add_blob({42, 42}), 2u);
  EXPECT_EQ(app.blobs.size(), 7u);
}

TEST(AddBlob, IdentityIsTheStoredDigestAlone) {
  // Stored digest is not the SHA-256 of the stored bytes: the same bytes again
  // do not match it and are appended.
  Application stale;
  // The stored digest belongs to {7}, while the bytes are {1, 2, 3}.
  stale.blobs.push_back(Blob{.digest = sha256(Bytes{7}), .bytes = {1, 2, 3}});
  EXPECT_EQ(stale.add_blob({1, 2, 3}), 1u);
  ASSERT_EQ(stale.blobs.size(), 2u);
  EXPECT_EQ(stale.blobs[0], (Blob{.digest = sha256(Bytes{7}), .bytes = {1, 2, 3}}));
  EXPECT_EQ(stale.blobs[1], blob_of({1, 2, 3}));

  // A stored digest that equals SHA-256 of new bytes matches, whatever the
  // stored bytes are; the existing blob stays as it was.
  Application mismatched;
  mismatched.blobs.push_back(Blob{.digest = sha256(Bytes{7}), .bytes = {1, 2, 3}});
  EXPECT_EQ(mismatched.add_blob({7}), 0u);
  ASSERT_EQ(mismatched.blobs.size(), 1u);
  EXPECT_EQ(mismatched.blobs[0].bytes, (Bytes{1, 2, 3}));
}

// Comparing data pointers proves the vector's buffer was moved into the blob rather than copied.
TEST(AddBlob, MovesTheCallersVectorIn) {
  Application app;
  app.add_blob({1});
  Bytes bytes = counting_bytes(1 << 20);
  const std::uint8_t* data = bytes.data();
  EXPECT_EQ(app.add_blob(std::move(bytes)), 1u);
  EXPECT_EQ(app.blobs[1].bytes.data(), data);
  EXPECT_EQ(app.blobs[1].bytes.size(), std::size_t{1} << 20);
}

// The build digest is checked against SHA-256 of the byte sequence that the
// format defines, written out here by hand.
TEST(BuildDigest, WorkedByteSequences) {
  struct Case {
    const char* name;
    Application app;
    Bytes fed;
  };
  // The fed bytes begin with 1, 0, 0, 0, then the compiler version's raw bytes with no length,
  // then each blob's 32-byte stored digest.
  Bytes sample_fed = {1, 0, 0, 0, '0', '.', '1', '.', '0'};
  const Digest blob_digest = sha256(Bytes{1, 2, 3, 4});
  sample_fed.insert(sample_fed.end(), blob_digest.begin(), blob_digest.end());
  // Each tile adds its physical tile and entry point, then per segment its address, memory size,
  // 64-bit blob, 64-bit blob offset, file size and flags, all little-endian. Command and
  // diagnostic addresses are absent. For one segment that is 4 + 4 + 32 = 40 bytes.
  const Bytes sample_tile = {
      0x00, 0x00, 0x00, 0x00,                          // physical tile 0
      0x00, 0xc0, 0x04, 0x00,                          // entry point 0x4c000
      0x00, 0xc0, 0x04, 0x00,                          // address 0x4c000
      0x08, 0x00, 0x00, 0x00,                          // memory size 8
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // blob 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // blob offset 0
      0x04, 0x00, 0x00, 0x00,                          // file size 4
      0x05, 0x00, 0x00, 0x00,                          // flags 5
  };
  sample_fed.insert(sample_fed.end(), sample_tile.begin(), sample_tile.end());
  // 9 bytes of header and version, 32 of digest and 40 of tile give 81.
  ASSERT_EQ(sample_fed.size(), 81u);

  // Every field distinct, so a swapped order, a wrong width or a wrong byte
  // order shows. The stored digest is fed as is, not recomputed from bytes;
  // the blob index points nowhere, which the digest does not care about.
  Application distinct;
  // The version's UTF-8 bytes are fed raw, so the two-byte character adds two bytes.
  distinct.compiler_version = "v\xc3\xa9";
  Digest stored{};
  std::fill(stored.begin(), stored.end(), 0xaa);
  // Filling the stored digest with 0xaa, unlike SHA-256 of {1, 2, 3}, shows that it is fed as
  // stored.
  distinct.blobs = {Blob{.digest = stored, .bytes = {1, 2, 3}}};
  distinct.tiles = {
      TileImage{.physical_tile = 0x0a0b0c0d,
                .entry_point = 0x01020304,
                .command_address = 0xffffffff,
                .diagnostic_address = 0xeeeeeeee,
                .segments = {Segment{.address = 0x11223344,
                                     .memory_size = 0x55667788,
                                     .blob = 0x0102030405060708,
                                     .blob_offset = 0x1112131415161718,
                                     .file_size = 0x21222324,
                                     .flags = 0x31323334}}},
      TileImage{.physical_tile = 9, .entry_point = 0x4c000},
  };
  Bytes distinct_fed = {1, 0, 0, 0, 'v', 0xc3, 0xa9};
  distinct_fed.insert(distinct_fed.end(), stored.begin(), stored.end());
  // The second tile adds only its number and entry point, 8 bytes, and carries no count of
  // segments.
  const Bytes distinct_tiles = {
      0x0d, 0x0c, 0x0b, 0x0a,                          // physical tile
      0x04, 0x03, 0x02, 0x01,                          // entry point
      0x44, 0x33, 0x22, 0x11,                          // address
      0x88, 0x77, 0x66, 0x55,                          // memory size
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // blob, all 64 bits
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // blob offset
      0x24, 0x23, 0x22, 0x21,                          // file size
      0x34, 0x33, 0x32, 0x31,                          // flags
      0x09, 0x00, 0x00, 0x00,                          // second tile: number 9
      0x00, 0xc0, 0x04, 0x00,                          // entry point, no segments
  };
  distinct_fed.insert(distinct_fed.end(), distinct_tiles.begin(), distinct_tiles.end());

  // Default version "0.1.0" gives 4 + 5 = 9 bytes, and an empty version leaves only the 4 leading
  // bytes.
  const std::vector<Case> cases = {
      {"default application, 9 bytes", Application{}, {1, 0, 0, 0, '0', '.', '1', '.', '0'}},
      {"empty compiler version", [] { Application a; a.compiler_version = ""; return a; }(), {1, 0, 0, 0}},
      {"sample application, 81 bytes", sample_application(), sample_fed},
      {"distinct fields", distinct, distinct_fed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy, compared afterwards, shows that build_digest leaves the application unchanged. The
    // repeated call shows that the same state gives the same digest.
    const Application before = c.app;
    EXPECT_EQ(c.app.build_digest(), sha256(c.fed));
    EXPECT_EQ(c.app.build_digest(), c.app.build_digest());
    EXPECT_EQ(c.app, before);
  }
}

// A base application in which all blobs, tiles and segments differ from one
// another, so that every reordering is a real change.
Application digest_base() {
  // Blob contents and segment fields differ everywhere, so swaps in the cases below alter the fed
  // bytes.
  Application app;
  app.blobs = {blob_of({1, 2, 3, 4}), blob_of({5, 6, 7, 8})};
  app.tiles = {
      TileImage{.physical_tile = 0,
                .entry_point = 0x4c000,
                .command_address = 0x4c100,
                .diagnostic_address = 0x4c200,
                .segments = {Segment{.address = 0x4c000, .memory_size = 8, .blob = 0, .file_size = 4, .flags = 5},
                             Segment{.address = 0x4d000, .memory_size = 4, .blob = 1, .blob_offset = 2,
                                     .file_size = 2, .flags = 1}}},
      TileImage{.physical_tile = 1,
                .entry_point = 0x4c000,
                .segments = {Segment{.address = 0x4c000, .memory_size = 4, .blob = 1, .file_size = 4}}},
  };
  // Bindings, host exchange and entry points are filled only so that the cases that leave the
  // digest alone have something real to change.
  app.inputs = {Binding{.name = "in", .dtype = "f32", .shape = {2}, .slices = {RegionSlice{.size = 8}}}};
  app.outputs = {Binding{.name = "out", .dtype = "f32"}};
  app.weights = {Binding{.name = "w", .dtype = "i8"}};
  app.host_exchange = HostExchange{.startup_mark = 1, .pages = {HostPage{.index = 0, .size = 4096}}};
  app.entry_points = {EntryPoint{.name = "main", .command = 1}};
  return app;
}

TEST(BuildDigest, WhatChangesIt) {
  struct Case {
    const char* name;
    std::function<void(Application&)> mutate;
    bool changes;
  };
  // Cases marked false touch fields that the fed sequence omits. Cases marked true touch a fed
  // field, its width or its order.
  const std::vector<Case> cases = {
      {"command_address", [](Application& a) { a.tiles[0].command_address = 1; }, false},
      {"diagnostic_address", [](Application& a) { a.tiles[1].diagnostic_address = 1; }, false},
      {"an input's dtype", [](Application& a) { a.inputs[0].dtype = "f16"; }, false},
      {"an input's slice", [](Application& a) { a.inputs[0].slices[0].tile = 3; }, false},
      {"another output", [](Application& a) { a.outputs.push_back(Binding{.name = "o2"}); }, false},
      {"weights cleared", [](Application& a) { a.weights.clear(); }, false},
      {"host exchange startup mark", [](Application& a) { a.host_exchange.startup_mark = 2; }, false},
      {"host exchange call", [](Application& a) { a.host_exchange.calls.push_back(HostCall{.name = "c"}); },
       false},
      {"entry point renamed", [](Application& a) { a.entry_points[0].name = "start"; }, false},
      {"entry point added", [](Application& a) { a.entry_points.push_back(EntryPoint{.name = "x"}); }, false},
      {"blob bytes with the stored digest kept", [](Application& a) { a.blobs[0].bytes = {9, 9, 9, 9}; }, false},
      {"compiler_version", [](Application& a) { a.compiler_version = "0.1.1"; }, true},
      {"a blob's stored digest, last byte", [](Application& a) { a.blobs[1].digest[31] ^= 1; }, true},
      {"physical_tile", [](Application& a) { a.tiles[1].physical_tile = 2; }, true},
      {"entry_point", [](Application& a) { a.tiles[0].entry_point = 0x4c004; }, true},
      {"segment address", [](Application& a) { a.tiles[0].segments[1].address += 4; }, true},
      {"segment memory_size", [](Application& a) { a.tiles[0].segments[1].memory_size = 5; }, true},
      {"segment blob", [](Application& a) { a.tiles[1].segments[0].blob = 0; }, true},
      {"segment blob, upper 32 bits", [](Application& a) { a.tiles[1].segments[0].blob |= 1ull << 32; }, true},
      {"segment blob_offset", [](Application& a) { a.tiles[0].segments[1].blob_offset = 1; }, true},
      {"segment blob_offset, upper 32 bits",
       [](Application& a) { a.tiles[0].segments[1].blob_offset |= 1ull << 40; }, true},
      {"segment file_size", [](Application& a) { a.tiles[0].segments[0].file_size = 3; }, true},
      {"segment flags", [](Application& a) { a.tiles[0].segments[0].flags = 4; }, true},
      {"blob order", [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); }, true},
      {"tile order", [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); }, true},
      {"segment order", [](Application& a) { std::swap(a.tiles[0].segments[0], a.tiles[0].segments[1]); }, true},
      {"a duplicate blob appended directly", [](Application& a) { a.blobs.push_back(a.blobs[0]); }, true},
      {"a tile without segments appended", [](Application& a) { a.tiles.push_back(TileImage{.physical_tile = 5}); },
       true},
      {"a segment moved to the next tile",
       [](Application& a) {
         // The segment is inserted before pop_back because back() refers to the element that
         // pop_back destroys.
         a.tiles[1].segments.insert(a.tiles[1].segments.begin(), a.tiles[0].segments.back());
         a.tiles[0].segments.pop_back();
       },
       true},
  };
  const Application base = digest_base();
  const Digest base_digest = base.build_digest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application changed = base;
    c.mutate(changed);
    // Without this check, a mutation that changed nothing would pass every case marked false
    // trivially.
    ASSERT_NE(changed, base) << "the mutation must change the application";
    // Digests are compared as a bool against the expectation, so one check covers both a missed
    // change and a spurious one.
    EXPECT_EQ(changed.build_digest() != base_digest, c.changes);
  }
}

}  // namespace
}  // namespace quarn::package
