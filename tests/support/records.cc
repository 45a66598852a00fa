// Builders for the record-level suites; see records.h.
#include "support/records.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quarn::package::test_records {

// Hashes in one EVP_Digest call; a failing return or a written length other than the size of
// Digest throws std::runtime_error, so a test never compares against a partly filled digest.
Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return out;
}

Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The digest is taken while `bytes` still holds the contents, before the move into the blob leaves
// the parameter unspecified.
Blob blob_of(Bytes bytes) {
  Digest digest = sha256(bytes);
  return Blob{.digest = digest, .bytes = std::move(bytes)};
}

Bytes counting_bytes(std::size_t count, std::uint8_t first) {
  Bytes bytes(count);
  // The cast wraps the sum modulo 256: counting_bytes(3, 255) gives 255 0 1.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Application sample_application() {
  Application app;
  app.blobs.push_back(blob_of({1, 2, 3, 4}));
  app.tiles.push_back(TileImage{
      .physical_tile = 0,
      .entry_point = 0x4c000,
      .command_address = 0x4c100,
      .diagnostic_address = 0x4c200,
      .segments = {Segment{.address = 0x4c000, .memory_size = 8, .blob = 0, .blob_offset = 0,
                           .file_size = 4, .flags = 5}},
  });
  return app;
}

}  // namespace quarn::package::test_records
