// A structure-aware round trip: an application built from the fuzzer's
// bytes, mostly valid and sometimes not, with texts that are sometimes not
// UTF-8 and blob digests that are sometimes wrong. Its operations must
// behave, and what write produces must read back as check_round_trip
// predicts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "properties.h"

namespace {

using namespace quarn::package;

// Values near the edges that the rules and the encoding care about.
std::uint32_t u32(FuzzedDataProvider& in) {
  static constexpr std::uint32_t edges[] = {0,       1,       4,       0x4c000, 0x4bfff, 0xe8000, 0xe7fff,
                                            0x9c000, 0xffff,  1u << 29, 0x7fffffff, 0xfffffffe, 0xffffffff};
  if (in.ConsumeBool()) return in.PickValueInArray(edges);
  return in.ConsumeIntegral<std::uint32_t>();
}

std::uint64_t u64(FuzzedDataProvider& in) {
  static constexpr std::uint64_t edges[] = {0, 1, 0xffffffff, 0x100000000, ~std::uint64_t{0}, ~std::uint64_t{0} - 1};
  if (in.ConsumeBool()) return in.PickValueInArray(edges);
  return in.ConsumeIntegral<std::uint64_t>();
}

// Mostly UTF-8 (bytes above 0x7f are replaced), sometimes raw bytes.
std::string text(FuzzedDataProvider& in) {
  const bool raw = in.ConsumeIntegralInRange(0, 15) == 0;
  std::string value = in.ConsumeRandomLengthString(64);
  if (!raw) {
    for (char& c : value) {
      if (static_cast<unsigned char>(c) >= 0x80) c = static_cast<char>(c & 0x7f);
    }
    if (in.ConsumeIntegralInRange(0, 7) == 0) value += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  }
  return value;
}

// A count that is usually small and now and then large enough to take a
// list, and with it the package, past the reading limits.
std::size_t count(FuzzedDataProvider& in, std::size_t small) {
  if (in.ConsumeIntegralInRange(0, 2047) == 0) return in.ConsumeIntegralInRange<std::size_t>(0, 1'400'000);
  return in.ConsumeIntegralInRange<std::size_t>(0, small);
}

Bytes blob_bytes(FuzzedDataProvider& in) {
  Bytes bytes;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // whatever the fuzzer gives: mostly incompressible
      bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 12'000));
      break;
    case 1:  // one repeated byte: several zstd blocks
      bytes.assign(in.ConsumeIntegralInRange<std::size_t>(0, 400'000), in.ConsumeIntegral<std::uint8_t>());
      break;
    case 2: {  // a short pattern, repeated
      const Bytes pattern = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 16));
      const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 70'000);
      for (std::size_t i = 0; !pattern.empty() && i < length; ++i) bytes.push_back(pattern[i % pattern.size()]);
      break;
    }
    default:
      break;  // empty
  }
  return bytes;
}

Segment segment(FuzzedDataProvider& in, const Application& app, std::uint32_t& next_address) {
  Segment s;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {  // anything at all
    s = {.address = u32(in), .memory_size = u32(in), .blob = u64(in), .blob_offset = u64(in),
         .file_size = u32(in), .flags = u32(in)};
    return s;
  }
  // Valid by construction, unless the window is used up: laid after the
  // previous segment, file bytes taken from a blob that has them.
  s.address = next_address + in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
  s.memory_size = in.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
  if (!app.blobs.empty() && in.ConsumeBool()) {
    s.blob = in.ConsumeIntegralInRange<std::uint64_t>(0, app.blobs.size() - 1);
    const std::uint64_t length = app.blobs[s.blob].bytes.size();
    s.blob_offset = in.ConsumeIntegralInRange<std::uint64_t>(0, length);
    s.file_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({length - s.blob_offset, s.memory_size, in.ConsumeIntegral<std::uint16_t>()}));
  }
  s.flags = in.ConsumeIntegral<std::uint32_t>();
  if (in.ConsumeIntegralInRange(0, 15) == 0) s.memory_size = tile_memory_end - std::min(s.address, tile_memory_end);
  next_address = s.address + s.memory_size;
  return s;
}

std::vector<RegionSlice> region_slices(FuzzedDataProvider& in) {
  std::vector<RegionSlice> slices(count(in, 4));
  for (std::size_t i = 0; i < slices.size() && in.remaining_bytes() > 0; ++i) {
    slices[i] = {.tile = u32(in), .tile_address = u32(in), .file_offset = u64(in), .size = u64(in)};
  }
  return slices;
}

std::vector<HostSlice> host_slices(FuzzedDataProvider& in) {
  std::vector<HostSlice> slices(count(in, 4));
  for (std::size_t i = 0; i < slices.size() && in.remaining_bytes() > 0; ++i) {
    slices[i] = {.page = u32(in), .page_offset = u64(in), .file_offset = u64(in), .size = u64(in)};
  }
  return slices;
}

std::vector<Binding> bindings(FuzzedDataProvider& in) {
  std::vector<Binding> list(count(in, 4));
  for (std::size_t i = 0; i < list.size() && in.remaining_bytes() > 0; ++i) {
    Binding& b = list[i];
    b.name = text(in);
    b.dtype = text(in);
    b.shape.resize(count(in, 6));
    for (std::size_t k = 0; k < b.shape.size() && in.remaining_bytes() > 0; ++k) b.shape[k] = u32(in);
    b.slices = region_slices(in);
  }
  return list;
}

Application application(FuzzedDataProvider& in) {
  Application app;
  app.compiler_version = text(in);
  for (std::size_t i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    Bytes bytes = blob_bytes(in);
    if (in.ConsumeIntegralInRange(0, 15) == 0) {  // a digest that is not the content's
      Blob blob{.digest = {}, .bytes = std::move(bytes)};
      for (auto& byte : blob.digest) byte = in.ConsumeIntegral<std::uint8_t>();
      app.blobs.push_back(std::move(blob));
    } else if (in.ConsumeBool()) {
      app.add_blob(std::move(bytes));
    } else {  // appended directly: equal contents stay two blobs, as the reader keeps them
      const Digest digest = quarn::package::fuzz::sha256(bytes);
      app.blobs.push_back(Blob{.digest = digest, .bytes = std::move(bytes)});
    }
  }

  std::uint32_t tile_number = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  for (std::size_t i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    TileImage tile{.physical_tile = tile_number, .entry_point = u32(in), .command_address = u32(in),
                   .diagnostic_address = u32(in), .segments = {}};
    tile_number += in.ConsumeIntegralInRange<std::uint32_t>(0, 3) == 0 ? 0 : 1;  // sometimes a duplicate
    std::uint32_t next_address = tile_memory_base;
    for (std::size_t k = count(in, 6); k > 0 && in.remaining_bytes() > 0; --k) {
      tile.segments.push_back(segment(in, app, next_address));
    }
    if (tile.segments.size() > 1 && in.ConsumeBool()) std::swap(tile.segments.front(), tile.segments.back());
    app.tiles.push_back(std::move(tile));
  }

  app.inputs = bindings(in);
  app.outputs = bindings(in);
  app.weights = bindings(in);

  HostExchange& host = app.host_exchange;
  host.startup_mark = u32(in);
  host.command_page = u32(in);
  host.command_offset = u64(in);
  host.pages.resize(count(in, 4));
  for (std::size_t i = 0; i < host.pages.size() && in.remaining_bytes() > 0; ++i) host.pages[i] = {u32(in), u64(in)};
  host.attach_order.resize(count(in, 4));
  for (std::size_t i = 0; i < host.attach_order.size() && in.remaining_bytes() > 0; ++i) host.attach_order[i] = u32(in);
  host.calls.resize(count(in, 3));
  for (std::size_t i = 0; i < host.calls.size() && in.remaining_bytes() > 0; ++i) {
    HostCall& call = host.calls[i];
    call.name = text(in);
    call.command = u32(in);
    call.phases = u32(in);
    call.inputs = host_slices(in);
    call.outputs = host_slices(in);
  }

  app.entry_points.resize(count(in, 3));
  for (std::size_t i = 0; i < app.entry_points.size() && in.remaining_bytes() > 0; ++i) {
    app.entry_points[i] = {.name = text(in), .command = u32(in)};
  }
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Application app = application(in);
  quarn::package::fuzz::check_operations(app);
  quarn::package::fuzz::check_round_trip(app);
  return 0;
}
