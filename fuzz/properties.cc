// The properties of properties.h, checked against independent
// reconstructions: OpenSSL's SHA-256, a plain UTF-8 decoder and a naive
// tile image.
#include "properties.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "compression.h"

namespace quarn::package::fuzz {

namespace {

// Decodes each sequence from its lead byte (1 to 4 bytes), requires every continuation byte to be
// 10xxxxxx, and rejects overlong forms, values above 0x10ffff and surrogates; for example C0 80
// decodes to 0 with length 2, below the smallest 0x80, so it is refused.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2, code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte past the
    // end is read.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
      code = code << 6 | (byte(i + k) & 0x3f);
    }
    // Indexed by sequence length; entries 0 and 1 are never used because single bytes are accepted
    // earlier.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// Kinds must match; only Invalid errors compare their messages too, so two errors of any other
// kind count as the same.
bool same_error(const PackageError& a, const PackageError& b) {
  if (a.kind() != b.kind()) return false;
  return a.kind() != PackageError::Kind::Invalid || a.message() == b.message();
}

bool is_invalid(const PackageError& error, std::string_view message) {
  return error.kind() == PackageError::Kind::Invalid && error.message() == message;
}

// The image of a valid application's tile, byte by byte.
Bytes naive_image(const Application& app, const TileImage& tile) {
  // The image spans the lowest address to the highest segment end, with the end held in 64 bits so
  // address plus memory_size cannot wrap; segments at 0x100 (size 0x20) and 0x140 (size 0x10) give
  // a 0x50-byte image. Only reached for tiles with segments.
  std::uint32_t base = UINT32_MAX;
  std::uint64_t end = 0;
  for (const Segment& segment : tile.segments) {
    base = std::min(base, segment.address);
    end = std::max<std::uint64_t>(end, std::uint64_t{segment.address} + segment.memory_size);
  }
  Bytes image(end - base, 0);
  // Only file_size bytes are copied; the rest of memory_size stays zero, and a later segment
  // overwrites an earlier one where they overlap.
  for (const Segment& segment : tile.segments) {
    for (std::uint32_t k = 0; k < segment.file_size; ++k) {
      image.at(segment.address - base + k) = app.blobs.at(segment.blob).bytes.at(segment.blob_offset + k);
    }
  }
  return image;
}

// What reading the package written for the valid application `app`, of
// `words` words, must give; none for `app` itself.
std::optional<PackageError::Kind> expected_read_failure(const Application& app, std::uint64_t words,
                                                        bool& digest_mismatch) {
  // The first check that fails decides the kind, in this order: message size, compiler version,
  // blob digests, binding texts, host call names, entry point names; check_round_trip requires
  // read to report that same kind.
  digest_mismatch = false;
  if (words > max_message_words) return PackageError::Kind::Capnp;
  if (!valid_utf8(app.compiler_version)) return PackageError::Kind::Utf8;
  for (const Blob& blob : app.blobs) {
    if (blob.digest != sha256(blob.bytes)) {
      digest_mismatch = true;
      return PackageError::Kind::Invalid;
    }
  }
  for (const auto* bindings : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& binding : *bindings) {
      if (!valid_utf8(binding.name) || !valid_utf8(binding.dtype)) return PackageError::Kind::Utf8;
    }
  }
  for (const HostCall& call : app.host_exchange.calls) {
    if (!valid_utf8(call.name)) return PackageError::Kind::Utf8;
  }
  for (const EntryPoint& entry : app.entry_points) {
    if (!valid_utf8(entry.name)) return PackageError::Kind::Utf8;
  }
  return std::nullopt;
}

// Reads the first four bytes as a little-endian count, takes the header as four bytes plus four
// per count+1 entries padded to a multiple of eight (count 1: 12 bytes padded to 16), and returns
// the words after it.
std::uint64_t message_words(const Bytes& package) {
  const std::uint32_t count = std::uint32_t{package[0]} | std::uint32_t{package[1]} << 8 |
                              std::uint32_t{package[2]} << 16 | std::uint32_t{package[3]} << 24;
  const std::size_t table = 8 * ((std::size_t{count} + 1) / 2 + 1);
  return (package.size() - table) / 8;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

void fail(const char* what, const Application& app) {
  std::cerr << "property broken: " << what << "\n  application: " << app << '\n';
  std::abort();
}

void fail(const char* what, const PackageError& error) {
  std::cerr << "property broken: " << what << "\n  error: " << error << '\n';
  std::abort();
}

// Sums every list, nested ones included: a tile with two segments plus one blob counts 1 + 2 + 1 =
// 4.
std::size_t record_count(const Application& app) {
  std::size_t count = app.blobs.size() + app.tiles.size() + app.entry_points.size();
  for (const TileImage& tile : app.tiles) count += tile.segments.size();
  for (const auto* bindings : {&app.inputs, &app.outputs, &app.weights}) {
    count += bindings->size();
    for (const Binding& binding : *bindings) count += binding.shape.size() + binding.slices.size();
  }
  const HostExchange& host = app.host_exchange;
  count += host.pages.size() + host.attach_order.size() + host.calls.size();
  for (const HostCall& call : host.calls) count += call.inputs.size() + call.outputs.size();
  return count;
}

// Any application may be given; validate may fail only with Invalid, and build_digest only has to
// return.
void check_operations(const Application& app) {
  const auto valid = app.validate();
  if (!valid && valid.error().kind() != PackageError::Kind::Invalid) fail("validate gave a kind other than Invalid");
  (void)app.build_digest();

  // Raised past each tile number it meets, so it is free unless a later tile carries it: tiles 1,
  // 0 leave it at 1, which tile 1 holds, so the unknown-tile check is skipped.
  std::uint32_t unused = 0;
  for (const TileImage& tile : app.tiles) {
    if (tile.physical_tile == unused) ++unused;  // some number no tile carries, when tiles are few
    // tile_image takes the first tile with the number asked for.
    const auto first = std::find_if(app.tiles.begin(), app.tiles.end(),
                                    [&](const TileImage& t) { return t.physical_tile == tile.physical_tile; });
    // Later tiles with a repeated number are skipped, since tile_image of that number describes
    // the first.
    if (&*first != &tile) continue;
    const auto image = app.tile_image(tile.physical_tile);
    if (!image) {
      if (image.error().kind() != PackageError::Kind::Invalid) fail("tile_image gave a kind other than Invalid");
      // On a valid application the only accepted failure is an empty tile reported with that exact
      // message.
      if (valid && !(tile.segments.empty() && is_invalid(image.error(), "tile has no loadable segments"))) {
        fail("tile_image failed on a valid application", image.error());
      }
      continue;
    }
    if (tile.segments.empty()) fail("tile_image of a tile without segments succeeded");
    // The naive image is built only for valid applications, whose segments reference blob bytes
    // that exist.
    if (valid && *image != naive_image(app, tile)) fail("tile_image differs from the naive image", app);
  }
  const bool unused_is_free = std::none_of(app.tiles.begin(), app.tiles.end(),
                                           [&](const TileImage& tile) { return tile.physical_tile == unused; });
  if (unused_is_free) {
    const auto image = app.tile_image(unused);
    if (image || !is_invalid(image.error(), "unknown tile " + std::to_string(unused))) {
      fail("tile_image of an unknown tile did not fail with \"unknown tile N\"");
    }
  }
}

void check_round_trip(const Application& app, std::size_t max_records) {
  if (record_count(app) > max_records) return;
  const auto valid = app.validate();
  // A sentinel byte: a failed write must leave it as the only byte, and a successful one must keep
  // it in front of what it appends.
  Bytes package{0xaa};  // write appends: what was there before must stay
  const auto written = app.write(package);
  if (!written) {
    if (package != Bytes{0xaa}) fail("a failed write changed its output");
    if (!valid) {
      if (!same_error(written.error(), valid.error())) fail("write failed other than validate", written.error());
      return;
    }
    // A valid application may still exceed the format's limits; that failure is accepted only by
    // this message prefix.
    if (written.error().kind() == PackageError::Kind::Invalid &&
        written.error().message().starts_with("too large for a package")) {
      return;
    }
    fail("write failed on a valid application", written.error());
  }
  if (!valid) fail("write succeeded on an invalid application", app);
  // Nine bytes are the sentinel plus the eight-byte minimum header that message_words reads;
  // erasing the sentinel leaves exactly what write produced.
  if (package.size() < 9 || package[0] != 0xaa) fail("write did not append to its output");
  package.erase(package.begin());

  bool digest_mismatch = false;
  const auto expected = expected_read_failure(app, message_words(package), digest_mismatch);
  const auto read = Application::read(package);
  if (!expected) {
    if (!read) fail("a written package did not read back", read.error());
    if (*read != app) fail("a written package read back different", app);
    return;
  }
  if (read) fail("a written package read back where it must fail", app);
  if (read.error().kind() != *expected) fail("a written package failed to read with an unexpected kind", read.error());
  // A digest mismatch must also carry its own message, not just the Invalid kind.
  if (digest_mismatch && !is_invalid(read.error(), "blob digest mismatch")) {
    fail("a wrong blob digest was not reported as such", read.error());
  }
}

// Any read failure is accepted; only what read returns is checked further.
void check_read(std::span<const std::uint8_t> package) {
  const auto app = Application::read(package);
  if (!app) return;
  if (!app->validate()) fail("read returned an application that fails validation", *app);
  for (const Blob& blob : app->blobs) {
    // The library's own closeness test must hold for each blob, so read never reserves memory that
    // the package's bytes do not fill.
    if (!detail::capacity_close_to_size(blob.bytes.capacity(), blob.bytes.size())) {
      std::fprintf(stderr, "blob of %zu bytes in a buffer of %zu\n", blob.bytes.size(), blob.bytes.capacity());
      fail("read returned a blob whose capacity is far beyond its size");
    }
  }
  check_operations(*app);
  check_round_trip(*app);
}

}  // namespace quarn::package::fuzz
