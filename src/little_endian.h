// Little-endian integers in byte buffers, as the package framing, the zstd
// frame format and the build digest lay them out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::package::detail {

// Stores the low `width` bytes of `value` at `out`, lowest first; returns the
// byte after them.
inline std::uint8_t* put_le(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}
inline std::uint8_t* put_le32(std::uint8_t* out, std::uint32_t value) { return put_le(out, value, 4); }
inline std::uint8_t* put_le64(std::uint8_t* out, std::uint64_t value) { return put_le(out, value, 8); }

// The `width`-byte (at most 4) little-endian number at `bytes`.
inline std::uint32_t get_le(const std::uint8_t* bytes, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
  return value;
}
inline std::uint32_t get_le32(const std::uint8_t* bytes) { return get_le(bytes, 4); }

}  // namespace quarn::package::detail
