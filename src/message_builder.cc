// Segment allocation of the writer's message builder.
#include "message_builder.h"

#include <algorithm>

namespace quarn::package::detail {

PackageMessageBuilder::~PackageMessageBuilder() noexcept(false) = default;

kj::ArrayPtr<capnp::word> PackageMessageBuilder::allocateSegment(unsigned minimum_size) {
  const unsigned capacity = std::max(minimum_size, next_size_);
  segments_.reserve(segments_.size() + 1);
  // Segments must be zero-filled. The largest come straight from the kernel
  // on huge pages, zero pages touched only where objects are placed.
  PageBuffer& buffer = segments_.emplace_back(PageBuffer::zeroed(std::size_t{capacity} * sizeof(capnp::word)));
  auto* words = reinterpret_cast<capnp::word*>(buffer.data());
  next_size_ = next_segment_words(next_size_, capacity);
  return {words, capacity};
}

}  // namespace quarn::package::detail
