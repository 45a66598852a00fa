// Generated contents and applications shared by the benchmark suites and the
// peak-memory driver. Everything is deterministic: the same call gives the
// same bytes in every run.
#pragma once

#include <quarn/package.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn::package::bench {

// What a blob holds: code-like bytes (instruction patterns, repeated runs and
// random words; zstd level 3 shrinks them about 2.5x), zeros, or random
// bytes that zstd cannot shrink (stored raw).
enum class Content { code, zeros, random };
inline constexpr std::array contents{Content::code, Content::zeros, Content::random};
[[nodiscard]] std::string_view name(Content content);

// `size` bytes of `content`; `seed` makes blobs of one kind differ.
[[nodiscard]] Bytes make_bytes(Content content, std::size_t size, std::uint64_t seed);

// The package sizes measured, as the total of the blobs' raw bytes. The
// largest leaves room for the records under the reader's 64 MiB message limit
// when the blobs are stored raw.
struct PackageSize {
  std::string_view name;
  std::size_t blob_bytes;
};
inline constexpr std::array package_sizes{PackageSize{"1MiB", std::size_t{1} << 20},
                                          PackageSize{"16MiB", std::size_t{16} << 20},
                                          PackageSize{"63MiB", std::size_t{63} << 20}};

inline constexpr std::uint32_t package_tiles = 1024;
inline constexpr std::uint32_t segments_per_tile = 4;

// 1,024 tiles of four segments each over blobs of `content` whose raw bytes
// total `blob_bytes`. Blobs are 32 to 256 KiB (all of distinct sizes, so even
// zero blobs stay distinct under add_blob) and each is named by the segments of
// several tiles. The application is valid.
[[nodiscard]] Application make_package_application(Content content, std::size_t blob_bytes);

// 1,024 tiles of 1,024 segments each (1,048,576 in all), every tile filling
// the window with touching 624-byte segments listed in shuffled address order,
// over 64 blobs of 4 KiB. Valid.
[[nodiscard]] Application make_million_segment_application();

// 1,024 tiles, each filling the whole window with 64 segments of 9,984 bytes
// copied whole from 64 shared random blobs. Valid.
[[nodiscard]] Application make_full_window_application();

// The sum of the blobs' raw lengths.
[[nodiscard]] std::size_t blob_bytes(const Application& app);

}  // namespace quarn::package::bench
