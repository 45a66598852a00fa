// write and read of whole packages (1 MiB, 16 MiB and 63 MiB of blob bytes;
// code-like, zero and random contents; 1,024 tiles of four segments each)
// beside the work each cannot avoid:
//   write: zstd level 3 of every blob with a fresh context, into one output
//          buffer, then two copies of the package bytes into fresh memory
//          (the message built whole, then the sink);
//   read:  one copy of the package bytes into fresh memory (the message
//          buffer), zstd decompression of every Zstd blob and a copy of every
//          Raw blob into fresh memory, and SHA-256 of every decoded blob.
// Throughput counts the blobs' raw bytes on both sides.
#include <capnp/serialize.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "application.capnp.h"
#include "fixtures.h"
#include "ratios.h"

namespace quarn::package::bench {

namespace {

// Where a blob's stored bytes lie in the package, and how they decode.
struct StoredBlob {
  bool zstd = false;
  std::size_t offset = 0;
  std::size_t stored_size = 0;
  std::size_t size = 0;
};

struct PackageFixture {
  Content content{};
  std::size_t blob_bytes = 0;
  Application app;
  Bytes package;
  std::vector<StoredBlob> stored;
  std::size_t compress_bound = 0;  // of the largest blob
};

std::vector<StoredBlob> locate_blobs(const Bytes& package) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(package.data()),
                                              package.size() / sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = UINT64_MAX;
  capnp::FlatArrayMessageReader message(words, options);
  std::vector<StoredBlob> stored;
  for (auto blob : message.getRoot<schema::Application>().getBlobs()) {
    const auto data = blob.getData();
    stored.push_back({.zstd = blob.getCodec() == schema::BlobCodec::ZSTD,
                      .offset = static_cast<std::size_t>(data.begin() - package.data()),
                      .stored_size = data.size(),
                      .size = blob.getUncompressedSize()});
  }
  return stored;
}

// One fixture at a time: the benchmarks of one content and size run one
// after another, and the 63 MiB ones should not keep the others alive.
const PackageFixture& fixture(Content content, std::size_t blob_bytes) {
  static std::unique_ptr<PackageFixture> current;
  if (current && current->content == content && current->blob_bytes == blob_bytes) return *current;
  current.reset();
  auto made = std::make_unique<PackageFixture>();
  made->content = content;
  made->blob_bytes = blob_bytes;
  made->app = make_package_application(content, blob_bytes);
  if (!made->app.write(made->package)) std::abort();
  made->stored = locate_blobs(made->package);
  for (const Blob& blob : made->app.blobs) {
    made->compress_bound = std::max(made->compress_bound, ZSTD_compressBound(blob.bytes.size()));
  }
  current = std::move(made);
  return *current;
}

bool write_library(const PackageFixture& f) {
  Bytes output;
  if (!f.app.write(output)) return false;
  benchmark::DoNotOptimize(output.data());
  return true;
}

bool write_baseline(const PackageFixture& f) {
  bool ok = true;
  std::unique_ptr<std::uint8_t[]> compressed(new std::uint8_t[f.compress_bound]);
  for (const Blob& blob : f.app.blobs) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_loadDictionary(context, nullptr, 0);
    const std::size_t written = ZSTD_compress2(context, compressed.get(), ZSTD_compressBound(blob.bytes.size()),
                                               blob.bytes.data(), blob.bytes.size());
    ZSTD_freeCCtx(context);
    ok = ok && !ZSTD_isError(written);
    benchmark::DoNotOptimize(compressed.get());
  }
  const std::size_t package_size = f.package.size();
  std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[package_size]);
  std::memcpy(message.get(), f.package.data(), package_size);
  benchmark::DoNotOptimize(message.get());
  std::unique_ptr<std::uint8_t[]> sink(new std::uint8_t[package_size]);
  std::memcpy(sink.get(), message.get(), package_size);
  benchmark::DoNotOptimize(sink.get());
  return ok;
}

bool read_library(const PackageFixture& f) {
  auto app = Application::read(f.package);
  if (!app) return false;
  benchmark::DoNotOptimize(app->blobs.data());
  return true;
}

bool read_baseline(const PackageFixture& f) {
  bool ok = true;
  const std::size_t package_size = f.package.size();
  std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[package_size]);
  std::memcpy(message.get(), f.package.data(), package_size);
  std::vector<std::unique_ptr<std::uint8_t[]>> decoded;
  decoded.reserve(f.stored.size());
  for (const StoredBlob& blob : f.stored) {
    std::uint8_t* out = decoded.emplace_back(new std::uint8_t[blob.size]).get();
    const std::uint8_t* stored = message.get() + blob.offset;
    std::size_t length = blob.stored_size;
    if (blob.zstd) {
      ZSTD_DCtx* context = ZSTD_createDCtx();
      ZSTD_DCtx_loadDictionary(context, nullptr, 0);
      length = ZSTD_decompressDCtx(context, out, blob.size, stored, blob.stored_size);
      ZSTD_freeDCtx(context);
      if (ZSTD_isError(length)) return false;
    } else {
      std::memcpy(out, stored, length);
    }
    Digest digest;
    unsigned int digest_length = 0;
    ok = EVP_Digest(out, length, digest.data(), &digest_length, EVP_sha256(), nullptr) == 1 && ok;
    benchmark::DoNotOptimize(digest.data());
  }
  benchmark::DoNotOptimize(decoded.data());
  return ok;
}

const bool registered = [] {
  for (const PackageSize& size : package_sizes) {
    // The targets hold from 16 MiB on; at 1 MiB fixed costs weigh in and the
    // ratio is shown for information.
    const std::optional<double> bound = size.blob_bytes >= (std::size_t{16} << 20) ? std::optional(0.9) : std::nullopt;
    const Target target{.measure = Target::Measure::throughput, .bound = bound};
    for (Content content : contents) {
      const std::string suffix = "/" + std::string(name(content)) + "/" + std::string(size.name);
      const std::size_t bytes = size.blob_bytes;
      const auto pair = [=](bool (*library)(const PackageFixture&), bool (*baseline)(const PackageFixture&)) {
        return [=] {
          const PackageFixture& f = fixture(content, bytes);
          return PairWork{.library = [&f, library] { return library(f); },
                          .baseline = [&f, baseline] { return baseline(f); },
                          .bytes = static_cast<std::int64_t>(f.blob_bytes),
                          .counters = {{"package_MiB", static_cast<double>(f.package.size()) / (1 << 20)}}};
        };
      };
      register_pair("write" + suffix, pair(write_library, write_baseline), target);
      register_pair("read" + suffix, pair(read_library, read_baseline), target);
    }
  }
  return true;
}();

}  // namespace

}  // namespace quarn::package::bench
