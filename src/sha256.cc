// SHA-256 over OpenSSL's EVP interface.
#include "sha256.h"

#include <openssl/evp.h>

#include <new>

namespace quarn::package::detail {

namespace {

// EVP calls fail only when OpenSSL cannot allocate; the digest operations of
// the library have no error path of their own, so that is reported like any
// other exhausted allocation.
void require(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest;
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr));
  return digest;
}

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  require(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
}

Digest Sha256::finish() {
  Digest digest;
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_.get(), digest.data(), &length));
  return digest;
}

}  // namespace quarn::package::detail
