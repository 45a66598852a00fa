// UTF-8 validation.
#include "utf8.h"

#include <cstring>

namespace quarn::package::detail {

namespace {

constexpr bool is_continuation(std::uint8_t byte) { return (byte & 0xc0) == 0x80; }

}  // namespace

std::expected<std::string_view, Utf8Error> check_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == size) break;
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range allowed for the second byte excludes overlong forms,
    // surrogates and code points above U+10FFFF; later bytes are plain
    // continuation bytes.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return std::unexpected(Utf8Error{.valid_up_to = i, .error_len = 1});
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k == size) return std::unexpected(Utf8Error{.valid_up_to = i, .error_len = std::nullopt});
      const std::uint8_t byte = bytes[i + k];
      const bool ok = k == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
      if (!ok) return std::unexpected(Utf8Error{.valid_up_to = i, .error_len = static_cast<std::uint8_t>(k)});
    }
    i += length;
  }
  return text;
}

}  // namespace quarn::package::detail
