// Generated contents and applications of the benchmarks.
#include "fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numeric>

namespace quarn::package::bench {

namespace {

// splitmix64: fast, and good enough that zstd finds nothing to shrink.
class Random {
 public:
  // The generator's whole state is this one word, so a seed fixes the entire sequence it produces,
  // run after run.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Each call advances the state by a fixed increment and then mixes the result with two
    // multiply and xor-shift rounds.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Code-like words: 52% drawn from 256 instruction patterns with a few
// varying register bits, 18% runs of 4 to 16 words repeated from up to
// 1,040 words back (unrolled loops, repeated sequences), the rest random
// words (immediates, addresses). Written in place: the driver of peak memory
// counts every byte the fixture leaves behind.
void fill_code(std::uint8_t* out, std::size_t size, std::uint64_t seed) {
  // Built once from a fixed seed, so every call and every seed share the same 256 patterns; only
  // the draws from `seed` vary.
  static const std::array<std::uint32_t, 256> patterns = [] {
    std::array<std::uint32_t, 256> result{};
    Random random(0x636f6465);
    for (std::uint32_t& pattern : result) pattern = static_cast<std::uint32_t>(random.next());
    return result;
  }();
  // Only whole words go through the loop; the last size % 4 bytes come from one extra draw. For
  // example, size 10 gives two words and two tail bytes.
  const std::size_t whole_words = size / 4;
  std::size_t count = 0;
  // Reads back a word already written, through memcpy because `out` carries no alignment
  // guarantee.
  const auto word_at = [&](std::size_t i) {
    std::uint32_t word;
    std::memcpy(&word, out + 4 * i, 4);
    return word;
  };
  const auto push = [&](std::uint32_t word) {
    // Words past the last whole word are dropped, so a repeated run that starts near the end is
    // cut short instead of running past the buffer.
    if (count < whole_words) std::memcpy(out + 4 * count++, &word, 4);
  };
  Random random(seed);
  while (count < whole_words) {
    // One draw picks the branch from r % 100 and supplies that branch's fields from its higher
    // bits.
    const std::uint64_t r = random.next();
    const unsigned pick = r % 100;
    if (pick < 52) {
      // The mask 0x0707 can flip only the low three bits of each of the word's two lowest bytes.
      push(patterns[(r >> 8) & 0xff] ^ static_cast<std::uint32_t>((r >> 16) & 0x0707));
    } else if (pick < 70 && count >= 16) {
      // Runs are 4 to 16 words long, copied from 16 to 1,040 words back, clamped to `count`. Since
      // the distance is at least 16 and a run is at most 16 words, every word copied was written
      // before the run began. For example, at count 20 a distance of 116 clamps to 20, so the copy
      // starts at word 0.
      const std::size_t length = 4 + (r >> 8) % 13;
      const std::size_t distance = std::min<std::size_t>(16 + (r >> 16) % 1025, count);
      const std::size_t from = count - distance;
      for (std::size_t i = 0; i < length; ++i) push(word_at(from + i));
    } else {
      push(static_cast<std::uint32_t>(r >> 32));
    }
  }
  // A draw is taken even when size % 4 is zero; memcpy then copies 0 to 3 bytes of it.
  const auto tail = static_cast<std::uint32_t>(random.next());
  std::memcpy(out + 4 * whole_words, &tail, size % 4);
}

void fill_random(std::uint8_t* out, std::size_t size, std::uint64_t seed) {
  Random random(seed);
  std::size_t at = 0;
  // Eight bytes per draw. For size 20, words land at offsets 0 and 8, and the final copy takes 4
  // bytes at offset 16. When size is a multiple of 8, it copies none.
  for (; at + 8 <= size; at += 8) {
    const std::uint64_t word = random.next();
    std::memcpy(out + at, &word, 8);
  }
  const std::uint64_t word = random.next();
  std::memcpy(out + at, &word, size - at);
}

[[noreturn]] void fixture_fault(std::string_view what) {
  std::cerr << "benchmark fixture: " << what << '\n';
  std::abort();
}

void require_valid(const Application& app) {
  // validate's result converts to false on failure and carries an error, which is printed before
  // the abort.
  if (auto valid = app.validate(); !valid) {
    std::cerr << valid.error() << '\n';
    fixture_fault("the generated application is invalid");
  }
}

}  // namespace

std::string_view name(Content content) {
  switch (content) {
    case Content::code: return "code";
    case Content::zeros: return "zeros";
    case Content::random: return "random";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

Bytes make_bytes(Content content, std::size_t size, std::uint64_t seed) {
  Bytes bytes(size);
  // Content::zeros is not filled here, so its bytes are whatever Bytes(size) holds, and its seed
  // is unused.
  if (content == Content::code) fill_code(bytes.data(), size, seed);
  if (content == Content::random) fill_random(bytes.data(), size, seed);
  return bytes;
}

Application make_package_application(Content content, std::size_t total) {
  constexpr std::array<std::size_t, 4> nominal{32 << 10, 64 << 10, 128 << 10, 256 << 10};
  Application app;
  std::size_t added = 0;
  for (std::size_t i = 0; added < total; ++i) {
    // Sizes cycle through 32, 64, 128 and 256 KiB plus 8·i bytes, and the last is clipped so the
    // sizes sum to exactly `total`. For example, i = 1 gives 65,544 bytes.
    const std::size_t size = std::min(nominal[i % nominal.size()] + 8 * i, total - added);
    // add_blob returns i only when the blob is new, so any duplicate aborts the fixture.
    if (app.add_blob(make_bytes(content, size, i + 1)) != i) fixture_fault("two generated blobs are equal");
    added += size;
  }

  constexpr std::uint32_t slot = tile_memory_size / segments_per_tile;
  const std::size_t blob_count = app.blobs.size();
  app.tiles.reserve(package_tiles);
  for (std::uint32_t t = 0; t < package_tiles; ++t) {
    TileImage& tile = app.tiles.emplace_back(TileImage{.physical_tile = t,
                                                       .entry_point = tile_memory_base,
                                                       .command_address = tile_memory_base + 0x100,
                                                       .diagnostic_address = tile_memory_base + 0x200,
                                                       .segments = {}});
    for (std::uint32_t k = 0; k < segments_per_tile; ++k) {
      // Blobs are dealt round-robin over the global segment number t·4 + k, so a blob is named by
      // several tiles when there are fewer blobs than segments.
      const std::size_t blob = (std::size_t{t} * segments_per_tile + k) % blob_count;
      const std::size_t length = app.blobs[blob].bytes.size();
      // A segment takes the blob's last min(length, slot) bytes, so a blob that fits its slot is
      // used whole.
      const auto file_size = static_cast<std::uint32_t>(std::min<std::size_t>(length, slot));
      tile.segments.push_back({.address = tile_memory_base + k * slot,
                               .memory_size = slot,
                               .blob = blob,
                               .blob_offset = length - file_size,
                               .file_size = file_size,
                               .flags = k});
    }
  }
  require_valid(app);
  return app;
}

Application make_million_segment_application() {
  constexpr std::uint32_t tiles = 1024;
  constexpr std::uint32_t segments = 1024;
  constexpr std::uint32_t slot = tile_memory_size / segments;  // 624
  constexpr std::size_t blob_size = 4096;
  Application app;
  // Seeds 1 to 64 give 64 random 4 KiB blobs. Their indices, and so the `blob` fields below, are
  // assumed to be 0 to 63.
  for (std::uint64_t b = 0; b < 64; ++b) app.add_blob(make_bytes(Content::random, blob_size, b + 1));

  Random random(0x7365676d);
  std::vector<std::uint32_t> order(segments);
  app.tiles.reserve(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    std::iota(order.begin(), order.end(), 0u);
    // This is a Fisher–Yates shuffle, with `order` reset by iota for each tile. Each tile gets a
    // different order from the one generator, but the same orders on every run.
    for (std::size_t i = segments - 1; i > 0; --i) std::swap(order[i], order[random.next() % (i + 1)]);
    TileImage& tile = app.tiles.emplace_back(TileImage{.physical_tile = t, .entry_point = tile_memory_base});
    tile.segments.reserve(segments);
    for (std::uint32_t k : order) {
      // Segment k still occupies slot k; only its place in the list is shuffled. The offset (8k)
      // mod 3,584 is at most 3,576, so offset + 512 stays inside the 4,096-byte blob. For example,
      // k = 500 gives an offset of 416.
      tile.segments.push_back({.address = tile_memory_base + k * slot,
                               .memory_size = slot,
                               .blob = (t + k) % 64,
                               .blob_offset = (std::uint64_t{k} * 8) % (blob_size - 512),
                               .file_size = 512,
                               .flags = k});
    }
  }
  require_valid(app);
  return app;
}

Application make_full_window_application() {
  constexpr std::uint32_t tiles = 1024;
  constexpr std::uint32_t segments = 64;
  constexpr std::uint32_t slot = tile_memory_size / segments;  // 9,984
  Application app;
  // Each blob is exactly one slot long, and segment k of tile t copies blob (t + k) mod 64 whole
  // from offset 0.
  for (std::uint64_t b = 0; b < segments; ++b) app.add_blob(make_bytes(Content::random, slot, b + 1));
  app.tiles.reserve(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    TileImage& tile = app.tiles.emplace_back(TileImage{.physical_tile = t, .entry_point = tile_memory_base});
    for (std::uint32_t k = 0; k < segments; ++k) {
      tile.segments.push_back({.address = tile_memory_base + k * slot,
                               .memory_size = slot,
                               .blob = (t + k) % segments,
                               .blob_offset = 0,
                               .file_size = slot,
                               .flags = 0});
    }
  }
  require_valid(app);
  return app;
}

std::size_t blob_bytes(const Application& app) {
  std::size_t total = 0;
  // Counts the blobs' lengths, not their capacities.
  for (const Blob& blob : app.blobs) total += blob.bytes.size();
  return total;
}

}  // namespace quarn::package::bench
