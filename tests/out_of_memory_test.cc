// Exhausted memory inside the operations that return std::expected: each one
// runs in a forked child whose address space is capped just above what the
// child already holds, so that the call starts but cannot finish. It must
// return the allocation error and leave the caller's bytes as they were; an
// exception that escapes ends the child with an abort. Also: what a caller's
// own output stream throws reaches the caller unchanged.
#include <gtest/gtest.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/package.h"
#include "sample.h"
#include "support/package_fixture.h"
#include "support/records.h"

namespace quarn::package {
namespace {

using package_fixture::CountingStream;
using package_fixture::incompressible;
using package_fixture::outcome;

constexpr std::size_t mib = std::size_t{1} << 20;
const std::string allocation_failure = "Io: Allocation error : not enough memory";

// The sample whose one blob holds `size` bytes that zstd cannot shrink.
Application with_incompressible_blob(std::size_t size) {
  Application app = tests::sample();
  app.blobs[0] = test_records::blob_of(incompressible(size));
  return app;
}

// What a call left behind: its outcome, and whether the caller's bytes are
// as they were before it.
struct Result {
  std::string outcome;
  bool caller_bytes_unchanged = true;
};

// One operation run out of memory. `prepare` builds the inputs (before the
// limit) and returns the call; `margin` is the address space the call may
// take beyond what the child holds by then.
struct Case {
  std::string name;
  std::size_t margin;
  std::function<std::function<Result()>()> prepare;
};

// The process's address-space size, from /proc/self/status (VmSize, in kB).
std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs in the child: 0 when the call returned the allocation error and left
// the caller's bytes alone. An exception that escapes the call ends it with
// std::terminate, an abort.
int run_out_of_memory(const Case& c) noexcept {
  const std::function<Result()> call = c.prepare();
  const std::size_t held = address_space_bytes();
  if (held == 0) return 10;
  const rlimit limit{.rlim_cur = held + c.margin, .rlim_max = RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  const Result result = call();
  if (result.outcome != allocation_failure) {
    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), result.outcome.c_str());
    return 1;
  }
  return result.caller_bytes_unchanged ? 0 : 2;
}

// How the child ended: "exit N" or "signal NAME".
std::string in_child(const Case& c) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = fork();
  if (child == 0) _exit(run_out_of_memory(c));
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "lost";
  if (WIFSIGNALED(status)) return std::string("signal ") + sigabbrev_np(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(OutOfMemory, OperationsReturnTheAllocationError) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory: an address-space limit stops it";
#endif
  // A package of about 24 MiB, nearly all of it one raw blob.
  const auto read_raw_blob = [] {
    auto package = std::make_shared<Bytes>(package_fixture::written(with_incompressible_blob(24 * mib)));
    return std::function<Result()>([package] { return Result{outcome(Application::read(*package))}; });
  };
  const std::vector<Case> cases = {
      {"read: no room for the message buffer", 1 * mib, read_raw_blob},
      {"read: room for the message buffer, not for the raw blob's copy", 32 * mib, read_raw_blob},
      {"write into bytes: no room for the compression buffer", 1 * mib,
       [] {
         auto app = std::make_shared<Application>(with_incompressible_blob(16 * mib));
         auto output = std::make_shared<Bytes>(Bytes{1, 2, 3});
         return [app, output] {
           auto result = app->write(*output);
           return Result{outcome(result), *output == Bytes{1, 2, 3}};
         };
       }},
      // The message (about 10 MiB at its peak) is built; appending it to 32
      // MiB of earlier contents needs 64 MiB more.
      {"write into bytes: the message built, no room to append it", 32 * mib,
       [] {
         auto app = std::make_shared<Application>(with_incompressible_blob(4 * mib));
         auto output = std::make_shared<Bytes>(test_records::counting_bytes(32 * mib));
         output->shrink_to_fit();
         auto before = std::make_shared<Bytes>(*output);
         return [app, output, before] {
           auto result = app->write(*output);
           return Result{outcome(result), *output == *before};
         };
       }},
      // The 16 MiB compression buffer is had, the 16 MiB message segment for
      // the blob's data is not.
      {"write into a stream: the blob compressed, no room for its message segment", 24 * mib,
       [] {
         auto app = std::make_shared<Application>(with_incompressible_blob(16 * mib));
         auto stream = std::make_shared<CountingStream>();
         return [app, stream] {
           auto result = app->write(*stream);
           return Result{outcome(result), stream->received == 0};
         };
       }},
      {"tile_image of the whole window", 64 * 1024,
       [] {
         auto app = std::make_shared<Application>(tests::sample());
         app->tiles[0].segments[0].memory_size = tile_memory_size;
         return [app] {
           return Result{outcome(app->tile_image(0))};
         };
       }},
      {"validate of 2^18 tiles", 512 * 1024,
       [] {
         auto app = std::make_shared<Application>(tests::sample());
         app->tiles.resize(std::size_t{1} << 18);
         for (std::uint32_t i = 0; i < app->tiles.size(); ++i) app->tiles[i].physical_tile = i;
         return [app] {
           return Result{outcome(app->validate())};
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_child(c), "exit 0");
  }
}

// A sink that throws what it is given to throw, not a kj::Exception.
template <typename Exception>
class ThrowingStream final : public kj::OutputStream {
 public:
  explicit ThrowingStream(Exception exception) : exception_(std::move(exception)) {}
  void write(const void*, size_t) override { throw exception_; }

 private:
  Exception exception_;
};

TEST(OutOfMemory, WhatTheCallersStreamThrowsReachesTheCaller) {
  const Application app = tests::sample();

  ThrowingStream<std::runtime_error> refusing(std::runtime_error("the caller's own failure"));
  try {
    (void)app.write(refusing);
    ADD_FAILURE() << "the stream's exception did not arrive";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the caller's own failure");
  }

  ThrowingStream<std::bad_alloc> exhausted{std::bad_alloc()};
  EXPECT_THROW((void)app.write(exhausted), std::bad_alloc);
}

}  // namespace
}  // namespace quarn::package
