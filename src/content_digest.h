// The SHA-256 digest of a file's bytes, to compare a file this run is still writing with a later
// record of the same name without keeping either in memory. A cryptographic digest, so that no
// two contents crafted to match can pass for one another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

using Digest = std::array<uint8_t, 32>;

// One thread at a time uses it.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  // Appends `n` bytes; the same bytes give the same digest however they are cut into pieces.
  void add(const void* data, size_t n);
  // The digest of every byte added. Called once, after the last add().
  Digest finish();

 private:
  evp_md_ctx_st* md_;
};
