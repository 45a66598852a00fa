// Blob intake by content and the build digest.
#include <quarn/package.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "little_endian.h"
#include "sha256.h"

namespace quarn::package {

namespace {

using detail::put_le32;
using detail::put_le64;

// Gathers the small fixed-width pieces of the build digest into a stack buffer
// and feeds them in few large updates; the sequence hashed is the same as one
// update per piece. What is buffered is fed by finish(), never by a
// destructor: a hash update can throw.
class Feeder {
 public:
  explicit Feeder(detail::Sha256& hash) : hash_(hash) {}

  // Room for `size` more bytes; REQUIRES: size <= capacity.
  std::uint8_t* reserve(std::size_t size) {
    if (used_ + size > buffer_.size()) flush();
    return buffer_.data() + used_;
  }
  void commit(std::uint8_t* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  void feed(std::span<const std::uint8_t> bytes) {
    flush();
    hash_.update(bytes);
  }
  // As feed(), gathering bytes that fit behind what is buffered.
  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;  // an empty span may have no data pointer, which memcpy must not get
    if (bytes.size() > buffer_.size() - used_) {
      feed(bytes);
      return;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // Feeds what is buffered and ends the digest; nothing may follow.
  [[nodiscard]] Digest finish() {
    flush();
    return hash_.finish();
  }

 private:
  void flush() {
    if (used_ != 0) hash_.update({buffer_.data(), used_});
    used_ = 0;
  }

  detail::Sha256& hash_;
  std::array<std::uint8_t, 4096> buffer_;
  std::size_t used_ = 0;
};

// On a little-endian machine a Segment's bytes in memory are exactly its
// piece of the sequence: the six fields in order at their widths, without
// padding. A tile's segments are then fed as they lie, with no packing.
constexpr bool segment_is_its_sequence =
    std::endian::native == std::endian::little && std::has_unique_object_representations_v<Segment> &&
    sizeof(Segment) == 32 && offsetof(Segment, address) == 0 && offsetof(Segment, memory_size) == 4 &&
    offsetof(Segment, blob) == 8 && offsetof(Segment, blob_offset) == 16 && offsetof(Segment, file_size) == 24 &&
    offsetof(Segment, flags) == 28 && sizeof(Segment::blob) == 8 && sizeof(Segment::blob_offset) == 8;

}  // namespace

std::uint64_t Application::add_blob(Bytes bytes) {
  Digest digest = detail::sha256(bytes);
  auto found = std::find_if(blobs.begin(), blobs.end(),
                            [&](const Blob& blob) { return blob.digest == digest; });
  if (found != blobs.end()) return static_cast<std::uint64_t>(found - blobs.begin());
  blobs.push_back(Blob{.digest = digest, .bytes = std::move(bytes)});
  return blobs.size() - 1;
}

// The sequence hashed, every integer little-endian, nothing else in between:
//   u32 1, compiler_version's bytes,
//   per blob: its stored digest (32),
//   per tile: u32 physical_tile, u32 entry_point,
//     per segment: u32 address, u32 memory_size, u64 blob, u64 blob_offset,
//                  u32 file_size, u32 flags.
Digest Application::build_digest() const {
  detail::Sha256 hash;
  Feeder feeder(hash);
  feeder.commit(put_le32(feeder.reserve(4), 1));
  feeder.feed({reinterpret_cast<const std::uint8_t*>(compiler_version.data()), compiler_version.size()});
  for (const Blob& blob : blobs) {
    std::uint8_t* out = feeder.reserve(blob.digest.size());
    feeder.commit(std::copy(blob.digest.begin(), blob.digest.end(), out));
  }
  for (const TileImage& tile : tiles) {
    std::uint8_t* out = feeder.reserve(8);
    out = put_le32(out, tile.physical_tile);
    feeder.commit(put_le32(out, tile.entry_point));
    if constexpr (segment_is_its_sequence) {
      feeder.append({reinterpret_cast<const std::uint8_t*>(tile.segments.data()),
                     tile.segments.size() * sizeof(Segment)});
    } else {
      for (const Segment& segment : tile.segments) {
        out = feeder.reserve(32);
        out = put_le32(out, segment.address);
        out = put_le32(out, segment.memory_size);
        out = put_le64(out, segment.blob);
        out = put_le64(out, segment.blob_offset);
        out = put_le32(out, segment.file_size);
        feeder.commit(put_le32(out, segment.flags));
      }
    }
  }
  return feeder.finish();
}

}  // namespace quarn::package
