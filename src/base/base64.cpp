/*
 * Turns bytes into base64 text and back, using the alphabet, reverse table and padding flag each
 * Encoding carries. Encode sizes its output exactly beforehand; Decode reserves an upper bound,
 * fills it group by group and trims it at the end. Decode returns an error at the first bad byte,
 * and no partial output with it.
 */
#include "base/base64.h"

#include <fmt/format.h>

namespace tavik::base64 {

namespace {

Error CorruptInput(size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Encoding::Encode(std::string_view data) const {
  std::string out(EncodedLen(data.size()), '\0');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    *o++ = alphabet_[v >> 18 & 0x3f];
    *o++ = alphabet_[v >> 12 & 0x3f];
    *o++ = alphabet_[v >> 6 & 0x3f];
    *o++ = alphabet_[v & 0x3f];
  }
  // One or two bytes are left over. For "f" (0x66) v is 0x660000, whose top two groups of six bits
  // are 25 and 32, giving "Zg" and, when padded, "Zg==".
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  *o++ = alphabet_[v >> 18 & 0x3f];
  *o++ = alphabet_[v >> 12 & 0x3f];
  if (rest == 2) {
    *o++ = alphabet_[v >> 6 & 0x3f];
    if (pad_) *o++ = '=';
  } else if (pad_) {
    *o++ = '=';
    *o++ = '=';
  }
  return out;
}

// One quantum of up to four characters at a time, newlines skipped, with the
// error positions Go's decoder reports.
Result<std::string> Encoding::Decode(std::string_view src) const {
  // Four characters give at most three bytes; the extra three leave room for a last, incomplete
  // group.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) {
          out.resize(static_cast<size_t>(o - out.data()));
          return out;
        }
        // A single character carries only six bits, too few for a byte, and a padded encoding
        // accepts no short group. The position goes back to the group: "AAAAA" fails at 5 - 1 = 4.
        if (j == 1 || pad_) return Fail(CorruptInput(si - static_cast<size_t>(j)));
        dlen = static_cast<size_t>(j);
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t v = decode_[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's increment so that a newline uses up no slot; j may be -1 for a moment
        // and so must be signed.
        --j;
        continue;
      }
      if (!pad_ || in != '=') return Fail(CorruptInput(si - 1));
      // Padding: only after two or three characters, and then nothing else.
      if (j < 2) return Fail(CorruptInput(si - 1));
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Fail(CorruptInput(si));
      // Two characters yield one byte and three yield two, which the dlen tests below rely on.
      dlen = static_cast<size_t>(j);
      end = true;
      break;
    }
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    *o++ = static_cast<char>(val >> 16);
    if (dlen >= 3) *o++ = static_cast<char>(val >> 8);
    if (dlen == 4) *o++ = static_cast<char>(val);
    if (end) break;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace tavik::base64
