// SHA-256 over OpenSSL's EVP interface: one-shot and incremental.
#pragma once

#include <quarn/package.h>

#include <memory>
#include <span>

struct evp_md_ctx_st;

namespace quarn::package::detail {

// SHA-256 of `bytes`.
[[nodiscard]] Digest sha256(std::span<const std::uint8_t> bytes);

// Incremental SHA-256: feeding pieces one after another gives the digest of
// their concatenation. Every call, as sha256() above, throws std::bad_alloc
// when OpenSSL fails, which it does only when it cannot allocate.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  // Ends the digest; the object must not be fed afterwards.
  [[nodiscard]] Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace quarn::package::detail
