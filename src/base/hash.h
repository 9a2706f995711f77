// Hashes and random bytes (OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavik {

// Streaming SHA-256. One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  std::array<uint8_t, 32> Final();
  // Final() as 64 lowercase hexadecimal characters.
  std::string FinalHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);
std::string HexEncode(const void* data, size_t n);
inline std::string HexEncode(std::string_view s) { return HexEncode(s.data(), s.size()); }

// Cryptographically random bytes; aborts if the system has no entropy source.
void RandomBytes(void* out, size_t n);
// 2*n_bytes lowercase hexadecimal characters.
std::string RandomHex(size_t n_bytes);

// Comparison whose time does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavik
