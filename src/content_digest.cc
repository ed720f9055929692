#include "content_digest.h"

#include <openssl/evp.h>

#include <cstdlib>

ContentDigest::ContentDigest() : md_(EVP_MD_CTX_new()) {
  // Without a context or SHA-256 there is nothing to compare with: never a silent match.
  if (md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) std::abort();
}

ContentDigest::~ContentDigest() { EVP_MD_CTX_free(md_); }

void ContentDigest::add(const void* data, size_t n) {
  if (n > 0 && EVP_DigestUpdate(md_, data, n) != 1) std::abort();
}

Digest ContentDigest::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_, d.data(), &len) != 1 || len != d.size()) std::abort();
  return d;
}
