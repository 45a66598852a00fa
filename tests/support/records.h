// Small builders shared by the model, blob, validation and tile-image suites:
// an independent SHA-256, the debug text of a value, and a local copy of the
// sample application (one tile, one segment loading 1 2 3 4 at the window base).
#pragma once

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "quarn/package.h"

namespace quarn::package::test_records {

// SHA-256 of `bytes`, computed with OpenSSL, independent of the library.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Digest sha256(std::string_view text);

// A blob whose digest matches its bytes.
[[nodiscard]] Blob blob_of(Bytes bytes);

// `count` bytes counting up from `first`, wrapping at 256.
[[nodiscard]] Bytes counting_bytes(std::size_t count, std::uint8_t first = 1);

// The sample application: blob 0 = 1 2 3 4; tile 0 with entry point 0x4c000,
// command address 0x4c100, diagnostic address 0x4c200 and one segment at
// 0x4c000, memory size 8, file size 4, blob offset 0, flags 5.
[[nodiscard]] Application sample_application();

// The debug text form of any value with an operator<<.
template <class T>
[[nodiscard]] std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace quarn::package::test_records
