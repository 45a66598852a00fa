// zstd compression and decompression of one blob at a time, over RAII-owned
// contexts, with failures as IoError carrying zstd's error name; and that
// same error for every allocation of the library that fails.
#pragma once

#include <quarn/package.h>

#include <expected>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace quarn::package::detail {

// Exhausted memory, anywhere in the library: Io with zstd's text for it,
// "Allocation error : not enough memory", as zstd reports a context it
// cannot make.
[[nodiscard]] PackageError allocation_error();

// Runs `operation`, which returns a std::expected<T, PackageError>, and turns
// a std::bad_alloc thrown inside it into allocation_error(). Each public
// operation that returns std::expected runs its work through this, so that
// no allocation failure crosses the interface; nothing else is caught.
template <typename Operation>
[[nodiscard]] std::invoke_result_t<Operation> allocation_failure_as_error(Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_error());
  }
}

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
