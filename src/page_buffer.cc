// Large buffers on transparent huge pages.
#include "page_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace quarn::package::detail {

namespace {

// Rounds `value` up to a multiple of `unit`. make() refuses sizes near SIZE_MAX first, so the sum
// cannot wrap. For example, round_up(33 MiB, 2 MiB) is 34 MiB.
std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

PageBuffer PageBuffer::zeroed(std::size_t size) { return make(size, true); }

PageBuffer PageBuffer::for_overwrite(std::size_t size) { return make(size, false); }

PageBuffer PageBuffer::make(std::size_t size, bool zero) {
  PageBuffer buffer;
  // Below mapped_from the C heap serves the block. A size of 0 asks for 1 byte, so a successful
  // call never yields null, and null then means no memory.
  if (size < mapped_from) {
    buffer.data_ = static_cast<std::uint8_t*>(zero ? std::calloc(size == 0 ? 1 : size, 1)
                                                   : std::malloc(size == 0 ? 1 : size));
    if (buffer.data_ == nullptr) throw std::bad_alloc();
    return buffer;
  }

  // Map one huge page more than needed, keep the part that starts on a 2 MiB
  // boundary and give the rest back. Anonymous mappings are zero-filled.
  if (size > SIZE_MAX - 2 * huge_page_bytes) throw std::bad_alloc();
  // The spare huge page guarantees a 2 MiB boundary inside the mapping. A mapping that starts 0.5
  // MiB past one gives back 1.5 MiB at the head and 0.5 MiB at the tail.
  const std::size_t length = round_up(size, huge_page_bytes);
  void* mapping = mmap(nullptr, length + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = round_up(start, huge_page_bytes);
  if (aligned != start) munmap(mapping, aligned - start);
  // When the mapping already starts aligned, the whole spare page is the tail that is given back.
  munmap(reinterpret_cast<void*>(aligned + length), huge_page_bytes - (aligned - start));
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only: ordinary pages otherwise
#endif
  buffer.data_ = reinterpret_cast<std::uint8_t*>(aligned);
  // A nonzero mapped_ tells release() to unmap rather than free.
  buffer.mapped_ = length;
  return buffer;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { release(); }

void PageBuffer::release() noexcept {
  if (mapped_ != 0) {
    munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  mapped_ = 0;
}

}  // namespace quarn::package::detail
