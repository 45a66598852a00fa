// zstd compression and decompression of one blob at a time, over RAII-owned
// contexts, with failures as IoError carrying zstd's error name.
#pragma once

#include <quarn/package.h>

#include <expected>
#include <span>

namespace quarn::package::detail {

inline constexpr int compression_level = 3;

// The room compress() needs for `size` input bytes: ZSTD_compressBound.
[[nodiscard]] std::size_t compressed_capacity(std::size_t size);

// Compresses `input` into one zstd frame (content size recorded, no
// checksum, no dictionary) with a fresh context at level 3, written to the
// front of `output`, and returns the frame. zstd is given exactly
// compressed_capacity(input.size()) bytes of room. One `output` serves every
// blob of a package; it need not be initialised.
// REQUIRES: output.size() >= compressed_capacity(input.size()).
[[nodiscard]] std::expected<std::span<const std::uint8_t>, PackageError> compress(
    std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

// Decompresses every frame in `input` back to back (skippable frames are
// passed over) into a new buffer of `capacity` bytes with a fresh context and
// no dictionary; the result holds exactly the bytes decoded.
[[nodiscard]] std::expected<Bytes, PackageError> decompress(std::span<const std::uint8_t> input,
                                                            std::size_t capacity);

// An upper bound on what decompress() can write for `input` before it
// succeeds or fails, from the frames' headers and block headers: a frame
// header that declares gigabytes for a few stored bytes does not raise it.
// 0 when `input` does not start with a frame.
[[nodiscard]] std::uint64_t decompressed_bound(std::span<const std::uint8_t> input);

}  // namespace quarn::package::detail
