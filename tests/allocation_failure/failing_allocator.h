// An allocator for tests that fails on request: this executable's malloc,
// calloc, realloc, aligned allocations and anonymous mmap count every
// allocation made while armed, fail the chosen one and every later one, and
// keep track of the bytes live, so that a test can run an operation once for
// each allocation point it has and measure what the operation holds at its
// peak. Single-threaded use only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::package::failing_allocator {

// From now on the `fail_from`-th allocation (counting from 1) and every
// later one fail, as when the heap is exhausted.
void arm(std::uint64_t fail_from);
// Stops failing; returns the number of allocations asked for while armed.
std::uint64_t disarm();

// Starts measuring the bytes live (heap blocks at their usable size and
// anonymous mappings) from zero; the peak rises with every allocation.
void start_measuring();
// The most bytes live at once since start_measuring(), beyond what was
// live then.
[[nodiscard]] std::size_t peak_bytes();

}  // namespace quarn::package::failing_allocator
