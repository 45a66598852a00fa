// zstd compression and decompression of one blob at a time, over RAII-owned
// contexts, with failures as IoError carrying zstd's error name.
#pragma once

#include <quarn/package.h>

#include <expected>
#include <span>

namespace quarn::package::detail {

inline constexpr int compression_level = 3;

// Compresses `input` into one zstd frame (content size recorded, no
// checksum, no dictionary) with a fresh context at level 3, written into
// `output`, which is resized to the frame's length; its earlier contents are
// overwritten. Reusing one `output` across blobs saves an allocation each.
[[nodiscard]] std::expected<void, PackageError> compress(std::span<const std::uint8_t> input, Bytes& output);

// Decompresses every frame in `input` back to back (skippable frames are
// passed over) into a new buffer of `capacity` bytes with a fresh context and
// no dictionary; the result holds exactly the bytes decoded.
[[nodiscard]] std::expected<Bytes, PackageError> decompress(std::span<const std::uint8_t> input,
                                                            std::size_t capacity);

// An upper bound on what `input` can decode to, or none when zstd cannot
// bound it (then it holds no valid frames).
[[nodiscard]] std::optional<std::uint64_t> decompressed_bound(std::span<const std::uint8_t> input);

}  // namespace quarn::package::detail
