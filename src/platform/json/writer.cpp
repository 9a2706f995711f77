#include "platform/json/writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that can be copied as they are (without HTML escaping).
constexpr bool IsPlain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t kLows = 0x7f7f7f7f7f7f7f7fULL;

// The high bit of each byte of `low7` (bytes below 0x80) that equals `c`.
constexpr uint64_t BytesEqual(uint64_t low7, unsigned char c) {
  return ~((low7 ^ (kOnes * c)) + kLows) & kHighs;
}

// The number of bytes of the eight at `p` before the first one that is not
// plain ASCII (8 when there is none). Listings are almost all plain ASCII,
// so they are copied a word at a time.
inline size_t PlainPrefix(const char* p, bool escape_html) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const uint64_t low7 = w & kLows;
  uint64_t special = (w & kHighs)                             // >= 0x80
                     | (~(low7 + kOnes * 0x60) & kHighs)      // < 0x20
                     | BytesEqual(low7, '"') | BytesEqual(low7, '\\');
  if (escape_html) special |= BytesEqual(low7, '<') | BytesEqual(low7, '>') | BytesEqual(low7, '&');
  if (special == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) return static_cast<size_t>(std::countr_zero(special)) / 8;
  return static_cast<size_t>(std::countl_zero(special)) / 8;
}

// Writes the escaped form of s[i, end), and of the rest of a character that
// starts before `end`, at `w`; answers where it stopped. Never more than 6
// bytes out per byte in, plus 8 bytes of scratch past its last output.
size_t EscapeInto(std::string_view s, size_t i, size_t end, char*& w, bool escape_html) {
  const char* p = s.data();
  while (i < end) {
    if (s.size() - i >= 8) {
      // The whole word goes out; only its plain prefix counts.
      const size_t plain = PlainPrefix(p + i, escape_html);
      std::memcpy(w, p + i, 8);
      w += plain;
      i += plain;
      if (plain == 8) continue;
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      ++i;
      if (IsPlain(c) && !(escape_html && (c == '<' || c == '>' || c == '&'))) {
        *w++ = static_cast<char>(c);
        continue;
      }
      *w++ = '\\';
      switch (c) {
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        case '\b':
          *w++ = 'b';
          break;
        case '\f':
          *w++ = 'f';
          break;
        case '\n':
          *w++ = 'n';
          break;
        case '\r':
          *w++ = 'r';
          break;
        case '\t':
          *w++ = 't';
          break;
        default:
          std::memcpy(w, "u00", 3);
          w[3] = kHex[c >> 4];
          w[4] = kHex[c & 0xF];
          w += 5;
      }
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s, i);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript source.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      std::memcpy(w, d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      w += 6;
    } else {
      std::memcpy(w, p + i, d.width);
      w += d.width;
    }
    i += d.width;
  }
  return i;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  // Written through a pointer into room made for the worst case, a chunk at
  // a time, the quotes with the first and last chunk: appending piece by
  // piece costs a capacity check per piece, and a listing writes a dozen
  // short strings per row and quotes megabytes of JSON for its text item.
  constexpr size_t kChunk = 4096;
  size_t i = 0;
  do {
    const size_t end = std::min(s.size(), i + kChunk);
    const size_t at = out.size();
    out.resize_and_overwrite(at + (end - i + 8) * 6 + 10, [&](char* buf, size_t) {
      char* w = buf + at;
      if (i == 0) *w++ = '"';
      i = EscapeInto(s, i, end, w, escape_html);
      if (i == s.size()) *w++ = '"';
      return static_cast<size_t>(w - buf);
    });
  } while (i < s.size());
}

namespace {

// Writes AppendQuoted's form of `json`, text a Writer wrote whole, at `w`:
// valid UTF-8 without control characters or line separators, in which only
// quotes and backslashes need escapes. Answers the end. Words go out eight
// bytes at a time, but never past the end of the quoted form: eight bytes
// in make eight bytes out at least.
char* QuoteWrittenAt(char* w, std::string_view json) {
  *w++ = '"';
  const char* p = json.data();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where SSE2 is given (all of x86-64).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (json.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const auto special = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (special == 0) {
      w += 16;
      i += 16;
      continue;
    }
    const auto plain = static_cast<size_t>(std::countr_zero(special));
    w += plain;
    *w++ = '\\';
    *w++ = p[i + plain];
    i += plain + 1;
  }
#endif
  for (; json.size() - i >= 8;) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    const uint64_t low7 = word & kLows;
    // Bytes of multi-byte characters (high bit set) never match.
    const uint64_t special = (BytesEqual(low7, '"') | BytesEqual(low7, '\\')) & ~word;
    std::memcpy(w, p + i, 8);
    if (special == 0) {
      w += 8;
      i += 8;
      continue;
    }
    const size_t plain = std::endian::native == std::endian::little
                             ? static_cast<size_t>(std::countr_zero(special)) / 8
                             : static_cast<size_t>(std::countl_zero(special)) / 8;
    w += plain;
    *w++ = '\\';
    *w++ = p[i + plain];
    i += plain + 1;
  }
  for (; i < json.size(); ++i) {
    if (p[i] == '"' || p[i] == '\\') *w++ = '\\';
    *w++ = p[i];
  }
  *w++ = '"';
  return w;
}

// The quotes and backslashes in `s`, counted many bytes at a time: a byte at
// a time, this pass alone took as long as quoting the text.
size_t CountQuotesAndBackslashes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (n - i >= 16) {
    // Byte counters, each taking at most one per step: summed before 255.
    __m128i counts = _mm_setzero_si128();
    for (int step = 0; step < 255 && n - i >= 16; ++step, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A match is all ones, -1: subtracting it counts one.
      counts = _mm_sub_epi8(counts, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; n - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    const uint64_t low7 = word & kLows;
    const uint64_t found = (BytesEqual(low7, '"') | BytesEqual(low7, '\\')) & ~word;
    // One bit per byte found: their sum by a multiply (std::popcount is a
    // library call on plain x86-64).
    count += static_cast<size_t>(((found >> 7) * kOnes) >> 56);
  }
  for (; i < n; ++i) count += static_cast<size_t>(p[i] == '"') + static_cast<size_t>(p[i] == '\\');
  return count;
}

// AppendQuoted(out, json) for text a Writer wrote whole.
void AppendQuotedWritten(std::string& out, std::string_view json) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + json.size() * 2 + 2, [&](char* buf, size_t) {
    return static_cast<size_t>(QuoteWrittenAt(buf + at, json) - buf);
  });
}

}  // namespace

namespace {

// Room for any finite number's form: a sign, 17 digits and "0.000000" before
// them, or a sign, 17 digits, a point and "e-324".
constexpr size_t kNumberRoom = 32;

// Writes finite `v` at `w` in its shortest round-trip form: decimal for
// 1e-6 <= |v| < 1e21, exponent form with two digits at least outside;
// answers the end. Into a buffer of the caller's, since a listing writes a
// number per row and would otherwise build strings for each.
template <typename F>
char* WriteShortest(char* w, F v) {
  if (v == 0) {
    if (std::signbit(v)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  // "[-]d[.ddd]e(+|-)XX[X]": the shortest digits, which are then laid out.
  char sci[kNumberRoom];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  const char* e = std::find(p, end, 'e');
  char digits[kNumberRoom];
  size_t n = 0;
  digits[n++] = p[0];
  for (const char* d = p + 2; d < e; ++d) digits[n++] = *d;
  int exp = 0;
  for (const char* d = e + 2; d < end; ++d) exp = exp * 10 + (*d - '0');
  if (e[1] == '-') exp = -exp;

  if (exp < -6 || exp >= 21) {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      w = std::copy(digits + 1, digits + n, w);
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    // The exponent as to_chars wrote it, which has two digits at least.
    return std::copy(e + 2, end, w);
  }
  if (exp < 0) {
    *w++ = '0';
    *w++ = '.';
    w = std::fill_n(w, -exp - 1, '0');
    return std::copy(digits, digits + n, w);
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (n <= int_len) return std::fill_n(std::copy(digits, digits + n, w), int_len - n, '0');
  w = std::copy(digits, digits + int_len, w);
  *w++ = '.';
  return std::copy(digits + int_len, digits + n, w);
}

}  // namespace

std::string FormatDouble(double d) {
  if (!std::isfinite(d)) return "";
  char buf[kNumberRoom];
  return std::string(buf, WriteShortest(buf, d));
}

std::string FormatFloat32(float f) {
  if (!std::isfinite(f)) return "";
  char buf[kNumberRoom];
  return std::string(buf, WriteShortest(buf, f));
}

QuotedText::QuotedText(std::string_view text)
    : text_(text), html_safe_(text.find_first_of("<>&") == std::string_view::npos) {
  AppendQuoted(quoted_, text);
  quoted_.push_back(':');
}

void EmbedWrittenTwice(std::string& json, std::string_view head, std::string_view middle, std::string_view tail) {
  const size_t n = json.size();
  const size_t escapes = CountQuotesAndBackslashes(json);
  const size_t body_at = head.size() + n + 2 + escapes + middle.size();
  const size_t size = body_at + n + tail.size();
  // The size is this function's own: libstdc++ 12 hands the callback the
  // grown capacity in its place when the buffer has to grow.
  json.resize_and_overwrite(size, [&](char* buf, size_t) {
    // The text moves to its place at the end first; its quoted form, which
    // ends before that place, is then written from there.
    std::memmove(buf + body_at, buf, n);
    char* w = std::copy(head.begin(), head.end(), buf);
    w = QuoteWrittenAt(w, std::string_view(buf + body_at, n));
    std::copy(middle.begin(), middle.end(), w);
    std::copy(tail.begin(), tail.end(), buf + body_at + n);
    return size;
  });
}

Writer::Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

void Writer::SetError(std::string message) {
  if (!error_) error_ = Error("json: " + std::move(message));
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (wrote_top_) SetError("more than one top-level value");
    wrote_top_ = true;
    return;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.want_value) SetError("object member without a key");
    f.want_value = false;
    return;
  }
  if (f.count++ > 0) out_.push_back(',');
  if (options_.indent) NewLine(stack_.size());
}

bool Writer::BeforeKey() {
  if (stack_.empty() || !stack_.back().object || stack_.back().want_value) {
    SetError("key outside an object");
    return false;
  }
  Frame& f = stack_.back();
  if (f.count++ > 0) out_.push_back(',');
  if (options_.indent) NewLine(stack_.size());
  return true;
}

Writer& Writer::Key(std::string_view key) {
  if (!BeforeKey()) return *this;
  const size_t start = out_.size();
  AppendQuoted(out_, key, options_.escape_html);
  out_.push_back(':');
  if (options_.indent) out_.push_back(' ');
  stack_.back().want_value = true;
  Tell(WriteObserver::Token::kKey, start, key);
  return *this;
}

Writer& Writer::Key(const QuotedText& key) {
  if (options_.escape_html && !key.html_safe_) return Key(key.text());
  if (!BeforeKey()) return *this;
  const size_t start = out_.size();
  out_ += key.quoted_;
  if (options_.indent) out_.push_back(' ');
  stack_.back().want_value = true;
  Tell(WriteObserver::Token::kKey, start, key.text());
  return *this;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  Tell(WriteObserver::Token::kBeginObject, out_.size());
  out_.push_back('{');
  stack_.push_back(Frame{.object = true});
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || !stack_.back().object || stack_.back().want_value) {
    SetError("unbalanced end of object");
    return *this;
  }
  const bool had_members = stack_.back().count > 0;
  stack_.pop_back();
  if (options_.indent && had_members) NewLine(stack_.size());
  const size_t start = out_.size();
  out_.push_back('}');
  Tell(WriteObserver::Token::kEndObject, start);
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  Tell(WriteObserver::Token::kBeginArray, out_.size());
  out_.push_back('[');
  stack_.push_back(Frame{.object = false});
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back().object) {
    SetError("unbalanced end of array");
    return *this;
  }
  const bool had_elements = stack_.back().count > 0;
  stack_.pop_back();
  if (options_.indent && had_elements) NewLine(stack_.size());
  const size_t start = out_.size();
  out_.push_back(']');
  Tell(WriteObserver::Token::kEndArray, start);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  const size_t start = out_.size();
  out_ += "null";
  Tell(WriteObserver::Token::kNull, start);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  const size_t start = out_.size();
  out_ += b ? "true" : "false";
  Tell(WriteObserver::Token::kBool, start);
  return *this;
}

Writer& Writer::Int(int64_t i) {
  BeforeValue();
  const size_t start = out_.size();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
  Tell(WriteObserver::Token::kInteger, start);
  return *this;
}

Writer& Writer::Uint(uint64_t u) {
  BeforeValue();
  const size_t start = out_.size();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
  Tell(WriteObserver::Token::kInteger, start);
  return *this;
}

Writer& Writer::Double(double d) {
  if (!std::isfinite(d)) {
    SetError("unsupported value: " + FormatFloat(d));
    return Null();
  }
  BeforeValue();
  const size_t start = out_.size();
  char buf[kNumberRoom];
  out_.append(buf, WriteShortest(buf, d));
  Tell(WriteObserver::Token::kNumber, start, {}, d);
  return *this;
}

Writer& Writer::Float(float f) {
  if (!std::isfinite(f)) {
    SetError("unsupported value: " + FormatFloat(static_cast<double>(f)));
    return Null();
  }
  BeforeValue();
  const size_t start = out_.size();
  char buf[kNumberRoom];
  out_.append(buf, WriteShortest(buf, f));
  Tell(WriteObserver::Token::kNumber, start, {}, static_cast<double>(f));
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  const size_t start = out_.size();
  AppendQuoted(out_, s, options_.escape_html);
  Tell(WriteObserver::Token::kString, start, s);
  return *this;
}

Writer& Writer::String(const QuotedText& s) {
  if (options_.escape_html && !s.html_safe_) return String(s.text());
  BeforeValue();
  const size_t start = out_.size();
  out_ += s.quoted();
  Tell(WriteObserver::Token::kString, start, s.text());
  return *this;
}

Writer& Writer::WrittenString(std::string_view json) {
  BeforeValue();
  const size_t start = out_.size();
  if (options_.escape_html) {
    AppendQuoted(out_, json, true);
  } else {
    AppendQuotedWritten(out_, json);
  }
  Tell(WriteObserver::Token::kString, start, json);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  const size_t start = out_.size();
  out_ += json;
  Tell(WriteObserver::Token::kRaw, start, json);
  return *this;
}

Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kBool:
      return Bool(*v.if_bool());
    case Value::Kind::kInt:
      return Int(*v.if_int());
    case Value::Kind::kUint:
      return Uint(*v.if_uint());
    case Value::Kind::kDouble:
      return Double(*v.if_double());
    case Value::Kind::kString:
      return String(*v.if_string());
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& e : *v.if_array()) Write(e);
      return EndArray();
    case Value::Kind::kObject: {
      const Object& o = *v.if_object();
      BeginObject();
      if (options_.sort_keys) {
        std::vector<const Member*> sorted;
        sorted.reserve(o.size());
        for (const Member& m : o) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : sorted) Key(m->key).Write(m->value);
      } else {
        for (const Member& m : o) Key(m.key).Write(m.value);
      }
      return EndObject();
    }
    case Value::Kind::kRawNumber:
      return Raw(v.if_raw_number()->text);
  }
  return *this;
}

Result<std::string> Serialize(const Value& v, WriteOptions options) {
  std::string out;
  Writer w(out, options);
  w.Write(v);
  if (w.error()) return Fail(*w.error());
  return out;
}

}  // namespace tavik::json
