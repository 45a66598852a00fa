// zstd compression and decompression of one blob at a time, over RAII-owned
// contexts, with failures as IoError carrying zstd's error name; and that
// same error for every allocation of the library that fails.
#pragma once

#include <quarn/package.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace quarn::package::detail {

// Exhausted memory, anywhere in the library, is allocation_error() (declared
// with PackageError): Io with zstd's text for it, "Allocation error : not
// enough memory", as zstd reports a context it cannot make. Making it
// allocates nothing.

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

// A decoded blob's capacity exceeds its size by at most an eighth of it.
// Content of unknown size is decoded into room that doubles until it fits,
// so it can end with up to twice its size reserved; a read application
// should hold about what its blobs contain, because that is what the
// package's decoded-size budget counts.
inline constexpr std::size_t capacity_slack_divisor = 8;

[[nodiscard]] constexpr bool capacity_close_to_size(std::size_t capacity, std::size_t size) {
  return capacity >= size && capacity - size <= size / capacity_slack_divisor;
}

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

// Asked before decompress() makes a buffer for the content, with `held`, the
// bytes it then holds at once: the new buffer's and those of any buffer it
// still holds. An error ends the decompression and is handed up unchanged.
using ReserveCheck = std::function<std::expected<void, PackageError>(std::uint64_t held)>;

// Decompresses every frame in `input` back to back (skippable frames are
// passed over) with a fresh context and no dictionary into a new buffer of at
// most min(`limit`, decompressed_bound(input).bytes) bytes; content beyond
// that fails with "Destination buffer is too small". The result holds
// exactly the bytes decoded, and its capacity is close to its size.
// When every frame declares its content size, one call decodes into a buffer
// of exactly that size. Otherwise the content is decoded into room that
// starts at one block and doubles up to that size, so that what is reserved
// follows what the frames decode to, and the content is copied into a buffer
// of its own size when the room is far larger. `reserve` is asked before
// each buffer, the copy's with the room it is copied from.
[[nodiscard]] std::expected<Bytes, PackageError> decompress(std::span<const std::uint8_t> input,
                                                            std::uint64_t limit, const ReserveCheck& reserve);

// What the frames of `input` can decode to, from their headers and block
// headers.
struct DecodedBound {
  // An upper bound on what decompress() can write for `input` before it
  // succeeds or fails: a frame header that declares gigabytes for a few
  // stored bytes does not raise it. 0 when `input` does not start with a
  // frame.
  std::uint64_t bytes = 0;
  // Every frame declares its content size, which zstd holds it to, so a
  // successful decompression writes exactly `bytes`.
  bool declared = true;
};
[[nodiscard]] DecodedBound decompressed_bound(std::span<const std::uint8_t> input);

}  // namespace quarn::package::detail
