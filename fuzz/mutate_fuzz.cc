// read() of mutated valid packages. The corpus holds packages that the
// library wrote; a custom mutator loads one through the Cap'n Proto runtime,
// makes one to three structured edits (a number set to an edge value, a text
// or data value replaced or broken, a list resized, emptied or replaced by a
// list of zero-size elements, a blob re-encoded as several zstd frames with
// skippable frames between them or as a hand-written frame whose header
// declares another content size, ...), and then usually repairs the blob
// digests and the build digest, so that reading gets past them to the tiles,
// bindings, host exchange, entry points and validation. Now and then it
// mutates the bytes instead, as libFuzzer would.
#include <capnp/any.h>
#include <capnp/dynamic.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "application.capnp.h"
#include "properties.h"

// This is libFuzzer's own byte mutator, used both as the fallback and for byte edits on top of
// structured ones.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using namespace quarn::package;
namespace schema = quarn::package::schema;
using Rng = std::minstd_rand;

// Words and decoded bytes the mutator works with at most; inputs beyond them
// are mutated as bytes only.
constexpr std::uint64_t mutator_traversal_words = 1u << 20;
// Caps the buffer that decoded() allocates. A recorded uncompressed size of 2^64-1 then asks for 8
// MiB, not the declared amount.
constexpr std::size_t max_repair_bytes = 8u << 20;

// Picks a value in [0, below) by modulo of the generator's output. A `below` of 0 gives 0 instead
// of a modulo by zero.
std::uint64_t pick(Rng& rng, std::uint64_t below) { return below == 0 ? 0 : rng() % below; }
bool one_in(Rng& rng, unsigned n) { return pick(rng, n) == 0; }

// Chooses evenly among a fixed edge, current + 1, current - 1 (wrapping, so 0 becomes all ones) or
// random bits. The result is then masked to `bits`: with bits 16, all ones becomes 0xffff and
// 0xffff + 1 becomes 0.
std::uint64_t edge_value(Rng& rng, unsigned bits, std::uint64_t current) {
  static constexpr std::uint64_t edges[] = {0,       1,       2,          4,          0x4c000,     0xe8000,
                                            0x9c000, 0x4bfff, 0xe7fff,    0x1000,     1u << 16,    1u << 29,
                                            1u << 31, 0xffffffff, 0x100000000, ~std::uint64_t{0}};
  std::uint64_t value = 0;
  switch (pick(rng, 4)) {
    case 0: value = edges[pick(rng, std::size(edges))]; break;
    case 1: value = current + 1; break;
    case 2: value = current - 1; break;
    // minstd_rand yields at most 31 bits per call. The two draws are therefore combined with a
    // shift, and bits 31 and 63 of the result stay clear.
    default: value = (std::uint64_t{rng()} << 32) ^ rng(); break;
  }
  return bits == 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
}

// The buffer is grown to max_size (at least one byte) so LLVMFuzzerMutate may lengthen the data up
// to that capacity. It is then cut to the length that call returns.
Bytes mutated_bytes(const std::uint8_t* data, std::size_t size, std::size_t max_size) {
  Bytes bytes(data, data + size);
  bytes.resize(std::max<std::size_t>(max_size, 1));
  bytes.resize(LLVMFuzzerMutate(bytes.data(), size, bytes.size()));
  return bytes;
}

// Five equally likely edits: clear, append one byte from 0x80 to 0xFF, replace with a fixed word,
// append a NUL, or let libFuzzer mutate with room for 16 more bytes.
std::string random_text(Rng& rng, std::string_view current) {
  std::string text(current);
  switch (pick(rng, 5)) {
    case 0: text.clear(); break;
    case 1: text.push_back(static_cast<char>(0x80 + pick(rng, 0x80))); break;  // likely not UTF-8
    case 2: text = "quarn21"; break;
    case 3: text.push_back('\0'); break;
    default: {
      Bytes bytes(text.begin(), text.end());
      bytes = mutated_bytes(bytes.data(), bytes.size(), bytes.size() + 16);
      text.assign(bytes.begin(), bytes.end());
      break;
    }
  }
  return text;
}

// The content that `data` decodes to under `codec`, as the reader would
// decode it with `uncompressed_size` as capacity, or none when it fails.
std::optional<Bytes> decoded(std::uint16_t codec, capnp::Data::Reader data, std::uint64_t uncompressed_size) {
  // Codec 0 is taken as stored and 1 as zstd. Any other codec yields none, so repair_digests
  // leaves such a blob's digest alone.
  if (codec == 0) return Bytes(data.begin(), data.end());
  if (codec != 1) return std::nullopt;
  // ZSTD_decompress runs through every frame and skippable frame in the data, so multi-frame blobs
  // decode whole. Content larger than the capped capacity makes it return an error, and then none.
  Bytes out(std::min<std::uint64_t>(uncompressed_size, max_repair_bytes));
  const std::size_t written = ZSTD_decompress(out.data(), out.size(), data.begin(), data.size());
  if (ZSTD_isError(written)) return std::nullopt;
  out.resize(written);
  return out;
}

// `content` as frames back to back, each with its own parameters, and
// skippable frames here and there.
Bytes several_frames(Rng& rng, const Bytes& content) {
  Bytes out;
  const auto skippable = [&] {
    const std::uint32_t length = static_cast<std::uint32_t>(pick(rng, 12));
    const std::uint32_t magic = 0x184D2A50 + static_cast<std::uint32_t>(pick(rng, 16));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(magic >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    for (std::uint32_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
  };
  std::size_t at = 0;
  // Uses one to four frames. Each piece but the last takes a random 0 to remaining bytes and the
  // last takes the rest, so the lengths always sum to the content size (for example 5000 as 1200 +
  // 0 + 3800). Empty frames can occur.
  const std::size_t pieces = 1 + pick(rng, 4);
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    if (one_in(rng, 2)) skippable();
    const std::size_t length = piece + 1 == pieces ? content.size() - at : pick(rng, content.size() - at + 1);
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, static_cast<int>(1 + pick(rng, 9)));
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, one_in(rng, 3) ? 0 : 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, one_in(rng, 2) ? 1 : 0);
    Bytes frame(ZSTD_compressBound(length));
    const std::size_t written = ZSTD_compress2(context, frame.data(), frame.size(), content.data() + at, length);
    ZSTD_freeCCtx(context);
    // A compression error returns empty bytes, which case 0 of edit_blob then stores as the blob's
    // data.
    if (ZSTD_isError(written)) return {};
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(written));
    at += length;
  }
  if (one_in(rng, 2)) skippable();
  return out;
}

// `content` as one frame written by hand, of raw blocks and RLE blocks,
// whose header declares `declared` as the content size (8 bytes, single
// segment) or no size at all: a header that may lie about the blocks.
Bytes hand_frame(Rng& rng, const Bytes& content, std::optional<std::uint64_t> declared) {
  Bytes out;
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // Writes the magic and then a descriptor byte. 0xe0 selects an 8-byte content size in
  // single-segment mode; 0x00 declares no size and needs the window byte that follows it.
  put(ZSTD_MAGICNUMBER, 4);
  if (declared) {
    out.push_back(0xe0);
    put(*declared, 8);
  } else {
    out.push_back(0x00);
    out.push_back(0x38);  // a window of 128 KiB
  }
  std::size_t at = 0;
  do {
    // Blocks run from 1 to 131072 bytes. Because the loop is a do-while, empty content still gets
    // one empty last raw block.
    const std::size_t length = std::min<std::size_t>(content.size() - at, 1 + pick(rng, 128 * 1024));
    const bool last = at + length == content.size();
    const bool rle = length > 0 && std::all_of(content.begin() + static_cast<std::ptrdiff_t>(at),
                                               content.begin() + static_cast<std::ptrdiff_t>(at + length),
                                               [&](std::uint8_t byte) { return byte == content[at]; });
    // Writes the 3-byte little-endian block header: bit 0 marks the last block, bits 1-2 give the
    // type (0 raw, 1 RLE), and the size starts at bit 3. A last RLE block of 5 bytes gives 1 | 2 |
    // 40 = 43. An RLE block then carries one byte, a raw block all its bytes.
    put((last ? 1 : 0) | (rle ? 1 : 0) << 1 | length << 3, 3);
    if (rle) {
      out.push_back(content[at]);
    } else {
      out.insert(out.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                 content.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    at += length;
  } while (at < content.size());
  return out;
}

void edit_blob(Rng& rng, schema::Blob::Builder blob) {
  // Decoding first lets the re-encodings start from the blob's real content. A blob that does not
  // decode can still take the size, header, length and byte edits.
  const auto content = decoded(blob.getCodec() == schema::BlobCodec::ZSTD ? 1 : 0, blob.getData(),
                               blob.getUncompressedSize());
  // Each of the seven values is equally likely; 5 falls to the default byte mutation.
  switch (pick(rng, 7)) {
    case 6:
      if (content) {  // a hand-written frame whose header may declare anything
        // The declared size may be exact, one more, one less, 3 GiB, 2^64-2 or an edge value. For
        // empty content, size - 1 wraps to 2^64-1.
        const std::uint64_t sizes[] = {content->size(), content->size() + 1, content->size() - 1,
                                       std::uint64_t{3} << 30, ~std::uint64_t{0} - 1, edge_value(rng, 64, 0)};
        std::optional<std::uint64_t> declared;
        if (!one_in(rng, 4)) declared = sizes[pick(rng, std::size(sizes))];
        const Bytes frame = hand_frame(rng, *content, declared);
        blob.setCodec(schema::BlobCodec::ZSTD);
        blob.setData(capnp::Data::Reader(frame.data(), frame.size()));
        // Half the time the recorded uncompressed size also becomes 2^64-1; otherwise it keeps its
        // old value.
        if (one_in(rng, 2)) blob.setUncompressedSize(~std::uint64_t{0});
      }
      break;
    case 0:
      if (content) {
        const Bytes frames = several_frames(rng, *content);
        blob.setCodec(schema::BlobCodec::ZSTD);
        blob.setData(capnp::Data::Reader(frames.data(), frames.size()));
        // The recorded size is set to the content's, so only the frame layout differs from the
        // original.
        blob.setUncompressedSize(content->size());
      }
      break;
    case 1: {  // the recorded size around the content's
      const std::uint64_t size = content ? content->size() : blob.getUncompressedSize();
      const std::uint64_t sizes[] = {0, size - 1, size + 1, ~std::uint64_t{0}, std::uint64_t{3} << 30, 1u << 31};
      blob.setUncompressedSize(sizes[pick(rng, std::size(sizes))]);
      break;
    }
    case 2: {  // a frame header that declares another content size
      Bytes data(blob.getData().begin(), blob.getData().end());
      if (data.size() >= 6) {
        // Overwrites one byte at index 5 to 13, past the 4-byte magic and the descriptor byte,
        // where a frame header keeps window and content size. With exactly 6 bytes only index 5
        // can be hit.
        const std::size_t at = 5 + pick(rng, std::min<std::size_t>(data.size() - 5, 9));
        data[at] = static_cast<std::uint8_t>(rng());
        blob.setData(capnp::Data::Reader(data.data(), data.size()));
      }
      break;
    }
    case 3: {  // a few bytes more or fewer
      Bytes data(blob.getData().begin(), blob.getData().end());
      if (one_in(rng, 2) && !data.empty()) {
        data.resize(pick(rng, data.size()));
      } else {
        for (std::uint64_t i = 1 + pick(rng, 4); i > 0; --i) data.push_back(static_cast<std::uint8_t>(rng()));
      }
      blob.setData(capnp::Data::Reader(data.data(), data.size()));
      break;
    }
    case 4:
      if (content) {  // stored raw
        blob.setCodec(schema::BlobCodec::RAW);
        blob.setData(capnp::Data::Reader(content->data(), content->size()));
      }
      break;
    default: {
      Bytes data(blob.getData().begin(), blob.getData().end());
      data = mutated_bytes(data.data(), data.size(), data.size() + 64);
      blob.setData(capnp::Data::Reader(data.data(), data.size()));
      break;
    }
  }
}

void edit_struct(Rng& rng, capnp::DynamicStruct::Builder target, int depth);

// Editing one element takes two of the six cases; the others resize, copy an element, write raw
// elements or clear the list.
void edit_list(Rng& rng, capnp::DynamicStruct::Builder owner, capnp::StructSchema::Field field, int depth) {
  auto list = owner.get(field).as<capnp::DynamicList>();
  const auto element = list.getSchema().whichElementType();
  const bool structs = element == capnp::schema::Type::STRUCT;
  switch (pick(rng, 6)) {
    case 0:
    case 1:
      if (list.size() != 0) {
        const auto index = static_cast<std::uint32_t>(pick(rng, list.size()));
        if (structs) {
          edit_struct(rng, list[index].as<capnp::DynamicStruct>(), depth + 1);
        } else {
          // Elements that are not structs are read and written as 32-bit unsigned values.
          list.set(index, static_cast<std::uint32_t>(edge_value(rng, 32, list[index].as<std::uint32_t>())));
        }
      }
      break;
    case 2: {  // resized, keeping a prefix; longer lists gain zero elements
      const std::uint32_t old_size = list.size();
      const std::uint32_t sizes[] = {0, old_size + 1, old_size > 0 ? old_size - 1 : 0, old_size * 2 + 1,
                                     static_cast<std::uint32_t>(pick(rng, 300))};
      const std::uint32_t size = sizes[pick(rng, std::size(sizes))];
      // The old list is disowned before init replaces the field, which keeps it readable while its
      // prefix is copied. Resizing from 3 to 7 copies 3 elements and leaves 4 zeroed.
      auto old = owner.disown(field);
      auto fresh = owner.init(field, size).as<capnp::DynamicList>();
      auto kept = old.get().as<capnp::DynamicList>().asReader();
      for (std::uint32_t i = 0; i < std::min(size, old_size); ++i) fresh.set(i, kept[i]);
      break;
    }
    case 3:
      if (list.size() >= 2 && structs) {  // one element copied over another
        const auto from = static_cast<std::uint32_t>(pick(rng, list.size()));
        const auto to = static_cast<std::uint32_t>(pick(rng, list.size()));
        if (from != to) list.set(to, list[from].as<capnp::DynamicStruct>().asReader());
      }
      break;
    case 4: {  // elements of no size at all, or shorter than the schema's
      capnp::AnyStruct::Builder any = owner;
      const std::uint32_t count = static_cast<std::uint32_t>(one_in(rng, 2) ? pick(rng, 1u << 16) : pick(rng, 8));
      // The field's pointer offset from the schema locates the raw pointer slot, so the list
      // written there ignores the schema's element type. It holds void elements, or structs of 0
      // to 2 data words and 0 to 2 pointers, up to 65535 of them.
      const auto pointer = field.getProto().getSlot().getOffset();
      auto slot = any.getPointerSection()[pointer];
      if (one_in(rng, 3)) {
        slot.initAsAnyList(capnp::ElementSize::VOID, count);
      } else {
        slot.initAsListOfAnyStruct(static_cast<std::uint16_t>(pick(rng, 3)), static_cast<std::uint16_t>(pick(rng, 3)),
                                   count);
      }
      break;
    }
    default:
      owner.clear(field);
      break;
  }
}

// Edits only unsigned integers, enums, text, data, lists and structs; a field of any other type
// leaves the struct unchanged.
void edit_field(Rng& rng, capnp::DynamicStruct::Builder target, capnp::StructSchema::Field field, int depth) {
  const auto type = field.getType();
  switch (type.which()) {
    case capnp::schema::Type::UINT16:
      target.set(field, static_cast<std::uint16_t>(edge_value(rng, 16, target.get(field).as<std::uint16_t>())));
      break;
    case capnp::schema::Type::UINT32:
      target.set(field, static_cast<std::uint32_t>(edge_value(rng, 32, target.get(field).as<std::uint32_t>())));
      break;
    case capnp::schema::Type::UINT64:
      target.set(field, edge_value(rng, 64, target.get(field).as<std::uint64_t>()));
      break;
    case capnp::schema::Type::ENUM:
      // Sets the enum to a value from 0 to 3, whatever the number of enumerants.
      target.set(field, capnp::DynamicEnum(type.asEnum(), static_cast<std::uint16_t>(pick(rng, 4))));
      break;
    case capnp::schema::Type::TEXT: {
      if (one_in(rng, 6)) {
        target.clear(field);
        break;
      }
      const std::string text = random_text(rng, std::string_view(target.get(field).as<capnp::Text>().cStr(),
                                                                 target.get(field).as<capnp::Text>().size()));
      target.set(field, capnp::Text::Reader(text.c_str(), text.size()));
      break;
    }
    case capnp::schema::Type::DATA: {
      if (one_in(rng, 6)) {
        target.clear(field);
        break;
      }
      auto current = target.get(field).as<capnp::Data>();
      Bytes data(current.begin(), current.end());
      if (one_in(rng, 2) && !data.empty()) {
        data.pop_back();  // a digest of 31 bytes, say
      } else if (one_in(rng, 2)) {
        data.push_back(static_cast<std::uint8_t>(rng()));
      } else {
        data = mutated_bytes(data.data(), data.size(), data.size() + 64);
      }
      target.set(field, capnp::Data::Reader(data.data(), data.size()));
      break;
    }
    case capnp::schema::Type::LIST:
      edit_list(rng, target, field, depth);
      break;
    case capnp::schema::Type::STRUCT:
      if (one_in(rng, 5)) {
        target.clear(field);
      } else {
        edit_struct(rng, target.get(field).as<capnp::DynamicStruct>(), depth + 1);
      }
      break;
    default:
      break;
  }
}

// One edit somewhere at or below `target`.
void edit_struct(Rng& rng, capnp::DynamicStruct::Builder target, int depth) {
  const auto schema_of = target.getSchema();
  // Blob structs take the blob-specific edits half the time and generic field edits otherwise.
  if (schema_of == capnp::Schema::from<schema::Blob>() && one_in(rng, 2)) {
    edit_blob(rng, target.as<schema::Blob>());
    return;
  }
  const auto fields = schema_of.getFields();
  // Beyond depth 6 the descent stops without an edit, which bounds the recursion through nested
  // structs and lists. A struct with no fields takes no edit either.
  if (fields.size() == 0 || depth > 6) return;
  edit_field(rng, target, fields[static_cast<unsigned>(pick(rng, fields.size()))], depth);
}

// Blob digests of what the blobs decode to, and the build digest of the
// records as they now stand.
void repair_digests(schema::Application::Builder root) {
  // Rebuilds an Application from the compiler version, the blob digests, and each tile's number,
  // entry point and segments, with the command and diagnostic addresses zeroed. build_digest then
  // runs over it.
  Application app;
  app.compiler_version = std::string(root.getCompilerVersion().begin(), root.getCompilerVersion().end());
  for (auto blob : root.getBlobs()) {
    const auto content = decoded(static_cast<std::uint16_t>(blob.getCodec()), blob.getData(), blob.getUncompressedSize());
    Digest digest{};
    // A blob that does not decode keeps its stored digest, while the rebuilt Application gets a
    // value-initialized digest for it.
    if (content) {
      SHA256(content->data(), content->size(), digest.data());
      blob.setSha256(capnp::Data::Reader(digest.data(), digest.size()));
    }
    app.blobs.push_back(Blob{.digest = digest, .bytes = {}});
  }
  for (auto record : root.getTiles()) {
    TileImage tile{.physical_tile = record.getPhysicalTile(), .entry_point = record.getEntryPoint(),
                   .command_address = 0, .diagnostic_address = 0, .segments = {}};
    for (auto segment : record.getSegments()) {
      tile.segments.push_back({.address = segment.getAddress(), .memory_size = segment.getMemorySize(),
                               .blob = segment.getBlobIndex(), .blob_offset = segment.getBlobOffset(),
                               .file_size = segment.getFileSize(), .flags = segment.getFlags()});
    }
    app.tiles.push_back(std::move(tile));
  }
  const Digest digest = app.build_digest();
  root.setBuildDigest(capnp::Data::Reader(digest.data(), digest.size()));
}

std::optional<Bytes> structured_mutation(Rng& rng, const std::uint8_t* data, std::size_t size) {
  // Fewer than 8 bytes cannot hold a message, so the caller falls back to byte mutation.
  if (size < 8) return std::nullopt;
  // The input is copied into a zeroed array of whole words, so the reader gets aligned words and
  // the tail padding is defined.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>((size + 7) / 8);
  std::memset(words.begin(), 0, words.size() * sizeof(capnp::word));
  std::memcpy(words.begin(), data, size);
  capnp::ReaderOptions options;
  // The limit bounds how much of the input setRoot walks; past it the runtime throws and the
  // caller mutates bytes instead.
  options.traversalLimitInWords = mutator_traversal_words;
  capnp::FlatArrayMessageReader reader(words, options);
  capnp::MallocMessageBuilder builder;
  builder.setRoot(reader.getRoot<schema::Application>());

  auto root = builder.getRoot<capnp::DynamicStruct>(capnp::Schema::from<schema::Application>());
  // Applies one to three edits, each starting from the root.
  for (std::uint64_t edits = 1 + pick(rng, 3); edits > 0; --edits) edit_struct(rng, root, 0);
  // Digests are repaired three times in four. The rest keep stale digests, so the digest checks
  // themselves stay exercised.
  if (!one_in(rng, 4)) repair_digests(builder.getRoot<schema::Application>());

  const auto flat = capnp::messageToFlatArray(builder);
  const auto bytes = flat.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  Rng rng(seed);
  // Four in five mutations are structured. A kj exception from reading, copying or editing falls
  // back to byte mutation of the unchanged input.
  if (!one_in(rng, 5)) {
    std::optional<Bytes> mutated;
    try {
      mutated = structured_mutation(rng, data, size);
    } catch (const kj::Exception&) {
      mutated.reset();  // not a message the runtime can copy: mutate the bytes
    }
    // A result that is empty or longer than max_size is dropped in favour of a byte mutation of
    // the original. One in eight accepted results gets a byte mutation on top.
    if (mutated && !mutated->empty() && mutated->size() <= max_size) {
      std::memcpy(data, mutated->data(), mutated->size());
      return one_in(rng, 8) ? LLVMFuzzerMutate(data, mutated->size(), max_size) : mutated->size();
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every input, whether mutated or from the corpus, goes to check_read; 0 is libFuzzer's normal
  // return.
  fuzz::check_read({data, size});
  return 0;
}
