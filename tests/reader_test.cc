// The package reader: framing and reading limits, the root and the header,
// texts that are not UTF-8, blob decoding and digests, tiles, which failure
// wins when several meet, and what a changed but well-formed package reads as.
// Each case changes one written package through the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sample.h"
#include "support/package_fixture.h"
#include "support/records.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace quarn::package {
namespace {

using package_fixture::as_data;
using package_fixture::as_text;
using package_fixture::alias_blob_data;
using package_fixture::Change;
using package_fixture::concat;
using package_fixture::Crafted;
using package_fixture::Edit;
using package_fixture::incompressible;
using package_fixture::expect_read_outcomes;
using package_fixture::expect_reads_as_edited;
using package_fixture::le32;
using package_fixture::Official;
using package_fixture::outcome;
using package_fixture::point_at_struct;
using package_fixture::pointer_field;
using package_fixture::segment_table;
using package_fixture::set_byte_list;
using package_fixture::written;
using test_records::blob_of;
using test_records::counting_bytes;
using test_records::sha256;
namespace schema = package_fixture::schema;

// The largest 64-bit value, stored below in sizes, capacities and offsets that the cases still
// expect to read.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Collapses a read into the fixture's outcome string, "ok" or the error's kind with its detail
// such as "Utf8: 3 1", so that each case compares one string.
std::string read_outcome(std::span<const std::uint8_t> bytes) { return outcome(Application::read(bytes)); }

// The sample with one record in every carried list, so that each text and
// list of the package is there to be changed.
Application with_carried_records() {
  Application app = tests::sample();
  // Adds one input with a slice, one output, one weight, a host exchange with a page and a call
  // that has input and output slices, and one entry point. Each nested record that a case reaches
  // by index, such as getCalls()[0].getOutputs()[0], is then present.
  app.inputs = {Binding{.name = "in",
                        .dtype = "f32",
                        .shape = {2, 3},
                        .slices = {{.tile = 0, .tile_address = 0x4c000, .file_offset = 0, .size = 4}}}};
  app.outputs = {Binding{.name = "out", .dtype = "i8", .shape = {4}}};
  app.weights = {Binding{.name = "w", .dtype = "bf16"}};
  app.host_exchange = HostExchange{.startup_mark = 1,
                                   .command_page = 0,
                                   .command_offset = 8,
                                   .pages = {{.index = 0, .size = 4096}},
                                   .attach_order = {0},
                                   .calls = {HostCall{.name = "run",
                                                      .command = 3,
                                                      .phases = 1,
                                                      .inputs = {{.page = 0, .size = 4}},
                                                      .outputs = {{.page = 0, .page_offset = 4, .size = 4}}}}};
  app.entry_points = {{.name = "main", .command = 3}};
  return app;
}

// The sample's message in one segment, without its segment table.
Bytes sample_segment() {
  // written() gives the sample as one segment, so its table is 8 bytes: the segment count less one
  // (0), then the segment's length in words. Dropping them leaves the bare words for tables built
  // by hand.
  const Bytes package = written(tests::sample());
  return Bytes(package.begin() + 8, package.end());
}

// --- framing ---------------------------------------------------------------

TEST(ReaderFraming, SourceEndingBeforeTheMessageIsCapnp) {
  const Bytes one = written(tests::sample());
  Application large = tests::sample();
  large.blobs[0] = blob_of(package_fixture::incompressible(10'000));
  const Bytes two = written(large);  // segments of 48 and 1,251 words
  const std::span<const std::uint8_t> one_span(one), two_span(two);

  // Fewer than 8 bytes cannot hold even a one-segment table, so every length from 0 to 7 is a
  // framing error.
  for (std::size_t size = 0; size < 8; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(read_outcome(one_span.first(size)), "Capnp");
  }
  struct Case {
    std::string name;
    std::span<const std::uint8_t> source;
  };
  // The first word, 2, is the count less one, so three lengths follow and the table needs 4 + 3 *
  // 4 = 16 bytes.
  const Bytes three_segments = le32({2, 1, 1});  // a 16-byte table cut after 12
  // The two-segment package has a table of 4 + 2 * 4 = 12 bytes padded to 16. Cutting at 16 + 48 *
  // 8 keeps all of segment 0 and none of segment 1; every cut lands inside the framing and must
  // fail there.
  for (const Case& c :
       {Case{"inside the segment table", three_segments}, Case{"inside segment 0", one_span.first(one.size() - 1)},
        Case{"a word short of segment 0", one_span.first(one.size() - 8)},
        Case{"at the end of segment 0", two_span.first(16 + 48 * 8)},
        Case{"inside segment 1", two_span.first(two.size() - 8)}}) {
    SCOPED_TRACE(c.name);
    const auto read = Application::read(c.source);
    ASSERT_EQ(outcome(read), "Capnp");
    // Named like the runtime's own errors: relative to the source tree.
    EXPECT_EQ(read.error().capnp().file, "src/reader.cc");
  }
}

TEST(ReaderFraming, SegmentCountIsOneTo511) {
  const Bytes segment = sample_segment();
  const auto with_empty_segments = [&](std::size_t count) {
    // A segment of w words gets a table whose first length is w and whose other lengths are 0, so
    // only the segment count changes between cases.
    std::vector<std::uint32_t> lengths(count, 0);
    lengths[0] = static_cast<std::uint32_t>(segment.size() / 8);
    return concat({segment_table(lengths), segment});
  };

  Bytes count_zero = with_empty_segments(1);
  // The first word is the count less one, so 0xffffffff announces 2^32 segments, which wraps to a
  // count of zero if taken in 32 bits; either way the read must fail.
  count_zero[0] = count_zero[1] = count_zero[2] = count_zero[3] = 0xff;
  EXPECT_EQ(read_outcome(count_zero), "Capnp");
  // 512 segments is one above the largest count accepted.
  EXPECT_EQ(read_outcome(with_empty_segments(512)), "Capnp");

  // 511 segments, 510 of them empty: the message is the sample's.
  const auto read = Application::read(with_empty_segments(511));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, tests::sample());
}

TEST(ReaderFraming, AtMost8388608WordsAreAnnouncedBeforeAnyIsRead) {
  // Gives the runtime's description of a framing error, or "not Capnp" when the read succeeded or
  // failed some other way, so a wrong kind also fails the comparison below.
  const auto description = [](const Bytes& source) {
    const auto read = Application::read(source);
    if (read || read.error().kind() != PackageError::Kind::Capnp) return std::string("not Capnp");
    return read.error().capnp().description;
  };
  struct Case {
    std::vector<std::uint32_t> lengths;
    bool within_limit;
  };
  // 4,194,304 + 4,194,304 = 8,388,608 words, exactly the limit, while 8,388,607 + 2 is one word
  // over. 0xffffffff + 2 is over the limit only when summed without 32-bit wraparound, under which
  // it would come to 1.
  for (const Case& c : {Case{{8'388'608}, true}, Case{{4'194'304, 4'194'304}, true}, Case{{8'388'609}, false},
                        Case{{8'388'607, 2}, false}, Case{{0xffff'ffff, 2}, false}}) {
    SCOPED_TRACE(c.lengths.size() == 1 ? std::to_string(c.lengths[0])
                                       : std::to_string(c.lengths[0]) + " + " + std::to_string(c.lengths[1]));
    // The table alone: a source within the limit then ends inside segment 0.
    const std::string failure = description(segment_table(c.lengths));
    // Within the limit the reader goes on to segment 0 and runs out of source. Over it, the read
    // fails on the announced sizes alone, so the description must not speak of a premature end.
    EXPECT_EQ(failure.find("ends prematurely") != std::string::npos, c.within_limit) << failure;
  }

  // Exactly at the limit, present in full: framing passes and the zero root
  // pointer fails the header.
  Bytes full = segment_table(std::vector<std::uint32_t>{8'388'608});
  // 8,388,608 zero words are 64 MiB; segment 0's first word, the root pointer, is then 0, a null
  // pointer.
  full.resize(full.size() + std::size_t{8'388'608} * 8, 0);
  EXPECT_EQ(read_outcome(full), "Invalid: incompatible package header");
}

TEST(ReaderFraming, ReadsFromAnyByteAddress) {
  const Bytes package = written(tests::sample());
  // One filler byte ahead of the copy puts the package at an address that is not a multiple of 8,
  // whatever the vector's own alignment.
  Bytes shifted(package.size() + 1, 0xee);
  std::copy(package.begin(), package.end(), shifted.begin() + 1);
  const auto read = Application::read(std::span(shifted).subspan(1));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, tests::sample());
}

TEST(ReaderFraming, BytesAfterTheMessageAreNotRead) {
  Application second = tests::sample();
  // The trailer package differs in its compiler version, so a read that went on into it would not
  // compare equal to the sample.
  second.compiler_version = "second";
  const Bytes first_package = written(tests::sample());
  // A single byte, 64 bytes, and a whole second package after the first.
  for (const Bytes& trailer : {Bytes{0xff}, Bytes(64, 0xff), written(second)}) {
    const auto read = Application::read(concat({first_package, trailer}));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, tests::sample());
  }
}

// --- root and header -------------------------------------------------------

TEST(ReaderRoot, RootPointerOfSegmentZero) {
  struct Case {
    std::string name;
    Bytes source;
    std::string expected;
  };
  const Bytes segment = sample_segment();
  const std::uint32_t words = static_cast<std::uint32_t>(segment.size() / 8);
  // Each source is a table followed by at most one segment word, given as two 32-bit halves. In
  // Cap'n Proto's encoding the low two bits of the first half pick the pointer kind: 0 a struct, 1
  // a list, 2 a far pointer; all zeros is null. Only the null root passes framing, reading as a
  // struct of default fields, and so it fails the header instead.
  for (const Case& c : {
           Case{"segment 0 of no words", le32({0, 0}), "Capnp"},
           Case{"segment 0 empty, the message in segment 1", concat({le32({1, 0, words, 0}), segment}), "Capnp"},
           Case{"a list pointer", le32({0, 1, 1, 0}), "Capnp"},
           Case{"a struct beyond its segment", le32({0, 1, 0, 0x000a0002}), "Capnp"},
           Case{"a far pointer to a missing segment", le32({0, 1, 2, 5}), "Capnp"},
           Case{"a null pointer", le32({0, 1, 0, 0}), "Invalid: incompatible package header"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.source), c.expected);
  }
}

TEST(ReaderHeader, FourTermsInOrder) {
  const std::string header = "Invalid: incompatible package header";
  const auto target = [](std::string value) { return [value](Crafted& p) { p.root().setTarget(as_text(value)); }; };
  // Joins two changes, applied in order, so that a case can set two faults and see which one the
  // reader reports.
  const auto then = [](auto first, auto second) {
    return [first, second](Crafted& p) {
      first(p);
      second(p);
    };
  };
  const auto version = [](std::uint32_t value) { return [value](Crafted& p) { p.root().setSchemaVersion(value); }; };
  // Makes the root's pointer field 1, the target by the case names, point at a struct instead of
  // bytes.
  const auto malformed_target = [](Crafted& p) { point_at_struct(pointer_field(p.root(), 1)); };
  const auto bad_compiler_version = [](Crafted& p) { p.root().setCompilerVersion(as_text("\xff")); };
  // The cases fix an order: the schema version is judged before the target is decoded, the target
  // is decoded before the tile memory base is compared, and the header is judged before the
  // compiler version is decoded. The target must match byte for byte, and a null target reads as
  // empty. Bytes without the trailing NUL, or no bytes at all, are not a Cap'n Proto text.
  const std::vector<Change> changes = {
      {"schema version 0", version(0), header},
      {"schema version 2", version(2), header},
      {"schema version 2, malformed target", then(version(2), malformed_target), header},
      {"schema version 2, target not UTF-8", then(version(2), target("quarn\xff")), header},
      {"malformed target", malformed_target, "Capnp"},
      {"target without its NUL", [](Crafted& p) { set_byte_list(pointer_field(p.root(), 1), "quarn21"); }, "Capnp"},
      {"target of no bytes", [](Crafted& p) { set_byte_list(pointer_field(p.root(), 1), ""); }, "Capnp"},
      {"target not UTF-8", target("quarn\xe2\x82"), "Utf8: 5 none"},
      {"null target", [](Crafted& p) { p.root().disownTarget(); }, header},
      {"target with a NUL after it", target(std::string("quarn21\0", 8)), header},
      {"target cut short", target("quarn2"), header},
      {"target in upper case", target("QUARN21"), header},
      {"base one above, compiler version not UTF-8",
       then([](Crafted& p) { p.root().setTileMemoryBase(0x4c001); }, bad_compiler_version), header},
      {"target not UTF-8 before a wrong base",
       then(target("quarn\xff"), [](Crafted& p) { p.root().setTileMemoryBase(0); }), "Utf8: 5 1"},
      {"size one below", [](Crafted& p) { p.root().setTileMemorySize(0x9bfff); }, header},
      {"compiler version not UTF-8", bad_compiler_version, "Utf8: 0 1"},
  };
  expect_read_outcomes(tests::sample(), changes);
}

// --- texts -----------------------------------------------------------------

TEST(ReaderTexts, NotUtf8CarriesWhereTheFaultIs) {
  const auto compiler_version = [](std::string value) {
    return [value](Crafted& p) { p.root().setCompilerVersion(as_text(value)); };
  };
  // In "Utf8: a b", a is the offset of the first byte that is not UTF-8 and b the number of bytes
  // found faulty there, or none when the text ends inside a sequence. The compiler version "0.1"
  // followed by one invalid byte gives 3 1.
  const std::vector<Change> changes = {
      {"invalid byte", compiler_version("0.1\xff"), "Utf8: 3 1"},
      {"sequence cut by the end", compiler_version("ab\xe2\x82"), "Utf8: 2 none"},
      {"overlong form", compiler_version("\xc0\xaf"), "Utf8: 0 1"},
      {"surrogate", compiler_version("x\xed\xa0\x80"), "Utf8: 1 1"},
      {"above U+10FFFF", compiler_version("\xf4\x90\x80\x80"), "Utf8: 0 1"},
      {"third continuation missing", compiler_version("a\xf0\x90\x80z"), "Utf8: 1 3"},
      {"stray continuation", compiler_version("\xc3\xa9\x80"), "Utf8: 2 1"},
      {"input name", [](Crafted& p) { p.root().getInputs()[0].setName(as_text("in\xff")); }, "Utf8: 2 1"},
      {"output dtype", [](Crafted& p) { p.root().getOutputs()[0].setDtype(as_text("i8\xe2")); }, "Utf8: 2 none"},
      {"weight name", [](Crafted& p) { p.root().getWeights()[0].setName(as_text("\x80")); }, "Utf8: 0 1"},
      {"host call name", [](Crafted& p) { p.root().getHostExchange().getCalls()[0].setName(as_text("r\xc3")); },
       "Utf8: 1 none"},
      {"entry point name", [](Crafted& p) { p.root().getEntryPoints()[0].setName(as_text("main\xf0\x9f\x98")); },
       "Utf8: 4 none"},
  };
  // The carried records put texts in bindings, host calls and entry points, so these checks reach
  // beyond the header's texts.
  expect_read_outcomes(with_carried_records(), changes);

  // Text that is UTF-8 beyond ASCII reads as it is.
  Application app = with_carried_records();
  // Four-byte, ASCII and two-byte sequences together must come back byte for byte.
  app.compiler_version = "\xf0\x9f\x98\x80 0.1 \xc3\xa9";
  const auto read = Application::read(written(app));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->compiler_version, app.compiler_version);
}

TEST(ReaderTexts, MalformedTextPointersAreCapnp) {
  // Pointer field 0 is the compiler version, by the first case's name. A text pointer to a struct,
  // bytes without the trailing NUL, and a list of no bytes are framing errors, not Utf8 ones.
  const std::vector<Change> changes = {
      {"compiler version a struct", [](Crafted& p) { point_at_struct(pointer_field(p.root(), 0)); }, "Capnp"},
      {"compiler version without its NUL", [](Crafted& p) { set_byte_list(pointer_field(p.root(), 0), "0.1.0"); },
       "Capnp"},
      {"entry point name of no bytes",
       [](Crafted& p) { set_byte_list(pointer_field(p.root().getEntryPoints()[0], 0), ""); }, "Capnp"},
  };
  expect_read_outcomes(with_carried_records(), changes);
}

// --- blobs -----------------------------------------------------------------

TEST(ReaderBlobs, CodecOutsideTheSchemaCarriesItsValue) {
  const auto codec = [](std::uint16_t value) {
    // The cast stores numbers the schema's enum does not name, so the reader meets a raw codec
    // value.
    return [value](Crafted& p) { p.root().getBlobs()[0].setCodec(static_cast<schema::BlobCodec>(value)); };
  };
  const auto wrong_sha256 = [](Crafted& p) { p.root().getBlobs()[0].setSha256(as_data(sha256(Bytes{9}))); };
  // When faults meet, a malformed data pointer is reported over the unknown codec, and the unknown
  // codec over a wrong digest. With codec 0 the same wrong digest is reported as a mismatch.
  const std::vector<Change> changes = {
      {"2", codec(2), "SchemaEnum: 2"},
      {"65535", codec(65535), "SchemaEnum: 65535"},
      {"2 with a wrong sha256",
       [&](Crafted& p) {
         codec(2)(p);
         wrong_sha256(p);
       },
       "SchemaEnum: 2"},
      {"2 with a malformed data pointer",
       [&](Crafted& p) {
         codec(2)(p);
         point_at_struct(pointer_field(p.root().getBlobs()[0], 1));
       },
       "Capnp"},
      {"0 with a wrong sha256", wrong_sha256, "Invalid: blob digest mismatch"},
  };
  expect_read_outcomes(tests::sample(), changes);
}

TEST(ReaderBlobs, RawBlobIgnoresItsUncompressedSize) {
  // Sizes below, just above and far above the blob's 4 stored bytes: a Raw blob reads its bytes
  // whatever its recorded size.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{5}, max64}) {
    SCOPED_TRACE(size);
    Crafted crafted(tests::sample());
    crafted.root().getBlobs()[0].setUncompressedSize(size);
    const auto read = Application::read(crafted.bytes());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, tests::sample());
  }
}

TEST(ReaderBlobs, StoredDigestMustBeTheContentsSha256) {
  const Digest digest = sha256(Bytes{1, 2, 3, 4});
  const auto sha256_bytes = [&](std::size_t size) {
    // Stores the sample's own digest cut or padded with zeros to size bytes, so that only the
    // length can differ from the correct one; 32 leaves it as it was.
    return [digest, size](Crafted& p) {
      Bytes stored(digest.begin(), digest.end());
      stored.resize(size, 0);
      p.root().getBlobs()[0].setSha256(as_data(stored));
    };
  };
  const std::string mismatch = "Invalid: blob digest mismatch";
  // A null digest reads as no bytes and mismatches like any length other than 32; one flipped bit
  // of the digest or one changed byte of the data also fails.
  const std::vector<Change> changes = {
      {"null", [](Crafted& p) { p.root().getBlobs()[0].disownSha256(); }, mismatch},
      {"31 bytes", sha256_bytes(31), mismatch},
      {"33 bytes", sha256_bytes(33), mismatch},
      {"last byte changed",
       [&](Crafted& p) {
         Bytes stored(digest.begin(), digest.end());
         stored[31] ^= 1;
         p.root().getBlobs()[0].setSha256(as_data(stored));
       },
       mismatch},
      {"data changed",
       [](Crafted& p) {
         p.root().getBlobs()[0].setData(as_data(Bytes{1, 2, 3, 5}));
       },
       mismatch},
      {"32 bytes, unchanged", sha256_bytes(32), "ok"},
  };
  expect_read_outcomes(tests::sample(), changes);
}

TEST(ReaderBlobs, ZstdDecodesIntoTheRecordedCapacity) {
  struct Case {
    std::string name;
    Bytes content;  // what the record's digest and the build digest are taken over
    Bytes stored;
    std::uint64_t uncompressed_size;
    std::string expected;  // "Io" alone: any Io error
  };
  const Bytes hundred = counting_bytes(100);
  const Bytes noise = package_fixture::incompressible(300);
  const Bytes frame = package_fixture::zstd_frame(hundred);
  // frame decodes to 100 counting bytes. frames joins it with a second frame of 300 incompressible
  // bytes and two skippable frames, so it decodes to 100 + 300 = 400 bytes, the capacity its case
  // gives.
  const Bytes frames = concat({frame, package_fixture::skippable_frame(16), package_fixture::zstd_frame(noise),
                               package_fixture::skippable_frame(0)});
  // The uncompressed size is the capacity decoded into: 100 bytes of content fit 100 and 200 but
  // not 99, and the largest value still reads. Cut frames and bytes that are no frame are checked
  // only for the Io kind.
  const std::vector<Case> cases = {
      {"exact capacity", hundred, frame, 100, "ok"},
      {"content one byte longer", hundred, frame, 99, "Io: Destination buffer is too small"},
      {"content shorter", hundred, frame, 200, "ok"},
      {"no stored bytes, capacity 0", {}, {}, 0, "ok"},
      {"1 stored byte", {}, Bytes(frame.begin(), frame.begin() + 1), 100, "Io"},
      {"4 stored bytes", {}, Bytes(frame.begin(), frame.begin() + 4), 100, "Io"},
      {"raw bytes marked zstd", hundred, hundred, 100, "Io"},
      {"frames and skippable frames", concat({hundred, noise}), frames, 400, "ok"},
      {"capacity 2^64 - 1", hundred, frame, max64, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blob under test is blob 1, named by no segment.
    Application app = tests::sample();
    // blob_of records the content and its digest. The crafted record then takes the case's codec,
    // stored bytes and size, so a read that succeeds must give the content back exactly.
    app.blobs.push_back(blob_of(c.content));
    Crafted crafted(app);
    auto record = crafted.root().getBlobs()[1];
    record.setCodec(schema::BlobCodec::ZSTD);
    record.setData(as_data(c.stored));
    record.setUncompressedSize(c.uncompressed_size);

    const auto read = Application::read(crafted.bytes());
    const std::string actual = outcome(read);
    if (c.expected == "Io") {
      EXPECT_EQ(actual.substr(0, 4), "Io: ") << actual;
    } else {
      EXPECT_EQ(actual, c.expected);
    }
    // Only a successful read has an application to compare; blob 1 of app is the expected decoded
    // content.
    if (read) {
      EXPECT_EQ(*read, app);
    }
  }
}

TEST(ReaderBlobs, BlobStoredWithAShortDataSectionReadsRaw) {
  // The codec lies in data word 1; a record without it reads 0, Raw, even
  // though its word would be followed by the pointers.
  for (std::uint16_t data_words : {0, 1}) {
    SCOPED_TRACE(data_words);
    Crafted crafted(tests::sample());
    // Replaces pointer field 2, the blob list, with one record of data_words data words and two
    // pointers: the digest, then the data.
    auto blobs = pointer_field(crafted.root(), 2).initAsListOfAnyStruct(data_words, 2, 1);
    auto record = blobs[0];
    // With no data word the size reads as 0, which a Raw blob ignores, so both shapes read as the
    // sample's blob.
    if (data_words == 1) record.getDataSection()[0] = 4;  // uncompressed_size
    record.getPointerSection()[0].setAs<capnp::Data>(as_data(sha256(Bytes{1, 2, 3, 4})));
    record.getPointerSection()[1].setAs<capnp::Data>(as_data(Bytes{1, 2, 3, 4}));
    const auto read = Application::read(crafted.bytes());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, tests::sample());
  }
}

// --- tiles, validation, build digest ----------------------------------------

TEST(ReaderOrder, FirstFaultInReadingOrderWins) {
  // The first segment of the first tile, the one every segment case changes.
  const auto segment = [](Crafted& p) { return p.root().getTiles()[0].getSegments()[0]; };
  const auto wrong_blob_digest = [](Crafted& p) { p.root().getBlobs()[0].setData(as_data(Bytes{4, 3, 2, 1})); };
  const std::string build_mismatch = "Invalid: build digest mismatch";
  const auto build_digest_bytes = [](std::size_t size) {
    return [size](Crafted& p) {
      // The sample's correct build digest, cut or padded with zeros, so that only its length is
      // wrong.
      const Digest digest = tests::sample().build_digest();
      Bytes stored(digest.begin(), digest.end());
      stored.resize(size, 0);
      p.root().setBuildDigest(as_data(stored));
    };
  };
  // The cases order pairs of checks. Blob digests come before binding faults and before segment
  // validation. Binding faults come before segment validation, the host exchange before entry
  // points, and both entry points and segments before the build digest. A blob index equal to the
  // count of 1 names no blob. Flags, memory size, entry point, physical tile and compiler version
  // all lie under the build digest, and a null compiler version hashes as the empty text.
  const std::vector<Change> changes = {
      {"null tiles", [](Crafted& p) { p.root().disownTiles(); }, "Invalid: application has no tiles"},
      {"blob index equal to the blob count", [&](Crafted& p) { segment(p).setBlobIndex(1); },
       "Invalid: invalid segment on tile 0"},
      {"blob digest before a segment outside the window",
       [&](Crafted& p) {
         // Data that no longer matches the stored digest.
         wrong_blob_digest(p);
         // An address outside the window, which alone gives an invalid segment.
         segment(p).setAddress(0x1000);
       },
       "Invalid: blob digest mismatch"},
      {"invalid segment before the build digest", [&](Crafted& p) { segment(p).setAddress(0x1000); },
       "Invalid: invalid segment on tile 0"},
      {"flags", [&](Crafted& p) { segment(p).setFlags(4); }, build_mismatch},
      {"memory size", [&](Crafted& p) { segment(p).setMemorySize(6); }, build_mismatch},
      {"entry point", [](Crafted& p) { p.root().getTiles()[0].setEntryPoint(0x4c004); }, build_mismatch},
      {"physical tile", [](Crafted& p) { p.root().getTiles()[0].setPhysicalTile(5); }, build_mismatch},
      {"compiler version", [](Crafted& p) { p.root().setCompilerVersion("0.1.1"); }, build_mismatch},
      {"null compiler version, reading as empty, not as 0.1.0", [](Crafted& p) { p.root().disownCompilerVersion(); },
       build_mismatch},
      {"null build digest", [](Crafted& p) { p.root().disownBuildDigest(); }, build_mismatch},
      {"31-byte build digest", build_digest_bytes(31), build_mismatch},
      {"33-byte build digest", build_digest_bytes(33), build_mismatch},
      {"blob faults before binding faults",
       [&](Crafted& p) {
         wrong_blob_digest(p);
         // Points the root's pointer field 4 at a struct, a binding fault by the case's name.
         point_at_struct(pointer_field(p.root(), 4));
       },
       "Invalid: blob digest mismatch"},
      {"binding faults before validation",
       [&](Crafted& p) {
         segment(p).setAddress(0x1000);
         // An input name that is not UTF-8, reported over the invalid segment set just above.
         p.root().getInputs()[0].setName(as_text("\xff"));
       },
       "Utf8: 0 1"},
      {"host exchange faults before entry points",
       [](Crafted& p) {
         // A malformed first pointer in the host exchange, reported as Capnp over the entry point
         // name that is also not UTF-8.
         point_at_struct(pointer_field(p.root().getHostExchange(), 0));
         p.root().getEntryPoints()[0].setName(as_text("\xff"));
       },
       "Capnp"},
      {"entry point faults before the build digest",
       [](Crafted& p) {
         p.root().getEntryPoints()[0].setName(as_text("\xff"));
         // A null build digest, which alone gives a mismatch.
         p.root().disownBuildDigest();
       },
       "Utf8: 0 1"},
  };
  expect_read_outcomes(with_carried_records(), changes);
}

TEST(ReaderOrder, TraversalBudgetCoversListsOfEmptyElements) {
  // A list of 8,388,608 zero-sized entry points takes no bytes but is charged
  // one word per element, which exceeds the budget with the rest of the package.
  Crafted crafted(tests::sample());
  // A VOID list needs no body words, so the package stays small while announcing 8,388,608
  // elements.
  pointer_field(crafted.root(), 8).initAsAnyList(capnp::ElementSize::VOID, 8'388'608);
  EXPECT_EQ(read_outcome(crafted.bytes()), "Capnp");
}

// --- traversal budget at the size limit ------------------------------------

bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  // Nonzero under valgrind; without the header the macro is undefined and the function returns
  // false.
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// The first 16 bytes are the whole table of a two-segment message: the count less one, two lengths
// and 4 bytes of padding.
Bytes segment_table_of(const Bytes& package) { return Bytes(package.begin(), package.begin() + 16); }

// A package of 8,388,608 words whose objects are each reached once costs
// exactly its size and reads; reaching one word twice costs one word more and
// fails. Each side writes and reads a 64 MiB package, too slow under valgrind.
TEST(ReaderLimits, TraversalBudgetIsTheMessageSizeLimit) {
  if (under_valgrind()) GTEST_SKIP() << "64 MiB packages";
  // 67,108,400 bytes are exactly 8,388,550 words, so the blob's data needs no padding.
  const Bytes noise = incompressible(67'108'400);

  {
    // Segment 0: the sample's 49 words, one more blob record and its digest;
    // segment 1: the landing pad and the blob's 8,388,550 words.
    Application every_word_once = tests::sample();
    every_word_once.blobs.push_back(blob_of(noise));
    const Bytes package = written(every_word_once);
    // 57 + 8,388,551 = 8,388,608 words, the limit, with each word reached once.
    ASSERT_EQ(segment_table_of(package), le32({1, 57, 8'388'551, 0}));
    const auto read = Application::read(package);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == every_word_once);
  }

  // A record with blob 0's digest and no bytes, whose data pointer is then
  // moved onto blob 0's one word: it reads as a second copy of blob 0.
  Application one_word_twice = tests::sample();
  // Blob 1 takes blob 0's digest but no bytes, so once its data pointer is aliased that digest
  // still matches.
  one_word_twice.blobs.push_back(Blob{.digest = one_word_twice.blobs[0].digest, .bytes = {}});
  Application aliased = one_word_twice;
  // The expected read: blob 1 equal to blob 0 in bytes and digest.
  aliased.blobs[1] = aliased.blobs[0];
  Bytes small = written(one_word_twice);
  // Moves blob 1's data pointer onto blob 0's data, so that word is reached twice.
  alias_blob_data(small, 1, 0);
  const auto read_small = Application::read(small);
  ASSERT_TRUE(read_small) << read_small.error();
  EXPECT_EQ(*read_small, aliased);

  // The same with the noise, 8 words shorter for the second record and its
  // digest in segment 0, so that the message is again 8,388,608 words.
  one_word_twice.blobs.push_back(blob_of(Bytes(noise.begin(), noise.end() - 64)));
  Bytes package = written(one_word_twice);
  ASSERT_EQ(segment_table_of(package), le32({1, 65, 8'388'543, 0}));
  alias_blob_data(package, 1, 0);
  // Reaching blob 0's word a second time costs 8,388,609 words, one over the budget.
  EXPECT_EQ(read_outcome(package), "Capnp");
}

// --- changed packages that still read --------------------------------------

TEST(ReaderCarried, ChangedButWellFormedPackagesReadAsChanged) {
  // Each edit changes the written package and the expected application alike, and the read must
  // equal the edited application. Edits without the last flag keep the stored build digest and
  // still read, so those fields lie outside it. Edits flagged true touch fields the digest covers
  // and, by their names, have the digest stored anew.
  const std::vector<Edit> edits = {
      {"command address", [](Crafted& p) { p.root().getTiles()[0].setCommandAddress(0xffffffff); },
       [](Application& a) { a.tiles[0].command_address = 0xffffffff; }},
      {"diagnostic address", [](Crafted& p) { p.root().getTiles()[0].setDiagnosticAddress(0); },
       [](Application& a) { a.tiles[0].diagnostic_address = 0; }},
      {"entry point command", [](Crafted& p) { p.root().getEntryPoints()[0].setCommand(9); },
       [](Application& a) { a.entry_points[0].command = 9; }},
      {"binding name", [](Crafted& p) { p.root().getInputs()[0].setName("renamed"); },
       [](Application& a) { a.inputs[0].name = "renamed"; }},
      {"binding shape", [](Crafted& p) { p.root().getInputs()[0].getShape().set(1, 7); },
       [](Application& a) { a.inputs[0].shape[1] = 7; }},
      {"binding slice", [](Crafted& p) { p.root().getInputs()[0].getSlices()[0].setSize(max64); },
       [](Application& a) { a.inputs[0].slices[0].size = max64; }},
      {"host startup mark", [](Crafted& p) { p.root().getHostExchange().setStartupMark(2); },
       [](Application& a) { a.host_exchange.startup_mark = 2; }},
      {"host page size", [](Crafted& p) { p.root().getHostExchange().getPages()[0].setSize(1); },
       [](Application& a) { a.host_exchange.pages[0].size = 1; }},
      {"host call command", [](Crafted& p) { p.root().getHostExchange().getCalls()[0].setCommand(4); },
       [](Application& a) { a.host_exchange.calls[0].command = 4; }},
      {"host slice offset",
       [](Crafted& p) { p.root().getHostExchange().getCalls()[0].getOutputs()[0].setPageOffset(max64); },
       [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset = max64; }},
      {"null host exchange", [](Crafted& p) { p.root().disownHostExchange(); },
       [](Application& a) { a.host_exchange = HostExchange{}; }},
      {"flags, digest stored anew", [](Crafted& p) { p.root().getTiles()[0].getSegments()[0].setFlags(0); },
       [](Application& a) { a.tiles[0].segments[0].flags = 0; }, true},
      {"null compiler version, digest over the empty text", [](Crafted& p) { p.root().disownCompilerVersion(); },
       [](Application& a) { a.compiler_version = ""; }, true},
      {"segment with two data words, digest stored anew",
       [](Crafted& p) {
         // Rebuilds the segment list as one record of two data words and no pointers, holding the
         // four 32-bit fields named below. Flags is not among them and reads as 0, as the expected
         // edit says.
         auto segments = pointer_field(p.root().getTiles()[0], 0).initAsListOfAnyStruct(2, 0, 1);
         auto words = segments[0].getDataSection();
         const Bytes fields = le32({0x4c000, 8, 0, 4});  // address, memory size, blob index, file size
         std::copy(fields.begin(), fields.end(), words.begin());
       },
       [](Application& a) { a.tiles[0].segments[0].flags = 0; }, true},
  };
  expect_reads_as_edited(with_carried_records(), edits);
}

TEST(ReaderCarried, MessageBuiltFromScratchReads) {
  // Only what the reader needs: a header, one blob, one tile and the digest;
  // every other list is absent.
  Application expected = tests::sample();
  // The crafted message never sets a compiler version, and a missing text reads as empty.
  expected.compiler_version = "";
  // An empty message, to which only the parts below are added.
  Crafted crafted;
  // The header fields, then the digest computed over expected, so the stored digest fits what the
  // read will find.
  crafted.with_header().with_build_digest_of(expected);
  auto blob = crafted.root().initBlobs(1)[0];
  blob.setSha256(as_data(sha256(Bytes{1, 2, 3, 4})));
  blob.setData(as_data(Bytes{1, 2, 3, 4}));
  // Tile and segment fields must equal the sample's, since the read is compared with it.
  auto tile = crafted.root().initTiles(1)[0];
  tile.setEntryPoint(0x4c000);
  tile.setCommandAddress(0x4c100);
  tile.setDiagnosticAddress(0x4c200);
  auto segment = tile.initSegments(1)[0];
  segment.setAddress(0x4c000);
  segment.setMemorySize(8);
  segment.setFileSize(4);
  segment.setFlags(5);
  const auto read = Application::read(crafted.bytes());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, expected);
}

}  // namespace
}  // namespace quarn::package
