#include "content_digest.h"

#include <openssl/evp.h>

#include <cstdlib>

struct ContentDigest::Ctx {
  EVP_MD_CTX* md = nullptr;
};

ContentDigest::ContentDigest() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Without a context or SHA-256 there is nothing to compare with: never a silent match.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

ContentDigest::~ContentDigest() { EVP_MD_CTX_free(ctx_->md); }

void ContentDigest::add(const void* data, size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx_->md, data, n) != 1) std::abort();
}

Digest ContentDigest::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, d.data(), &len) != 1 || len != d.size()) std::abort();
  return d;
}
