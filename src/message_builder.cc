// Segment allocation of the writer's message builder.
#include "message_builder.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace quarn::package::detail {

PackageMessageBuilder::~PackageMessageBuilder() noexcept(false) {
  for (kj::ArrayPtr<capnp::word> segment : segments_) std::free(segment.begin());
}

kj::ArrayPtr<capnp::word> PackageMessageBuilder::allocateSegment(unsigned minimum_size) {
  const unsigned capacity = std::max(minimum_size, next_size_);
  segments_.reserve(segments_.size() + 1);
  // Segments must be zero-filled; calloc hands out fresh zero pages for large
  // sizes without touching them.
  auto* words = static_cast<capnp::word*>(std::calloc(capacity, sizeof(capnp::word)));
  if (words == nullptr) throw std::bad_alloc();
  segments_.emplace_back(words, capacity);
  next_size_ = capacity < max_segment_words - next_size_ ? next_size_ + capacity : max_segment_words;
  return segments_.back();
}

}  // namespace quarn::package::detail
