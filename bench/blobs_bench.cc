// add_blob and build_digest beside one-shot SHA-256.
//   add_blob of one large new blob (1, 16 and 63 MiB): the hash is the work;
//     the search over an empty list and the move are not.
//   add_blob of a small blob (64 bytes) that repeats the last of n blobs: the
//     search compares n stored digests, so the time grows linearly with n
//     (the BigO line fits it; per_blob is the time per blob searched).
//   build_digest of 1,048,576 segments on 1,024 tiles beside one-shot
//     SHA-256 of the same byte sequence, laid out in memory beforehand.
#include <openssl/evp.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "fixtures.h"
#include "ratios.h"

namespace quarn::package::bench {

namespace {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest;
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

const Bytes& large_blob(std::size_t size) {
  static Bytes bytes;
  if (bytes.size() != size) bytes = make_bytes(Content::random, size, 7);
  return bytes;
}

PairWork add_large(std::size_t size) {
  // The blob is new to an empty application each time; the copy that the
  // call consumes is made beforehand, untimed.
  const Bytes& source = large_blob(size);
  auto app = std::make_shared<Application>();
  auto bytes = std::make_shared<Bytes>();
  return PairWork{.library = [app, bytes] {
                    benchmark::DoNotOptimize(app->add_blob(std::move(*bytes)));
                    return true;
                  },
                  .baseline = [&source] {
                    benchmark::DoNotOptimize(sha256(source));
                    return true;
                  },
                  .prepare = [app, bytes, &source] {
                    *app = Application();
                    *bytes = source;
                  },
                  .bytes = static_cast<std::int64_t>(size)};
}

void add_small(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  static Application app;
  if (app.blobs.size() != count) {
    // Appended directly: through add_blob, building the list would itself take
    // quadratic time. Random contents give distinct digests.
    app = Application();
    app.blobs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      Bytes bytes = make_bytes(Content::random, 64, i + 1);
      const Digest digest = sha256(bytes);
      app.blobs.push_back({.digest = digest, .bytes = std::move(bytes)});
    }
  }
  const Bytes& last = app.blobs.back().bytes;
  for (auto _ : state) {
    if (app.add_blob(last) != count - 1) state.SkipWithError("add_blob did not find the last blob");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetComplexityN(static_cast<std::int64_t>(count));
  state.counters["per_blob"] = benchmark::Counter(static_cast<double>(count),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void add_small_sha256(benchmark::State& state) {
  const Bytes bytes = make_bytes(Content::random, 64, 1);
  for (auto _ : state) {
    Bytes copy = bytes;
    benchmark::DoNotOptimize(sha256(copy));
  }
  state.SetItemsProcessed(state.iterations());
}

const Application& million_segments() {
  static const Application app = make_million_segment_application();
  return app;
}

// The build digest's byte sequence, written out whole.
Bytes digest_sequence(const Application& app) {
  Bytes out;
  const auto put = [&](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(1, 4);
  out.insert(out.end(), app.compiler_version.begin(), app.compiler_version.end());
  for (const Blob& blob : app.blobs) out.insert(out.end(), blob.digest.begin(), blob.digest.end());
  for (const TileImage& tile : app.tiles) {
    put(tile.physical_tile, 4);
    put(tile.entry_point, 4);
    for (const Segment& segment : tile.segments) {
      put(segment.address, 4);
      put(segment.memory_size, 4);
      put(segment.blob, 8);
      put(segment.blob_offset, 8);
      put(segment.file_size, 4);
      put(segment.flags, 4);
    }
  }
  return out;
}

const Bytes& million_segment_sequence() {
  static const Bytes sequence = [] {
    Bytes bytes = digest_sequence(million_segments());
    if (sha256(bytes) != million_segments().build_digest()) {
      std::cerr << "benchmark fixture: the build digest does not hash the expected sequence\n";
      std::abort();
    }
    return bytes;
  }();
  return sequence;
}

PairWork build_digest_pair() {
  const Application& app = million_segments();
  const Bytes& sequence = million_segment_sequence();
  return PairWork{.library = [&app] {
                    benchmark::DoNotOptimize(app.build_digest());
                    return true;
                  },
                  .baseline = [&sequence] {
                    benchmark::DoNotOptimize(sha256(sequence));
                    return true;
                  },
                  .bytes = static_cast<std::int64_t>(sequence.size())};
}

const bool registered = [] {
  for (const PackageSize& size : package_sizes) {
    const std::size_t bytes = size.blob_bytes;
    register_pair("add_blob/large/" + std::string(size.name), [=] { return add_large(bytes); }, Target{});
  }
  benchmark::RegisterBenchmark("add_blob/small/repeat_of_last", add_small)
      ->RangeMultiplier(8)
      ->Range(8, 1 << 18)
      ->Complexity(benchmark::oN);
  benchmark::RegisterBenchmark("add_blob/small/sha256_of_64_bytes", add_small_sha256);
  register_pair("build_digest/1M_segments", build_digest_pair, Target{.measure = Target::Measure::time, .bound = 1.2});
  return true;
}();

}  // namespace

}  // namespace quarn::package::bench
