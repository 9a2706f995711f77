/*
 * Wraps OpenSSL's digests, random source and constant-time comparison. A streaming hash sets up
 * its context on construction, takes data in pieces and is finished once; the one-shot SHA-256
 * helper runs on top of it. Text results go through the same lowercase hex encoder.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace tavik {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here because unique_ptr can delete State only where the type is complete.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(const void* data, size_t n) {
  if (n) EVP_DigestUpdate(state_->ctx, data, n);
}

// Ends the digest: the context is not set up again, so no Update or second Final may follow.
std::array<uint8_t, 32> Sha256::Final() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::FinalHex() {
  auto d = Final();
  return HexEncode(d.data(), d.size());
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return HexEncode(out, len);
}

std::string HexEncode(const void* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first: byte 0x3c becomes "3c".
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

void RandomBytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) std::abort();
}

std::string RandomHex(size_t n_bytes) {
  std::vector<unsigned char> b(n_bytes);
  RandomBytes(b.data(), b.size());
  return HexEncode(b.data(), b.size());
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the contents are hidden from timing; the comparison
  // below reads a.size() bytes from both.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavik
