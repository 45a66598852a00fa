// Hostile packages and applications: what a package can make the reader
// reserve (recorded and declared sizes far beyond what the stored bytes
// decode to, records sharing stored bytes, announced message sizes), lists
// of zero-size elements within the traversal budget, operations on
// applications that break every rule, and the inputs that the fuzz targets
// found (tests/regression/).
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zstd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "application.capnp.h"
#include "compression.h"
#include "sha256.h"
#include "quarn/package.h"
#include "support/package_fixture.h"
#include "support/records.h"

namespace quarn::package {
namespace {

namespace schema = ::quarn::package::schema;
using test_records::sample_application;

constexpr std::uint64_t u64_max = ~std::uint64_t{0};

using package_fixture::le32;
using package_fixture::pointer_field;
using package_fixture::rle_frame;
using package_fixture::with_zstd_blob;
using package_fixture::written;

// `package` copied through the Cap'n Proto runtime with `edit` applied.
Bytes edited(const Bytes& package, const std::function<void(schema::Application::Builder)>& edit) {
  package_fixture::Crafted crafted(package);
  edit(crafted.root());
  return crafted.bytes();
}

// A frame with no content size and a 128 KiB window, of `blocks` compressed
// blocks that each decode to the one byte 0x33 (raw literals, no sequences):
// every block header allows 128 KiB, the frame yields `blocks` bytes.
Bytes one_byte_blocks_frame(std::uint32_t blocks) {
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const std::uint8_t header = i + 1 == blocks ? 0x1d : 0x1c;  // compressed, 3 bytes, last or not
    frame.insert(frame.end(), {header, 0x00, 0x00, 0x08, 0x33, 0x00});
  }
  return frame;
}

// A package of `records` blob records (codec Zstd, recorded size
// `uncompressed_size`, the digest of `content`) whose `data` pointers all
// point at one copy of `stored`, and the sample's tile on the first.
Bytes records_sharing_stored_bytes(const Bytes& stored, std::uint64_t uncompressed_size, const Bytes& content,
                                   unsigned records) {
  Application app = sample_application();
  app.blobs.assign(records, test_records::blob_of(content));
  package_fixture::Crafted crafted(written(app));
  for (auto blob : crafted.root().getBlobs()) {
    blob.setCodec(schema::BlobCodec::ZSTD);
    blob.setUncompressedSize(uncompressed_size);
    blob.disownData();
  }
  // One segment holds the whole message, so that a plain list pointer from
  // every record reaches the one copy of the stored bytes.
  capnp::MallocMessageBuilder message(static_cast<unsigned>(stored.size() / 8 + 4096));
  message.setRoot(crafted.root().asReader());
  auto blobs = message.getRoot<schema::Application>().getBlobs();
  blobs[0].setData(package_fixture::as_data(stored));
  if (message.getSegmentsForOutput().size() != 1) throw std::logic_error("the message took more than one segment");
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(words.begin());
  Bytes package(begin, begin + words.size() * sizeof(capnp::word));
  for (unsigned i = 1; i < records; ++i) package_fixture::alias_blob_data(package, i, 0);
  return package;
}

// Peak resident memory, in KiB, of a child process that runs `body`.
long child_peak_rss_kib(const std::function<void()>& body) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  EXPECT_EQ(wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed, status " << status;
  return usage.ru_maxrss;
}

std::string outcome(const std::expected<Application, PackageError>& result) {
  if (result) return "ok";
  const PackageError& error = result.error();
  switch (error.kind()) {
    case PackageError::Kind::Capnp: return "Capnp: " + error.capnp().description;
    case PackageError::Kind::Io: return "Io: " + error.io().message;
    case PackageError::Kind::Invalid: return "Invalid: " + error.message();
    default: return test_records::text(error);
  }
}

// What a package may make the reader reserve: never what its recorded or
// declared sizes claim, only what its stored bytes decode to, however many
// records share them, and no message buffer before the announced bytes are
// there. Content that fits its recorded size still decodes exactly, into a
// blob whose capacity is close to its size.
TEST(Hostile, ReservationsFollowTheStoredBytes) {
  const Bytes zeros(4096, 0);
  const Bytes honest_frame = [&] {  // the frame that the writer stores for those zeros
    Application app = sample_application();
    app.add_blob(zeros);
    package_fixture::Official package(written(app));
    const auto data = package.root().getBlobs()[1].getData();
    return Bytes(data.begin(), data.end());
  }();
  const Bytes three_gib_declared = rle_frame(std::uint64_t{3} << 30, 1, 16);
  const Bytes no_size_many_blocks = rle_frame(std::nullopt, 1000, 128 * 1024);  // 125 MiB of content
  const Bytes cut_skippable = le32({0x184D2A50, 0xffffffff});
  const Bytes one_more = rle_frame(std::nullopt, 1, 4097);
  // A frame of 16 bytes with no content size, a skippable frame of 3 bytes, the writer's frame.
  const Bytes frames =
      package_fixture::concat({rle_frame(std::nullopt, 2, 8), le32({0x184D2A5F, 3}), Bytes{1, 2, 3}, honest_frame});
  const Bytes frames_content = package_fixture::concat({Bytes(16, 0x5a), zeros});
  const Bytes one_byte_blocks = one_byte_blocks_frame(8192);
  const Bytes their_content(8192, 0x33);
  // No content size, and more content than the first room that content of
  // unknown size is given; the last frame's block allows 128 KiB more.
  const Bytes past_first_room =
      package_fixture::concat({rle_frame(std::nullopt, 3, 128 * 1024), one_byte_blocks_frame(1)});
  Bytes past_first_room_content(3 * 128 * 1024, 0x5a);
  past_first_room_content.push_back(0x33);
  const Bytes noise = package_fixture::incompressible(300 * 1024);
  const Bytes sized_then_unsized = package_fixture::concat({package_fixture::zstd_frame(noise), one_byte_blocks});
  const Bytes sized_then_unsized_content = package_fixture::concat({noise, their_content});

  struct Case {
    const char* name;
    Bytes package;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"recorded size 2^64-1, honest frame", with_zstd_blob(honest_frame, u64_max, zeros), "ok"},
      {"recorded size 2^64-1, two frames and a skippable frame", with_zstd_blob(frames, u64_max, frames_content),
       "ok"},
      {"recorded size 2^64-1, frame declaring 3 GiB of a 16-byte content",
       with_zstd_blob(three_gib_declared, u64_max, zeros), "Io: Data corruption detected"},
      {"recorded 1 MiB, 125 MiB of RLE blocks", with_zstd_blob(no_size_many_blocks, 1 << 20, zeros),
       "Io: Destination buffer is too small"},
      {"recorded 2^64-1, a skippable frame cut short", with_zstd_blob(cut_skippable, u64_max, zeros),
       "Io: Unsupported frame parameter"},
      {"content one byte longer than recorded", with_zstd_blob(one_more, 4096, zeros),
       "Io: Destination buffer is too small"},
      {"2 records sharing 8,192 one-byte blocks, recorded 1 GiB",
       records_sharing_stored_bytes(one_byte_blocks, std::uint64_t{1} << 30, their_content, 2), "ok"},
      {"6 records sharing 8,192 one-byte blocks, recorded 1 GiB",
       records_sharing_stored_bytes(one_byte_blocks, std::uint64_t{1} << 30, their_content, 6), "ok"},
      {"no content size, content of exactly the recorded size",
       with_zstd_blob(past_first_room, past_first_room_content.size(), past_first_room_content), "ok"},
      {"no content size, content one byte over the recorded size",
       with_zstd_blob(past_first_room, past_first_room_content.size() - 1, past_first_room_content),
       "Io: Destination buffer is too small"},
      {"a frame declaring 300 KiB, then 8,192 one-byte blocks without content size",
       with_zstd_blob(sized_then_unsized, u64_max, sized_then_unsized_content), "ok"},
      {"segment table announcing 8,388,608 words, 16 bytes present",
       Bytes{0, 0, 0, 0, 0, 0, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       "Capnp: message ends prematurely in a segment"},
  };

  const long baseline = child_peak_rss_kib([] {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {  // released before the child is forked, whose peak counts what it inherits
      const auto read = Application::read(c.package);
      EXPECT_EQ(outcome(read), c.expected);
      if (read) {
        for (const Blob& blob : read->blobs) {
          EXPECT_TRUE(detail::capacity_close_to_size(blob.bytes.capacity(), blob.bytes.size()))
              << "capacity " << blob.bytes.capacity() << " for " << blob.bytes.size() << " bytes";
        }
      }
    }
    const long peak = child_peak_rss_kib([&] { (void)Application::read(c.package); });
    EXPECT_LT(peak - baseline, 32 * 1024) << "peak RSS " << peak << " KiB, baseline " << baseline << " KiB";
  }
}

// libzstd's one-shot decoder is not a pure function of the frame: this
// crafted frame without a content size has a block that decodes past the
// 128 KiB block maximum, which it accepts in a tight room and refuses in a
// larger one. Content of unknown size decodes as the call in the first room
// that holds it does (rooms double from 128 KiB), here in 256 KiB, where one
// call with the room of the frame's bound fails.
TEST(Hostile, UnsizedContentDecodesAsInTheFirstRoomThatHoldsIt) {
  const Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0xe2, 0xce, 0x0f, 0x52, 0x64, 0x00, 0x00, 0x05, 0x7d,
                       0x4c, 0x01, 0x54, 0x1d, 0x00, 0x34, 0xd0, 0x37, 0xef, 0x07, 0x15, 0x00, 0x00, 0x00, 0x00};
  const detail::DecodedBound bound = detail::decompressed_bound(frame);
  EXPECT_EQ(bound.bytes, 391'644u);
  EXPECT_FALSE(bound.declared);

  const auto any_room = [](std::uint64_t) -> std::expected<void, PackageError> { return {}; };
  const auto decoded = detail::decompress(frame, u64_max, any_room);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->size(), 261'500u);

  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  Bytes room(bound.bytes);
  const std::size_t one_call = ZSTD_decompressDCtx(context.get(), room.data(), room.size(), frame.data(), frame.size());
  EXPECT_STREQ(ZSTD_getErrorName(one_call), "Destination buffer is too small");
}

// The decoded-size budget at full scale, for measuring by hand (it takes
// half a minute and 4 GiB; run with --gtest_also_run_disabled_tests): about
// 148 KB whose one frame without a content size decodes to 2 GiB + 1 byte under a
// recorded size of 4 GiB - 3 MiB and a block-header bound of 4 GiB + 1 byte.
// The room grows to 2 GiB, too small, then to the recorded size; the copy
// of the content out of it would hold 6 GiB at once, beyond the budget.
TEST(Hostile, DISABLED_ContentFarBelowItsRecordedSizeAtFullScale) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  detail::Sha256 hash;
  const Bytes chunk(1 << 20, 0x5a);
  for (std::uint64_t i = 0; i < 2 * gib / chunk.size(); ++i) hash.update(chunk);
  hash.update(std::span(chunk).first(1));
  const Bytes package =
      with_zstd_blob(package_fixture::frame_far_below_its_bound(16384), 4 * gib - 3 * (1 << 20), hash.finish());
  std::printf("package of %zu bytes\n", package.size());

  const long baseline = child_peak_rss_kib([] {});
  const long peak = child_peak_rss_kib([&] {
    const auto start = std::chrono::steady_clock::now();
    const std::string result = outcome(Application::read(package));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s after %.1f s\n", result.c_str(), seconds);
    std::fflush(stdout);
    _exit(result == "Invalid: package content exceeds the decoded size limit of 4294967296 bytes" ? 0 : 1);
  });
  std::printf("peak RSS grew by %ld KiB\n", peak - baseline);
  EXPECT_LE(static_cast<std::uint64_t>(peak - baseline) * 1024, 4 * gib + (64 << 20));
}

// A few hundred bytes may hold lists of many zero-size elements (no data
// words, no pointers): each is charged one word of the traversal budget and
// reads as an empty record. Past the budget the read fails with Capnp
// before anything is reserved.
TEST(Hostile, ZeroSizeElements) {
  constexpr std::uint32_t many = 100'000;
  const Bytes sample = written(sample_application());
  const auto zero_size_list = [](capnp::AnyPointer::Builder field, std::uint32_t count) {
    field.initAsListOfAnyStruct(0, 0, count);
  };
  struct Case {
    const char* name;
    std::function<void(schema::Application::Builder)> edit;
    std::function<std::size_t(const Application&)> count;
  };
  const std::vector<Case> cases = {
      {"bindings", [&](auto root) { zero_size_list(pointer_field(capnp::toAny(root), 4), many); },
       [](const Application& app) { return app.inputs.size(); }},
      {"slices of a binding",
       [&](auto root) { zero_size_list(pointer_field(capnp::toAny(root.initWeights(1)[0]), 3), many); },
       [](const Application& app) { return app.weights.at(0).slices.size(); }},
      {"host calls",
       [&](auto root) { zero_size_list(pointer_field(capnp::toAny(root.initHostExchange()), 2), many); },
       [](const Application& app) { return app.host_exchange.calls.size(); }},
      {"inputs of a host call",
       [&](auto root) {
         auto call = root.initHostExchange().initCalls(1)[0];
         zero_size_list(pointer_field(capnp::toAny(call), 1), many);
       },
       [](const Application& app) { return app.host_exchange.calls.at(0).inputs.size(); }},
      {"host pages", [&](auto root) { zero_size_list(pointer_field(capnp::toAny(root.initHostExchange()), 0), many); },
       [](const Application& app) { return app.host_exchange.pages.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes package = edited(sample, c.edit);
    EXPECT_LT(package.size(), 1024u);
    const auto read = Application::read(package);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(c.count(*read), many);
  }

  const Bytes beyond = edited(sample, [&](auto root) { zero_size_list(pointer_field(capnp::toAny(root), 4), 8u << 20); });
  EXPECT_EQ(outcome(Application::read(beyond)), "Capnp: Exceeded message traversal limit.  See capnp::ReaderOptions.");
  const long baseline = child_peak_rss_kib([] {});
  const long peak = child_peak_rss_kib([&] { (void)Application::read(beyond); });
  EXPECT_LT(peak - baseline, 32 * 1024);
}

// One application that breaks every rule at once: no operation reads or
// writes outside a blob or the image, and each fails cleanly.
TEST(Hostile, ApplicationBreakingEveryRule) {
  Application app = sample_application();
  const std::uint32_t base = tile_memory_base;
  app.tiles = {
      {.physical_tile = 0, .segments = {{.address = base, .memory_size = 8, .blob = 7, .file_size = 4}}},
      {.physical_tile = 0, .segments = {}},
      {.physical_tile = 1,
       .segments = {{.address = 0xffffff00, .memory_size = 0x200, .blob = 0, .file_size = 4},
                    {.address = base, .memory_size = 0xffffffff, .blob = 0, .blob_offset = u64_max, .file_size = 8}}},
      {.physical_tile = 2,
       .segments = {{.address = 0, .memory_size = 8, .blob = u64_max, .blob_offset = u64_max - 1, .file_size = 8},
                    {.address = base, .memory_size = 8},
                    {.address = base + 4, .memory_size = 8}}},
      {.physical_tile = 3, .segments = {{.address = base, .memory_size = 2, .blob = 0, .file_size = 4}}},
  };
  const auto valid = app.validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().message(), "invalid segment on tile 0");
  (void)app.build_digest();
  for (std::uint32_t tile : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(tile);
    const auto image = app.tile_image(tile);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind(), PackageError::Kind::Invalid);
  }
  Bytes output{1, 2, 3};
  const auto write = app.write(output);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "invalid segment on tile 0");
  EXPECT_EQ(output, (Bytes{1, 2, 3}));
}

// The kept inputs of the fuzz targets (every input that made one crash, hang
// or exceed its memory limit, and the hostile packages above): each reads to
// an application or an error, and what it reads to is valid.
TEST(Hostile, FuzzRegressions) {
  const std::filesystem::path directory = QUARN_REGRESSION_DIR;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  EXPECT_FALSE(inputs.empty()) << "no inputs in " << directory;
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto read = Application::read(bytes);
    if (read) {
      EXPECT_TRUE(read->validate().has_value());
    }
  }
}

}  // namespace
}  // namespace quarn::package
