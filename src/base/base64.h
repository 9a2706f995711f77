// Base64 in the standard and URL-safe alphabets, padded or not, with Go's
// encoding/base64 semantics (its four encodings and its error text).
//
//   std::string s = base64::Std.Encode(bytes);            // "aGk="
//   Result<std::string> raw = base64::RawURL.Decode(key);  // no '=' expected
//   if (!raw) ...  // "illegal base64 data at input byte 7"
//
// Decoding skips '\r' and '\n' anywhere, refuses any other byte outside the
// alphabet, wants exactly the padding its encoding writes ('=' is refused by
// the raw encodings) and, like Go without Strict, accepts non-zero bits
// in the last character. Immutable: the four encodings may be used from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::base64 {

class Encoding {
 public:
  // `alphabet` holds 64 characters; `pad` true writes and expects '='.
  constexpr Encoding(std::string_view alphabet, bool pad) : alphabet_(alphabet), pad_(pad) {
    decode_.fill(0xff);
    for (size_t i = 0; i < 64; ++i) decode_[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }

  std::string Encode(std::string_view data) const;
  // Fails with "illegal base64 data at input byte N" (N counted in `text`).
  [[nodiscard]] Result<std::string> Decode(std::string_view text) const;
  // Length of the encoding of `n` bytes.
  size_t EncodedLen(size_t n) const { return pad_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

 private:
  std::string_view alphabet_;
  bool pad_;
  std::array<uint8_t, 256> decode_{};
};

inline constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr Encoding Std(kStdAlphabet, true);
inline constexpr Encoding URL(kURLAlphabet, true);
inline constexpr Encoding RawStd(kStdAlphabet, false);
inline constexpr Encoding RawURL(kURLAlphabet, false);

}  // namespace tavik::base64
