// The package writer: the exact bytes of known packages and where objects go
// among the segments, how each blob is stored, the header and build digest it
// writes, what a failing write leaves in the sink, and the limits of one
// segment. Packages are inspected through the official classes.
#include <gtest/gtest.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "message_builder.h"
#include "sample.h"
#include "support/package_fixture.h"
#include "support/records.h"

namespace quarn::package {
namespace {

using detail::PackageMessageBuilder;
using package_fixture::incompressible;
using package_fixture::Official;
using package_fixture::written;
using test_records::blob_of;
namespace schema = package_fixture::schema;

Bytes first_bytes(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

Bytes bytes_of(capnp::Data::Reader data) { return Bytes(data.begin(), data.end()); }

// The sample whose one blob holds `bytes` instead, its segment still loading
// the first four of them.
Application sample_with_blob(Bytes bytes) {
  Application app = tests::sample();
  app.blobs[0] = blob_of(std::move(bytes));
  return app;
}

TEST(Writer, SampleIsOneSegmentOfFortyNineWords) {
  const Bytes package = written(tests::sample());
  ASSERT_EQ(package.size(), 400u);
  EXPECT_EQ(first_bytes(package, 16),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00, 0x00,     // one segment, 49 words
                   0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0a, 0x00}));  // root: 2 data, 10 pointers

  Official official(package);
  ASSERT_EQ(official.root().getBlobs().size(), 1u);
  const auto blob = official.root().getBlobs()[0];
  EXPECT_EQ(blob.getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(blob.getUncompressedSize(), 4u);
  EXPECT_EQ(bytes_of(blob.getData()), (Bytes{1, 2, 3, 4}));
}

TEST(Writer, IncompressibleBlobGoesBehindALandingPadIntoSegmentOne) {
  const Bytes package = written(sample_with_blob(incompressible(10'000)));
  ASSERT_EQ(package.size(), 10'408u);
  // Two segments: 48 words in segment 0, 1,251 (landing pad and 1,250 words of data) in segment 1.
  EXPECT_EQ(first_bytes(package, 16),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0xe3, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  Official official(package);
  EXPECT_EQ(official.root().getBlobs()[0].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(official.root().getBlobs()[0].getData().size(), 10'000u);
}

TEST(Writer, ObjectsThatDoNotFitGoToTheFirstSegmentWithRoom) {
  // Blob 0's data opens segment 1 (2,048 words); blob 1's data still fits
  // segment 0; blob 2's does not, and goes behind blob 0's in segment 1.
  Application app = tests::sample();
  app.blobs = {blob_of(incompressible(10'000, 1)), blob_of(incompressible(7'000, 2)),
               blob_of(incompressible(3'000, 3))};
  const Bytes package = written(app);
  EXPECT_EQ(first_bytes(package, 16), package_fixture::le32({1, 939, 1'627, 0}));
  EXPECT_EQ(package.size(), 16u + 8u * (939 + 1'627));
}

TEST(Writer, ObjectsThatDoNotFitTheirSegmentTryOnlyTheNewest) {
  // 300 empty inputs: their list (1,201 words) opens segment 1 of 2,048
  // words, which the names, dtypes and slices (3 words each) of 282 bindings
  // fill. Those of the other 18 (6 words each with their landing pads) open
  // segment 2, though segment 0 still has room for them.
  Application app = tests::sample();
  app.inputs.resize(300);
  EXPECT_EQ(first_bytes(written(app), 16), package_fixture::le32({2, 48, 2'048, 108}));
}

TEST(Writer, BlobsAreWrittenInOrderAsTheyStand) {
  Blob wrong_digest = blob_of({9, 9, 9, 9});
  wrong_digest.digest[0] ^= 0xff;
  Application app = tests::sample();
  app.blobs = {blob_of({1, 2, 3, 4}), blob_of({1, 2, 3, 4}), blob_of({}), wrong_digest, blob_of(Bytes(4096, 0))};

  Official official(written(app));
  const auto blobs = official.root().getBlobs();
  ASSERT_EQ(blobs.size(), app.blobs.size());
  for (unsigned i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytes_of(blobs[i].getSha256()), Bytes(app.blobs[i].digest.begin(), app.blobs[i].digest.end()));
    EXPECT_EQ(blobs[i].getUncompressedSize(), app.blobs[i].bytes.size());
  }
  EXPECT_EQ(blobs[1].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(bytes_of(blobs[1].getData()), (Bytes{1, 2, 3, 4}));

  // The empty blob: raw, and its data a present list of no bytes.
  EXPECT_EQ(blobs[2].getCodec(), schema::BlobCodec::RAW);
  EXPECT_TRUE(blobs[2].hasData());
  EXPECT_EQ(blobs[2].getData().size(), 0u);

  EXPECT_EQ(bytes_of(blobs[3].getData()), (Bytes{9, 9, 9, 9}));

  // 4096 zero bytes: one zstd frame that records its content size.
  ASSERT_EQ(blobs[4].getCodec(), schema::BlobCodec::ZSTD);
  const auto frame = blobs[4].getData();
  EXPECT_LT(frame.size(), 4096u);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.begin(), frame.size()), 4096u);
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.begin(), frame.size()), frame.size());
  Bytes content(4096, 0xff);
  EXPECT_EQ(ZSTD_decompress(content.data(), content.size(), frame.begin(), frame.size()), 4096u);
  EXPECT_EQ(content, Bytes(4096, 0));
}

TEST(Writer, HeaderAndBuildDigestAreWrittenForEveryApplication) {
  Application empty_version = tests::sample();
  empty_version.compiler_version = "";
  for (const Application& app : {tests::sample(), package_fixture::rich_application(), empty_version}) {
    SCOPED_TRACE(app.compiler_version);
    Official official(written(app));
    const auto root = official.root();
    EXPECT_EQ(root.getSchemaVersion(), 1u);
    EXPECT_EQ(std::string(root.getTarget().cStr(), root.getTarget().size()), "quarn21");
    EXPECT_EQ(root.getTileMemoryBase(), 0x4c000u);
    EXPECT_EQ(root.getTileMemorySize(), 0x9c000u);
    EXPECT_TRUE(root.hasCompilerVersion());
    EXPECT_EQ(std::string(root.getCompilerVersion().cStr(), root.getCompilerVersion().size()), app.compiler_version);
    const Digest digest = app.build_digest();
    EXPECT_EQ(bytes_of(root.getBuildDigest()), Bytes(digest.begin(), digest.end()));
  }
}

TEST(Writer, EmptyListsArePresentListsOfNoElements) {
  Application app = tests::sample();
  app.tiles.push_back(TileImage{.physical_tile = 1});
  Official official(written(app));
  const auto root = official.root();
  EXPECT_TRUE(root.hasInputs());
  EXPECT_TRUE(root.hasOutputs());
  EXPECT_TRUE(root.hasWeights());
  EXPECT_TRUE(root.hasHostExchange());
  EXPECT_TRUE(root.hasEntryPoints());
  EXPECT_TRUE(root.getTiles()[1].hasSegments());
  EXPECT_EQ(root.getInputs().size() + root.getOutputs().size() + root.getWeights().size() +
                root.getEntryPoints().size() + root.getTiles()[1].getSegments().size(),
            0u);
}

TEST(Writer, AppendsEachStreamBehindWhatTheVectorHolds) {
  const Application app = tests::sample();
  const Bytes once = written(app);
  Bytes sink{0xaa, 0xbb, 0xcc};
  ASSERT_TRUE(app.write(sink));
  ASSERT_TRUE(app.write(sink));
  ASSERT_EQ(sink.size(), 3 + 2 * once.size());
  EXPECT_EQ(first_bytes(sink, 3), (Bytes{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(Bytes(sink.begin() + 3, sink.begin() + 3 + once.size()), once);
  EXPECT_EQ(Bytes(sink.begin() + 3 + once.size(), sink.end()), once);
}

TEST(Writer, InvalidApplicationLeavesTheSinkAsItWas) {
  Application no_tiles = tests::sample();
  no_tiles.tiles.clear();
  Application overlapping = tests::sample();
  overlapping.tiles[0].segments.push_back(overlapping.tiles[0].segments[0]);
  struct Case {
    Application app;
    std::string expected;
  };
  for (const Case& c : {Case{no_tiles, "Invalid: application has no tiles"},
                        Case{overlapping, "Invalid: overlapping segments on tile 0"}}) {
    SCOPED_TRACE(c.expected);
    Bytes sink{1, 2, 3};
    sink.reserve(4096);
    auto result = c.app.write(sink);
    ASSERT_FALSE(result);
    EXPECT_EQ(package_fixture::outcome(result.error()), c.expected);
    EXPECT_EQ(sink, (Bytes{1, 2, 3}));

    kj::VectorOutputStream stream;
    auto streamed = c.app.write(stream);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(package_fixture::outcome(streamed.error()), c.expected);
    EXPECT_EQ(stream.getArray().size(), 0u);
  }
}

// A text takes its bytes and a NUL in a byte list of fewer than 2^29 bytes,
// so 2^29 - 1 bytes cannot be written: the length is checked whole, before
// anything is narrowed or built, and nothing reaches the sink.
TEST(Writer, ApplicationBeyondTheFormatLimitsIsRefusedWhole) {
  Application app = tests::sample();
  app.compiler_version.assign((std::size_t{1} << 29) - 1, 'v');
  Bytes sink{7};
  auto result = app.write(sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(package_fixture::outcome(result.error()), "Invalid: too large for a package: compiler_version");
  EXPECT_EQ(sink, Bytes{7});
}

// Segments grow by the capacity handed out, up to the largest segment the
// runtime accepts, 2^29 - 1 words.
TEST(Writer, NextSegmentSizeStopsAtTheLargestSegment) {
  constexpr unsigned largest = (1u << 29) - 1;
  struct Case {
    unsigned next, capacity, expected;
  };
  for (const Case& c : {Case{1'024, 1'024, 2'048}, Case{2'048, 10'000, 12'048},
                        Case{1u << 28, (1u << 28) - 2, largest - 1}, Case{1u << 28, (1u << 28) - 1, largest},
                        Case{1u << 28, 1u << 28, largest}, Case{largest, largest, largest}}) {
    SCOPED_TRACE(std::to_string(c.next) + " + " + std::to_string(c.capacity));
    EXPECT_EQ(PackageMessageBuilder::next_segment_words(c.next, c.capacity), c.expected);
  }
}

// A struct list takes its tag word, its elements at their full size and,
// going to another segment than its pointer's, a landing pad: all within one
// segment of at most 2^29 - 1 words.
TEST(Writer, StructListMustFitOneSegmentWithTagAndLandingPad) {
  struct Case {
    std::uint64_t element_words, largest_count;
  };
  for (const Case& c : {Case{2, 268'435'454}, Case{3, 178'956'969}, Case{4, 134'217'727}}) {
    SCOPED_TRACE(c.element_words);
    EXPECT_TRUE(PackageMessageBuilder::struct_list_fits(c.largest_count, c.element_words));
    EXPECT_FALSE(PackageMessageBuilder::struct_list_fits(c.largest_count + 1, c.element_words));
  }
}

TEST(Writer, OutputStreamReceivesTheSameBytes) {
  for (const Application& app :
       {tests::sample(), package_fixture::rich_application(), sample_with_blob(incompressible(10'000))}) {
    kj::VectorOutputStream stream;
    ASSERT_TRUE(app.write(stream));
    const auto array = stream.getArray();
    EXPECT_EQ(Bytes(array.begin(), array.end()), written(app));
  }
}

// A sink that refuses every byte.
class ClosedStream final : public kj::OutputStream {
 public:
  void write(const void*, size_t) override {
    kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the sink is closed"));
  }
};

TEST(Writer, FailingOutputStreamIsCapnp) {
  ClosedStream stream;
  auto result = tests::sample().write(stream);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(result.error().capnp().type, CapnpError::Type::Disconnected);
  EXPECT_EQ(result.error().capnp().description, "the sink is closed");
}

}  // namespace
}  // namespace quarn::package
