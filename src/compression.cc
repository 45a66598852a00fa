// zstd wrappers.
#include "compression.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

#include "little_endian.h"
#include "try.h"

namespace quarn::package::detail {

namespace {

struct FreeCompression {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct FreeDecompression {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The payload of every allocation error: made once, when the library is
// loaded, and never destroyed, so that an allocation error can be made, and
// read, whenever the heap is exhausted, also while static objects are being
// destroyed.
const IoError& allocation_error_payload() {
  static const IoError* const payload =
      new IoError{ZSTD_getErrorName(static_cast<std::size_t>(-ZSTD_error_memory_allocation))};
  return *payload;
}
[[maybe_unused]] const IoError& allocation_error_payload_at_load = allocation_error_payload();

// `code` as an error when zstd says it is one.
std::expected<std::size_t, PackageError> checked(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return std::unexpected(allocation_error());
  if (ZSTD_isError(code)) return std::unexpected(PackageError(IoError{ZSTD_getErrorName(code)}));
  return code;
}

}  // namespace

PackageError allocation_error() noexcept {
  return PackageError(PackageError::OutOfMemory{&allocation_error_payload()});
}

std::size_t compressed_capacity(std::size_t size) { return ZSTD_compressBound(size); }

std::expected<std::span<const std::uint8_t>, PackageError> compress(std::span<const std::uint8_t> input,
                                                                   std::span<std::uint8_t> output) {
  std::unique_ptr<ZSTD_CCtx, FreeCompression> context(ZSTD_createCCtx());
  if (!context) return std::unexpected(allocation_error());
  QUARN_RETURN_IF_ERROR(checked(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, compression_level)));
  QUARN_RETURN_IF_ERROR(checked(ZSTD_CCtx_loadDictionary(context.get(), nullptr, 0)));
  QUARN_TRY(written, checked(ZSTD_compress2(context.get(), output.data(), ZSTD_compressBound(input.size()),
                                            input.data(), input.size())));
  return output.first(written);
}

std::expected<Bytes, PackageError> decompress(std::span<const std::uint8_t> input, std::uint64_t limit,
                                              const ReserveCheck& reserve) {
  std::unique_ptr<ZSTD_DCtx, FreeDecompression> context(ZSTD_createDCtx());
  if (!context) return std::unexpected(allocation_error());
  QUARN_RETURN_IF_ERROR(checked(ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0)));

  // Declared frames decode to exactly their bound or fail, so one buffer of
  // that size serves. Content of unknown size may be anything up to the
  // bound (a compressed block of a few bytes may decode to 128 KiB, or to
  // one byte), so it gets one block's worth of room first, and a call that
  // runs out of room is made again from the start with twice the room, up
  // to the bound: the buffer follows what the frames decode to, and the
  // calls together decode about twice the content.
  //
  // The outcome is the one call's in the first room that holds the content.
  // libzstd's one-shot decoder is not a pure function of the frame: a crafted
  // block that decodes past the 128 KiB block maximum can succeed in a tight
  // room and fail with "Destination buffer is too small" in a larger one, so
  // such content may decode here where one call with the room of the bound
  // fails. Whatever decodes is still checked against its digest by the
  // caller.
  const DecodedBound bound = decompressed_bound(input);
  const std::uint64_t most = std::min(limit, bound.bytes);
  std::uint64_t room = bound.declared ? most : std::min<std::uint64_t>(most, ZSTD_BLOCKSIZE_MAX);
  for (;;) {
    QUARN_RETURN_IF_ERROR(reserve(room));
    Bytes output(static_cast<std::size_t>(room));
    std::uint8_t no_room = 0;  // zstd gets a valid destination also for no room
    const std::size_t written = ZSTD_decompressDCtx(context.get(), output.empty() ? &no_room : output.data(),
                                                    output.size(), input.data(), input.size());
    if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall && room < most) {
      room = room > most / 2 ? most : 2 * room;
      continue;
    }
    QUARN_TRY(size, checked(written));
    output.resize(size);
    if (capacity_close_to_size(output.capacity(), size)) return output;
    // The room is held until its content is copied out of it.
    QUARN_RETURN_IF_ERROR(reserve(room + size));
    return Bytes(output.begin(), output.end());
  }
}

// The walk over the stored bytes (all numbers little-endian):
//   zstd frame:      u32 0xFD2FB528, frame header (its own length), blocks,
//                    u32 checksum when the header says so
//   skippable frame: u32 0x184D2A50..0x184D2A5F, u32 n, n bytes; decodes to nothing
//   block:           u24 with bit 0 last block, bits 1-2 type, bits 3-23 size
//     raw (0):        size bytes follow and decode to themselves
//     RLE (1):        1 byte follows and decodes to size bytes
//     compressed (2): size bytes follow and decode to at most the frame's
//                     block maximum, which is at most 128 KiB
// A frame that declares its content size decodes to exactly that size or
// fails, so it counts at most its declaration. The walk stops at the first
// bytes it cannot parse: decoding stops with an error there too, after the
// frames before them, which the bound covers. A frame of an older format
// (libzstd here decodes those of versions 0.5 to 0.7) is bounded by zstd
// itself, one frame at a time, and counts as undeclared: zstd does not hold
// such a frame to a size in its header.
DecodedBound decompressed_bound(std::span<const std::uint8_t> input) {
  constexpr std::uint64_t max_block_bytes = ZSTD_BLOCKSIZE_MAX;

  DecodedBound bound;
  std::size_t at = 0;
  while (input.size() - at >= 4) {
    const std::uint8_t* frame = input.data() + at;
    const std::size_t left = input.size() - at;
    const std::uint32_t magic = get_le(frame, 4);
    if (magic != ZSTD_MAGICNUMBER && (magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START) {
      const std::size_t length = ZSTD_findFrameCompressedSize(frame, left);
      if (ZSTD_isError(length)) break;
      const unsigned long long legacy_bound = ZSTD_decompressBound(frame, length);
      if (legacy_bound == ZSTD_CONTENTSIZE_ERROR) break;
      bound.bytes += legacy_bound;
      bound.declared = false;
      at += length;
      continue;
    }

    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, left) != 0) break;  // an error, or the header is cut short
    if (header.frameType == ZSTD_skippableFrame) {
      if (header.frameContentSize > left - ZSTD_SKIPPABLEHEADERSIZE) break;
      at += ZSTD_SKIPPABLEHEADERSIZE + static_cast<std::size_t>(header.frameContentSize);
      continue;
    }

    at += header.headerSize;
    std::uint64_t content = 0;
    bool last = false;
    while (!last && input.size() - at >= 3) {
      const std::uint32_t block = get_le(input.data() + at, 3);
      at += 3;
      last = (block & 1) != 0;
      const unsigned type = (block >> 1) & 3;
      const std::uint32_t size = block >> 3;
      if (type == 3) break;
      const std::size_t stored = type == 1 ? 1 : size;
      if (stored > input.size() - at) break;
      at += stored;
      content += type == 2 ? std::min<std::uint64_t>(header.blockSizeMax, max_block_bytes) : size;
    }
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      content = std::min<std::uint64_t>(content, header.frameContentSize);
    } else {
      bound.declared = false;
    }
    bound.bytes += content;
    if (!last) break;
    if (header.checksumFlag) at += std::min<std::size_t>(4, input.size() - at);
  }
  return bound;
}

}  // namespace quarn::package::detail
