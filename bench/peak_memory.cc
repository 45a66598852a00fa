// Peak memory of one write and one read of the largest benchmark package
// (63 MiB of blob bytes, 1,024 tiles), for each content kind, against what
// the package's layout accounts for:
//   write: the application, the message (its words in use) and one
//          compression buffer (ZSTD_compressBound of the largest blob);
//   read:  the message buffer (the package's words) and the decoded blobs.
// Each measurement runs in a child process forked for it, whose peak resident
// set (getrusage) starts at its resident set at the fork; what the call adds
// on top of the resident set before it is compared with the accounting. The
// write goes to a stream that only counts the bytes, so the caller's sink
// takes no memory; the read's source is the package, resident beforehand.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <kj/io.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "fixtures.h"

namespace quarn::package::bench {

namespace {

constexpr double mib = 1 << 20;
constexpr double tolerance = 0.10;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// The heap the application's lists and blobs take.
std::size_t application_bytes(const Application& app) {
  std::size_t total = app.blobs.capacity() * sizeof(Blob) + app.tiles.capacity() * sizeof(TileImage);
  for (const Blob& blob : app.blobs) total += blob.bytes.capacity();
  for (const TileImage& tile : app.tiles) total += tile.segments.capacity() * sizeof(Segment);
  return total;
}

class CountingStream final : public kj::OutputStream {
 public:
  void write(const void*, size_t size) override { bytes += size; }
  std::size_t bytes = 0;
};

// One line: the peak against the accounting, then the part that the call
// itself added against the part of the accounting that the call allocates
// (for a write, all but the application).
void report(const char* operation, Content content, std::size_t measured, std::size_t accounted,
            std::size_t call_measured, std::size_t call_accounted) {
  const double ratio = static_cast<double>(measured) / static_cast<double>(accounted);
  std::printf("%-6s %-7s %9.1f %10.1f %7.3f  %-6s  %9.1f %10.1f\n", operation, std::string(name(content)).c_str(),
              static_cast<double>(measured) / mib, static_cast<double>(accounted) / mib, ratio,
              std::abs(ratio - 1) <= tolerance ? "met" : "MISSED", static_cast<double>(call_measured) / mib,
              static_cast<double>(call_accounted) / mib);
  std::fflush(stdout);
}

// Runs `measure` in a forked child; true when it succeeded there.
template <typename F>
bool in_child(F measure) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) _exit(measure() ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool measure_write(Content content, std::size_t blob_bytes) {
  return in_child([&] {
    const std::size_t before = resident_bytes();
    const Application app = make_package_application(content, blob_bytes);
    const std::size_t with_application = resident_bytes();
    std::size_t largest = 0;
    for (const Blob& blob : app.blobs) largest = std::max(largest, blob.bytes.size());
    CountingStream sink;
    if (!app.write(sink)) return false;
    const std::size_t peak = peak_resident_bytes();
    const std::size_t call_accounted = sink.bytes + ZSTD_compressBound(largest);
    report("write", content, peak - before, application_bytes(app) + call_accounted, peak - with_application,
           call_accounted);
    return true;
  });
}

bool measure_read(Content content, std::size_t blob_bytes) {
  Bytes package;
  {
    const Application app = make_package_application(content, blob_bytes);
    if (!app.write(package)) return false;
  }
  malloc_trim(0);
  return in_child([&] {
    const std::size_t before = resident_bytes();
    auto app = Application::read(package);
    if (!app) return false;
    const std::size_t peak = peak_resident_bytes();
    const std::size_t accounted = package.size() + bench::blob_bytes(*app);
    report("read", content, peak - before, accounted, peak - before, accounted);
    return true;
  });
}

}  // namespace

}  // namespace quarn::package::bench

int main() {
  using namespace quarn::package::bench;
  const PackageSize largest = package_sizes.back();
  std::printf("Peak memory of one call on %s of blob bytes, 1,024 tiles, in MiB (target: within %.0f%%)\n"
              "  accounted: write = application + message + one compression buffer,\n"
              "             read = message buffer + decoded blobs\n"
              "  own: what the call itself added, beside what it allocates by the accounting\n",
              std::string(largest.name).c_str(), tolerance * 100);
  std::printf("%-6s %-7s %9s %10s %7s  %-6s  %9s %10s\n", "call", "content", "peak", "accounted", "ratio", "", "own",
              "accounted");
  bool ok = true;
  for (Content content : contents) {
    ok = measure_write(content, largest.blob_bytes) && ok;
    ok = measure_read(content, largest.blob_bytes) && ok;
  }
  return ok ? 0 : 1;
}
