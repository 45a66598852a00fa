// The message builder of the writer: Cap'n Proto's builder with the package's
// segment growth policy.
#pragma once

#include <capnp/message.h>

#include <cstdint>
#include <vector>

#include "page_buffer.h"

namespace quarn::package::detail {

// Segment sizes, in words: the first segment holds 1024; each new one gets the
// larger of the request and the next size, which then grows by the capacity
// just handed out, up to the largest segment the runtime accepts. So small
// objects fill segments of 1024, 2048, 4096, ... words and a package of at
// most 1024 words is one segment.
//
// Placement inside the segments is the runtime's: an object that does not fit
// the segment of its pointer goes behind a landing pad into the newest segment
// (a new one when that is full too). The package layout tries the older
// segments first, in creation order, so the two part when the runtime opens a
// new segment while an older one than the newest still has room: bytes are
// the same as long as the runtime's message has at most two segments, and can
// differ once it needs a third, even where the package layout needs only two
// (the sample with 300 empty inputs: segments of 48, 2048 and 108 words here,
// 156 and 2048 under the package layout). Readers do not depend on placement.
class PackageMessageBuilder final : public capnp::MessageBuilder {
 public:
  static constexpr unsigned first_segment_words = 1024;
  // The largest segment the runtime accepts: 2^29 - 1 words, the most its
  // 29-bit segment sizes can express; it refuses one of 2^29.
  static constexpr unsigned max_segment_words = capnp::MAX_SEGMENT_WORDS;
  static_assert(max_segment_words == (1u << 29) - 1);

  // The next segment size once a segment of `capacity` words has been handed
  // out while the next size was `next`: grown by `capacity`, never beyond the
  // largest segment. REQUIRES: next, capacity <= max_segment_words.
  [[nodiscard]] static constexpr unsigned next_segment_words(unsigned next, unsigned capacity) {
    return capacity < max_segment_words - next ? next + capacity : max_segment_words;
  }

  // Whether a struct list of `elements` elements of `element_words` words
  // each fits one segment: its tag word, its elements at their full size and
  // the landing pad it takes when it goes to another segment than its
  // pointer's, as a list of that size does unless that segment happens to
  // have room for it. REQUIRES: element_words > 0.
  [[nodiscard]] static constexpr bool struct_list_fits(std::uint64_t elements, std::uint64_t element_words) {
    constexpr std::uint64_t tag_and_landing_pad = 2;
    return elements <= (max_segment_words - tag_and_landing_pad) / element_words;
  }

  PackageMessageBuilder() = default;
  PackageMessageBuilder(const PackageMessageBuilder&) = delete;
  PackageMessageBuilder& operator=(const PackageMessageBuilder&) = delete;
  ~PackageMessageBuilder() noexcept(false) override;

  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum_size) override;

 private:
  unsigned next_size_ = first_segment_words;
  std::vector<PageBuffer> segments_;
};

}  // namespace quarn::package::detail
