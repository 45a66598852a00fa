// Large buffers that the library fills itself (message segments, the
// reader's message buffer), taken from the kernel on transparent huge pages
// where the platform offers them: touching fresh memory for the first time
// costs a page fault per 4 KiB page, one per 2 MiB on a huge page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::package::detail {

// A block of memory of at least `size` bytes, aligned for any scalar, owned
// and released on destruction. Blocks of mapped_from bytes and more are
// mapped on 2 MiB boundaries with MADV_HUGEPAGE (advice the kernel may
// ignore); smaller ones come from the C heap, which recycles freed blocks of
// up to that size with their pages already touched. glibc maps every larger
// block afresh anyway, and huge pages fault 512 times less often; the part of
// a last huge page left unused is small beside such a block.
class PageBuffer {
 public:
  static constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
  // glibc's largest mmap threshold on 64-bit.
  static constexpr std::size_t mapped_from = std::size_t{32} << 20;

  // Every byte zero. Throws std::bad_alloc when no memory can be had.
  [[nodiscard]] static PageBuffer zeroed(std::size_t size);
  // Contents unspecified, for a buffer that is about to be overwritten.
  [[nodiscard]] static PageBuffer for_overwrite(std::size_t size);

  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  [[nodiscard]] std::uint8_t* data() const { return data_; }

 private:
  static PageBuffer make(std::size_t size, bool zero);
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;  // the mapping's length, or 0 for a heap block
};

}  // namespace quarn::package::detail
