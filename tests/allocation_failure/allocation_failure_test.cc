// Exhausted memory at every allocation point: each operation that returns
// std::expected is run once for every allocation it makes, with that
// allocation and every later one failing. Each run must return a value (its
// result, the allocation error, or for a stream that throws, that stream's
// Capnp error) and leave the caller's bytes as they were; an exception that
// escapes is a failure. Also measured through the same allocator: what the
// reader holds at its peak against its decoded-size budget, and that zstd is
// never handed a null destination.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compression.h"
#include "failing_allocator.h"
#include "quarn/package.h"
#include "reader.h"
#include "sample.h"
#include "support/package_fixture.h"
#include "support/records.h"

// zstd's one-shot decoder, seen on its way from the library to libzstd: a
// null destination is counted. The library is linked into this executable,
// so its calls arrive here first.
namespace {
using DecompressFunction = std::size_t (*)(ZSTD_DCtx*, void*, std::size_t, const void*, std::size_t);
const auto zstd_decompress = reinterpret_cast<DecompressFunction>(dlsym(RTLD_NEXT, "ZSTD_decompressDCtx"));
int null_destinations = 0;
}  // namespace

extern "C" std::size_t ZSTD_decompressDCtx(ZSTD_DCtx* context, void* destination, std::size_t capacity,
                                           const void* source, std::size_t size) {
  if (destination == nullptr) ++null_destinations;
  return zstd_decompress(context, destination, capacity, source, size);
}

namespace quarn::package {
namespace {

namespace allocator = failing_allocator;
using package_fixture::CountingStream;
using package_fixture::outcome;

const std::string allocation_failure = "Io: Allocation error : not enough memory";

// One run of an operation: `run` makes the call while allocations fail and
// keeps its result; `judge` then tells, with the allocator working again,
// what the call gave and whether it left the caller's bytes as they were.
struct Trial {
  std::function<void()> run;
  std::function<std::string()> judge;
};

// An operation, its inputs made afresh for each run by `prepare`; `whole` is
// its outcome when no allocation fails, and `also` the outcomes besides that
// one and the allocation error that a run with a failing allocation may have.
struct Operation {
  std::string name;
  std::function<Trial()> prepare;
  std::string whole = "ok";
  std::vector<std::string> also = {};
};

template <typename T>
std::string outcome_of(const std::optional<std::expected<T, PackageError>>& result) {
  return result ? outcome(*result) : "no result";
}

// Runs `operation` with the n-th allocation failing, for n = 1, 2, and on
// until a run makes fewer than n allocations; returns how many outcomes of
// each kind the allocation points gave.
std::map<std::string, int> at_every_allocation_point(const Operation& operation) {
  std::map<std::string, int> outcomes;
  for (std::uint64_t failing = 1;; ++failing) {
    Trial trial = operation.prepare();
    const char* escaped = nullptr;
    allocator::arm(failing);
    try {
      trial.run();
    } catch (const std::bad_alloc&) {
      escaped = "std::bad_alloc escaped";
    } catch (...) {
      escaped = "an exception escaped";
    }
    const std::uint64_t allocations = allocator::disarm();
    const std::string result = escaped != nullptr ? escaped : trial.judge();
    if (allocations < failing) {
      EXPECT_EQ(result, operation.whole) << "with no allocation failing";
      return outcomes;
    }
    ++outcomes[result];
    const bool allowed = result == allocation_failure || result == operation.whole ||
                         std::find(operation.also.begin(), operation.also.end(), result) != operation.also.end();
    EXPECT_TRUE(allowed) << "allocation " << failing << " of " << allocations << " failing: " << result;
  }
}

// The sample with a blob that zstd shrinks and one that it cannot, large
// enough that the writer's message segment for it and the reader's message
// buffer are mapped from the kernel rather than taken from the heap.
Application two_blob_application() {
  Application app = tests::sample();
  app.add_blob(test_records::counting_bytes(256 * 1024));
  app.add_blob(package_fixture::incompressible(33 << 20));
  return app;
}

// A stream that refuses its first bytes with a kj::Exception made before the
// call, moved out when thrown so that throwing it allocates nothing.
class RefusingStream final : public kj::OutputStream {
 public:
  explicit RefusingStream(kj::Exception exception) : exception_(kj::mv(exception)) {}
  void write(const void*, size_t) override { throw kj::mv(exception_); }

 private:
  kj::Exception exception_;
};

// A write into bytes that already hold three bytes, with `spare` bytes of
// capacity beyond them: on success they are followed by the package, on
// failure they are as they were, capacity included.
Operation write_into_bytes(std::string name, std::shared_ptr<const Application> app, std::size_t spare) {
  auto package = std::make_shared<const Bytes>(package_fixture::written(*app));
  return {std::move(name), [app, package, spare] {
            auto output = std::make_shared<Bytes>();
            output->reserve(3 + spare);
            output->assign({1, 2, 3});
            const std::size_t capacity = output->capacity();
            auto result = std::make_shared<std::optional<std::expected<void, PackageError>>>();
            return Trial{[app, output, result] { *result = app->write(*output); },
                         [package, output, capacity, result] {
                           const std::string text = outcome_of(*result);
                           const Bytes before = {1, 2, 3};
                           if (text != "ok") {
                             const bool kept = *output == before && output->capacity() == capacity;
                             return kept ? text : text + ", and the caller's bytes changed";
                           }
                           const bool appended = output->size() == 3 + package->size() &&
                                                 std::equal(before.begin(), before.end(), output->begin()) &&
                                                 std::equal(package->begin(), package->end(), output->begin() + 3);
                           return appended ? text : std::string("ok, but not the package");
                         }};
          }};
}

TEST(AllocationFailure, EveryOperationReturnsAValueAtEveryAllocationPoint) {
  const auto app = std::make_shared<const Application>(two_blob_application());
  const auto package = std::make_shared<const Bytes>(package_fixture::written(*app));

  // Content of unknown size (three RLE blocks of 128 KiB, no content size in
  // the frame header) under a recorded size of 1 MiB: the reader grows its
  // room from one block to 512 KiB and copies the content out of it.
  const Bytes unsized = package_fixture::rle_frame(std::nullopt, 3, 128 * 1024);
  const Bytes unsized_content(3 * 128 * 1024, 0x5a);
  const auto unsized_package =
      std::make_shared<const Bytes>(package_fixture::with_zstd_blob(unsized, 1 << 20, unsized_content));
  auto unsized_app = std::make_shared<Application>(test_records::sample_application());
  unsized_app->blobs.push_back(test_records::blob_of(unsized_content));

  const auto read = [](std::shared_ptr<const Bytes> bytes, std::shared_ptr<const Application> expected) {
    return [bytes, expected] {
      auto result = std::make_shared<std::optional<std::expected<Application, PackageError>>>();
      return Trial{[bytes, result] { *result = Application::read(*bytes); },
                   [expected, result] {
                     const std::string text = outcome_of(*result);
                     return text != "ok" || **result == *expected ? text : "ok, but not the application";
                   }};
    };
  };

  const std::vector<Operation> operations = {
      write_into_bytes("write into bytes with no spare capacity", app, 0),
      write_into_bytes("write into bytes with room for the package", app, package->size()),
      {"write into a stream",
       [app, package] {
         auto stream = std::make_shared<CountingStream>();
         auto result = std::make_shared<std::optional<std::expected<void, PackageError>>>();
         return Trial{[app, stream, result] { *result = app->write(*stream); },
                      [package, stream, result] {
                        const std::string text = outcome_of(*result);
                        const std::size_t expected = text == "ok" ? package->size() : 0;
                        return stream->received == expected ? text : text + ", and the stream got bytes";
                      }};
       }},
      // The stream's failure is Capnp; a description that cannot be copied
      // is cut short to what fits without allocating.
      {"write into a stream that throws a kj::Exception of 1 MiB",
       [app] {
         const std::string description(1 << 20, 'x');
         auto stream = std::make_shared<RefusingStream>(
             kj::Exception(kj::Exception::Type::DISCONNECTED, "a/stream/of/the/caller.c++", 7,
                           kj::heapString(description.data(), description.size())));
         auto result = std::make_shared<std::optional<std::expected<void, PackageError>>>();
         return Trial{[app, stream, result] { *result = app->write(*stream); },
                      [description, result]() -> std::string {
                        const auto& got = *result;
                        if (!got || *got || got->error().kind() != PackageError::Kind::Capnp) return outcome_of(got);
                        const CapnpError& error = got->error().capnp();
                        const std::string_view file = "a/stream/of/the/caller.c++";
                        if (error.type != CapnpError::Type::Disconnected || error.line != 7) return "Capnp, changed";
                        if (error.description == description && error.file == file) return "Capnp, whole";
                        const bool cut = description.starts_with(error.description) && file.starts_with(error.file);
                        return cut ? "Capnp, cut short" : "Capnp, changed";
                      }};
       },
       "Capnp, whole", {"Capnp, cut short"}},
      {"read", read(package, app)},
      {"read content of unknown size", read(unsized_package, unsized_app)},
      {"validate",
       [app] {
         auto result = std::make_shared<std::optional<std::expected<void, PackageError>>>();
         return Trial{[app, result] { *result = app->validate(); }, [result] { return outcome_of(*result); }};
       }},
      {"tile_image",
       [app] {
         auto result = std::make_shared<std::optional<std::expected<Bytes, PackageError>>>();
         return Trial{[app, result] { *result = app->tile_image(0); },
                      [result] {
                        const std::string text = outcome_of(*result);
                        const Bytes image = {1, 2, 3, 4, 0, 0, 0, 0};
                        return text != "ok" || **result == image ? text : "ok, but not the image";
                      }};
       }},
  };

  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    const std::map<std::string, int> outcomes = at_every_allocation_point(operation);
    int points = 0;
    std::string summary;
    for (const auto& [result, count] : outcomes) {
      points += count;
      summary += "; " + std::to_string(count) + " " + result;
    }
    std::printf("%s: %d allocation points%s\n", operation.name.c_str(), points, summary.c_str());
    EXPECT_GT(points, 0);
  }
}

// Content of unknown size whose recorded size is far above it: the room
// grows past the content, and the content is copied out of it. Whatever the
// budget, what the reader holds at once for decoded content stays within it
// (beside the message, the decompression context and the records), and a package that
// needs more fails with the budget's message. At 1/1024 of the scale of a
// 4 GiB budget: 2 MiB + 1 byte of content recorded as 4 MiB - 3 KiB.
TEST(AllocationFailure, DecodedSizeBudgetHoldsAtThePeak) {
  constexpr std::uint64_t mib = 1 << 20;
  const Bytes content(2 * mib + 1, 0x5a);
  const Bytes package =
      package_fixture::with_zstd_blob(package_fixture::frame_far_below_its_bound(16), 4 * mib - 3 * 1024, content);

  struct Case {
    std::uint64_t budget;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The room of 4 MiB - 3 KiB and the copy of the content together
      // exceed it.
      {4 * mib, "Invalid: package content exceeds the decoded size limit of 4194304 bytes"},
      {6 * mib + 1, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    allocator::start_measuring();
    const std::string result = outcome(detail::read_package(package, c.budget));
    const std::size_t peak = allocator::peak_bytes();
    EXPECT_EQ(result, c.expected);
    EXPECT_LE(peak, c.budget + package.size() + 256 * 1024) << "peak of " << peak << " bytes";
  }
}

// No room at all (content of unknown size recorded as 0 bytes) is still a
// valid destination for zstd: a null pointer with an offset of zero is
// undefined behaviour in its pointer arithmetic.
TEST(AllocationFailure, ZstdIsNeverHandedANullDestination) {
  const Bytes empty_block_frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x15, 0x00, 0x00, 0x00, 0x00};
  null_destinations = 0;
  const auto decoded =
      detail::decompress(empty_block_frame, 0, [](std::uint64_t) -> std::expected<void, PackageError> { return {}; });
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->empty());
  EXPECT_EQ(null_destinations, 0);
}

}  // namespace
}  // namespace quarn::package
