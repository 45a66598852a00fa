// The message builder of the writer: Cap'n Proto's builder with the package's
// segment growth policy.
#pragma once

#include <capnp/message.h>

#include <vector>

#include "page_buffer.h"

namespace quarn::package::detail {

// Segment sizes, in words: the first segment holds 1024; each new one gets the
// larger of the request and the next size, which then grows by the capacity
// just handed out, up to 2^29 words. So small objects fill segments of 1024,
// 2048, 4096, ... words and a package of at most 1024 words is one segment.
//
// Placement inside the segments is the runtime's: an object that does not fit
// the segment of its pointer goes behind a landing pad into the newest segment
// (a new one when that is full too). Where the package layout would try the
// older segments first, bytes can differ from it only with three or more
// segments; readers do not depend on placement.
class PackageMessageBuilder final : public capnp::MessageBuilder {
 public:
  static constexpr unsigned first_segment_words = 1024;
  static constexpr unsigned max_segment_words = 1u << 29;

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
