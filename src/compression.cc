// zstd wrappers.
#include "compression.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "try.h"

namespace quarn::package::detail {

namespace {

struct FreeCompression {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct FreeDecompression {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// `code` as an error when zstd says it is one.
std::expected<std::size_t, PackageError> checked(std::size_t code) {
  if (ZSTD_isError(code)) return std::unexpected(PackageError(IoError{ZSTD_getErrorName(code)}));
  return code;
}

PackageError allocation_error() {
  return PackageError(IoError{ZSTD_getErrorName(static_cast<std::size_t>(-ZSTD_error_memory_allocation))});
}

}  // namespace

std::expected<void, PackageError> compress(std::span<const std::uint8_t> input, Bytes& output) {
  std::unique_ptr<ZSTD_CCtx, FreeCompression> context(ZSTD_createCCtx());
  if (!context) return std::unexpected(allocation_error());
  QUARN_RETURN_IF_ERROR(checked(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, compression_level)));
  QUARN_RETURN_IF_ERROR(checked(ZSTD_CCtx_loadDictionary(context.get(), nullptr, 0)));
  output.resize(ZSTD_compressBound(input.size()));
  QUARN_TRY(written, checked(ZSTD_compress2(context.get(), output.data(), output.size(), input.data(), input.size())));
  output.resize(written);
  return {};
}

std::expected<Bytes, PackageError> decompress(std::span<const std::uint8_t> input, std::size_t capacity) {
  std::unique_ptr<ZSTD_DCtx, FreeDecompression> context(ZSTD_createDCtx());
  if (!context) return std::unexpected(allocation_error());
  QUARN_RETURN_IF_ERROR(checked(ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0)));
  Bytes output(capacity);
  QUARN_TRY(written,
            checked(ZSTD_decompressDCtx(context.get(), output.data(), output.size(), input.data(), input.size())));
  output.resize(written);
  return output;
}

std::optional<std::uint64_t> decompressed_bound(std::span<const std::uint8_t> input) {
  const unsigned long long bound = ZSTD_decompressBound(input.data(), input.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return bound;
}

}  // namespace quarn::package::detail
