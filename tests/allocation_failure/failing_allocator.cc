// The failing allocator: the C allocation functions and mmap, defined in the
// executable so that every library it loads calls them, each forwarding to
// glibc's own allocator (the __libc_ entry points) or to the system call.
#include "failing_allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

extern "C" {
// These glibc entry points do the real work; the overrides below call them instead of malloc and
// its kin, which would re-enter themselves.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace quarn::package::failing_allocator {

namespace {

// While armed, asked counts every allocation attempt, whether it passes or fails, and
// first_failing is the 1-based attempt from which all attempts fail.
std::atomic<bool> armed{false};
std::atomic<std::uint64_t> asked{0};
std::atomic<std::uint64_t> first_failing{0};

// live is signed because freeing a block allocated before start_measuring subtracts bytes that
// were never added, which can take live below zero.
std::atomic<bool> measuring{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

// Counts one allocation; true when it must fail.
bool must_fail() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  // fetch_add returns the count before this call, so the +1 makes it 1-based: with first_failing
  // 3, calls one and two pass, and call three and every later one fail.
  return asked.fetch_add(1, std::memory_order_relaxed) + 1 >= first_failing.load(std::memory_order_relaxed);
}

void gained(std::size_t bytes) {
  if (!measuring.load(std::memory_order_relaxed)) return;
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(bytes);
  std::int64_t high = peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads high. The loop ends once the stored peak is already
  // at least now or the swap succeeds.
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void lost(std::size_t bytes) {
  if (!measuring.load(std::memory_order_relaxed)) return;
  live.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

void* counted(void* block) {
  // The block's usable size is counted, not the size asked for, so free and realloc subtract
  // exactly the same amount through malloc_usable_size.
  if (block != nullptr) gained(malloc_usable_size(block));
  return block;
}

void* refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

void arm(std::uint64_t fail_from) {
  asked.store(0, std::memory_order_relaxed);
  first_failing.store(fail_from, std::memory_order_relaxed);
  armed.store(true, std::memory_order_seq_cst);
}

std::uint64_t disarm() {
  armed.store(false, std::memory_order_seq_cst);
  return asked.load(std::memory_order_relaxed);
}

void start_measuring() {
  live.store(0, std::memory_order_relaxed);
  peak.store(0, std::memory_order_relaxed);
  measuring.store(true, std::memory_order_seq_cst);
}

std::size_t peak_bytes() { return static_cast<std::size_t>(std::max<std::int64_t>(0, peak.load())); }

}  // namespace quarn::package::failing_allocator

using namespace quarn::package::failing_allocator;

extern "C" {

void* malloc(std::size_t size) noexcept { return must_fail() ? refused() : counted(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return must_fail() ? refused() : counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) noexcept {
  // A refused realloc leaves the old block live, so the accounting is left untouched.
  if (must_fail()) return refused();  // the block stays as it was
  const std::size_t before = block != nullptr ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  // With glibc, a null result for size 0 means the block was freed, so its bytes are subtracted. A
  // null result for any other size means the old block is still live.
  if (moved != nullptr || size == 0) lost(before);
  return counted(moved);
}

void free(void* block) noexcept {
  if (block != nullptr) lost(malloc_usable_size(block));
  __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return must_fail() ? refused() : counted(__libc_memalign(alignment, size));
}

// Routing through memalign makes the call count as exactly one allocation.
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // A power of two that is at least sizeof(void*) is a multiple of it. A bad alignment is rejected
  // without counting an allocation, and *out is left unset.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  // An overflowing product is refused before realloc and is not counted, for example count 2^63
  // with size 4.
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

void* valloc(std::size_t size) noexcept { return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size); }

void* mmap(void* address, std::size_t length, int protection, int flags, int file, off_t offset) noexcept {
  // Only anonymous mappings count and can fail. File mappings pass straight through, uncounted and
  // unmeasured.
  const bool anonymous = (flags & MAP_ANONYMOUS) != 0;
  if (anonymous && must_fail()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  // The system call wrapper returns -1 with errno set on failure: MAP_FAILED.
  void* mapped = reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, file, offset));
  if (mapped == MAP_FAILED) return MAP_FAILED;
  // length is added here because munmap subtracts the length it is given.
  if (anonymous) gained(length);
  return mapped;
}

int munmap(void* address, std::size_t length) noexcept {
  if (syscall(SYS_munmap, address, length) != 0) return -1;
  lost(length);  // no file is mapped while measuring
  return 0;
}

}  // extern "C"
