// Writes the seed corpus of the fuzz targets: packages written by the
// library, some of them then re-encoded through the Cap'n Proto runtime
// where the writer has no way to produce the shape wanted (a blob of several
// zstd frames with skippable frames, a list of zero-size elements).
//   make_corpus DIR   writes DIR/<name>.pkg for each seed
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "application.capnp.h"
#include "sample.h"

namespace {

using namespace quarn::package;
namespace schema = quarn::package::schema;

// Serializes a seed through the library's own writer. A seed that fails to write ends the run with
// status 1, and since files are written only after every seed is built, such a run writes nothing.
Bytes written(const Application& app) {
  Bytes package;
  if (auto ok = app.write(package); !ok) {
    std::fprintf(stderr, "make_corpus: a seed application does not write\n");
    std::exit(1);
  }
  return package;
}

// `package` copied through the runtime with `edit` applied to its root.
Bytes edited(const Bytes& package, const std::function<void(schema::Application::Builder)>& edit) {
  // The package is copied into a zeroed array of whole 8-byte words because the flat-array reader
  // takes words, not bytes. A 13-byte package takes 2 words, and its last 3 bytes are zero.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>((package.size() + 7) / 8);
  std::memset(words.begin(), 0, words.size() * sizeof(capnp::word));
  std::memcpy(words.begin(), package.data(), package.size());
  capnp::FlatArrayMessageReader reader(words);
  capnp::MallocMessageBuilder builder;
  // setRoot copies the read message into the builder. The edit therefore works on a mutable copy,
  // and the re-serialized result carries whatever the edit left.
  builder.setRoot(reader.getRoot<schema::Application>());
  edit(builder.getRoot<schema::Application>());
  const auto flat = capnp::messageToFlatArray(builder);
  return Bytes(flat.asBytes().begin(), flat.asBytes().end());
}

// Makes one zstd frame of `size` bytes at `level`, optionally recording the content size and a
// checksum. The buffer starts at ZSTD_compressBound and is cut to the frame's length.
Bytes frame(const std::uint8_t* data, std::size_t size, int level, bool content_size, bool checksum) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(size));
  out.resize(ZSTD_compress2(context, out.data(), out.size(), data, size));
  ZSTD_freeCCtx(context);
  return out;
}

// Appends a zstd skippable frame: the magic 0x184D2A50 plus magic_low, then the length, both
// little-endian, then `length` payload bytes counting 0, 1, 2, and so on. For magic_low 15 and
// length 5 that is 4 + 4 + 5 = 13 bytes.
void append_skippable(Bytes& out, std::uint32_t magic_low, std::uint32_t length) {
  const std::uint32_t magic = 0x184D2A50 + magic_low;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(magic >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  for (std::uint32_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(i));
}

// Builds bytes that repeat with the given period: byte i is (i % period) * 7 + 1, truncated to 8
// bits. So pattern(3000, 13) cycles through 1, 8, 15, ..., 85.
Bytes pattern(std::size_t size, std::size_t period) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i % period) * 7 + 1);
  return bytes;
}

// Builds pseudo-random bytes with one 32-bit linear congruential step per byte, keeping bits 16 to
// 23. The same seed always yields the same bytes, so the corpus is reproducible.
Bytes noise(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (auto& byte : bytes) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

// Builds an application that pushes edge values into tiles, bindings, host exchange and entry
// points. These include all-ones 32- and 64-bit fields, empty names and lists, non-ASCII and
// NUL-bearing text, an empty blob and a repeated one.
Application rich() {
  Application app;
  app.compiler_version = "quarn-cc 2.4.1 \xc3\xa9";
  const std::uint64_t code = app.add_blob(pattern(3000, 13));
  const std::uint64_t data = app.add_blob(noise(700, 7));
  const std::uint64_t empty = app.add_blob({});
  app.blobs.push_back(app.blobs[data]);  // an equal blob kept twice
  for (std::uint32_t t = 0; t < 3; ++t) {
    // The tiles are numbered 1, 6 and 11 (t * 5 + 1); the input slices below name tiles 1 and 6.
    TileImage tile{.physical_tile = t * 5 + 1, .entry_point = 0x4c000 + t, .command_address = 0xffffffff,
                   .diagnostic_address = t, .segments = {}};
    tile.segments.push_back({.address = 0x4c000, .memory_size = 4096, .blob = code, .blob_offset = t * 100,
                             .file_size = 2000, .flags = 1});
    tile.segments.push_back({.address = 0x50000, .memory_size = 0, .blob = empty, .blob_offset = 0,
                             .file_size = 0, .flags = 0});
    // The blob index alternates by tile: data for t = 0 and 2, data + 2 for t = 1. memory_size 800
    // exceeds file_size 700.
    tile.segments.push_back({.address = 0x60000, .memory_size = 800, .blob = data + t % 2 * 2, .blob_offset = 0,
                             .file_size = 700, .flags = 0xffffffff});
    // This segment ends exactly at 0xe8000 and takes the code blob's last 16 bytes: offset 2984 +
    // 16 = 3000, the blob's size.
    tile.segments.push_back({.address = 0xe8000 - 16, .memory_size = 16, .blob = code, .blob_offset = 2984,
                             .file_size = 16, .flags = 2});
    app.tiles.push_back(std::move(tile));
  }
  // A fourth tile carries the all-ones tile number and no segments.
  app.tiles.push_back({.physical_tile = 0xffffffff, .entry_point = 0, .command_address = 0,
                       .diagnostic_address = 0, .segments = {}});
  app.inputs = {{.name = "input",
                 .dtype = "f32",
                 .shape = {1, 224, 224, 3},
                 .slices = {{.tile = 1, .tile_address = 0x4c000, .file_offset = 0, .size = 64},
                            {.tile = 6, .tile_address = 0xffffffff, .file_offset = ~0ull, .size = 0}}},
                {.name = "", .dtype = "", .shape = {}, .slices = {}}};
  // The (pointer, length) constructor keeps the embedded NUL; the bare literal would stop at it
  // and give "in".
  app.inputs[0].name = std::string("in\0put", 6);  // a NUL inside a text is carried
  app.outputs = {{.name = "logits", .dtype = "bf16", .shape = {1000}, .slices = {{2, 3, 4, 5}}}};
  app.weights = {{.name = "w", .dtype = "i8", .shape = {0xffffffff}, .slices = {}}};
  app.host_exchange = {.startup_mark = 0xdeadbeef,
                       .command_page = 2,
                       .command_offset = ~0ull,
                       .pages = {{0, 4096}, {1, ~0ull}, {1, 0}},
                       .attach_order = {1, 0, 7},
                       .calls = {{.name = "run", .command = 1, .phases = 3,
                                  .inputs = {{0, 0, 0, 64}}, .outputs = {{1, 8, 16, ~0ull}}},
                                 {.name = "", .command = 0, .phases = 0, .inputs = {}, .outputs = {}}}};
  app.entry_points = {{.name = "main", .command = 1}, {.name = "diag \xe2\x82\xac", .command = 0xffffffff}};
  return app;
}

Application with_blob(Bytes bytes) {
  Application app = tests::sample();
  app.add_blob(std::move(bytes));
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::pair<std::string, Bytes>> seeds;

  seeds.emplace_back("sample", written(tests::sample()));
  seeds.emplace_back("rich", written(rich()));
  seeds.emplace_back("zstd_single_frame", written(with_blob(Bytes(4096, 0))));
  seeds.emplace_back("zstd_many_blocks", written(with_blob(pattern(300'000, 251))));
  seeds.emplace_back("two_segments", written(with_blob(noise(10'000, 3))));

  // rich() is deterministic, so both calls give the same bindings and host exchange. Only these
  // two parts are grafted onto the sample.
  Application bindings_host = tests::sample();
  bindings_host.inputs = rich().inputs;
  bindings_host.host_exchange = rich().host_exchange;
  seeds.emplace_back("bindings_host_exchange", written(bindings_host));

  // The blob 1 of this package as several frames: with and without a
  // recorded content size and a checksum, skippable frames between them.
  const Bytes content = pattern(5000, 17);
  // The 5000 content bytes are split 2000 + 1000 + 2000 across three frames at levels 3, 1 and 19,
  // with differing content-size and checksum flags. Skippable frames of 0, 5 and 3 payload bytes
  // sit before, between and after them. Only the codec and data of blob 1 change; its other fields
  // keep what the writer set.
  seeds.emplace_back("zstd_several_frames", edited(written(with_blob(content)), [&](schema::Application::Builder root) {
    Bytes frames;
    append_skippable(frames, 0, 0);
    const Bytes a = frame(content.data(), 2000, 3, true, false);
    const Bytes b = frame(content.data() + 2000, 1000, 1, false, true);
    const Bytes c = frame(content.data() + 3000, 2000, 19, true, true);
    frames.insert(frames.end(), a.begin(), a.end());
    append_skippable(frames, 15, 5);
    frames.insert(frames.end(), b.begin(), b.end());
    frames.insert(frames.end(), c.begin(), c.end());
    append_skippable(frames, 7, 3);
    auto blob = root.getBlobs()[1];
    blob.setCodec(schema::BlobCodec::ZSTD);
    blob.setData(capnp::Data::Reader(frames.data(), frames.size()));
  }));

  // 1000 empty bindings of no size at all (no data words, no pointers):
  // they read as empty bindings, each charged one word of the budget.
  seeds.emplace_back("zero_size_bindings", edited(written(tests::sample()), [](schema::Application::Builder root) {
    // toAny bypasses the schema, so pointer slot 4 of the root can be replaced by a list of 1000
    // structs with zero data words and zero pointers.
    capnp::AnyStruct::Builder any = capnp::toAny(root);
    any.getPointerSection()[4].initAsListOfAnyStruct(0, 0, 1000);
  }));

  // Each seed becomes DIR/<name>.pkg. A stream that failed to open or write ends the run with
  // status 1, and seeds after it are not written.
  for (const auto& [name, bytes] : seeds) {
    const std::string path = dir + "/" + name + ".pkg";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
