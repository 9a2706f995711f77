/*
 * Reads JSON in one forward pass over text_, with pos_ marking the next unread byte. A value call
 * peeks at the first byte, scans the token, moves pos_ past it and reports it through Tell. open_
 * stacks the containers being read and after_value_ says whether a separator is due, so NextMember
 * and NextElement can handle commas and closers. After each true from either of them the caller
 * must read exactly one value. Fail latches failed_, which makes the reading calls after it fail
 * too.
 */
#include "platform/json/pull.h"

#include <cmath>
#include <cstdint>

#include "base/utf8.h"

namespace tavik::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates never get here, since ReadString joins a pair or refuses it first. For example, 0xE9
// takes the two-byte branch and gives 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void PullReader::SkipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// The size of seen_ doubles as an offset into text_, so bytes skipped since the last token are
// copied along with this one. In "[1, 2]", telling the 2 appends ", 2" to "[1". The append comes
// before Wrote so that the observer finds seen_ ending at the token.
void PullReader::Tell(WriteObserver::Token token, size_t start, size_t end, std::string_view text, double number) {
  if (observer_ == nullptr) return;
  if (end > seen_->size()) seen_->append(text_.substr(seen_->size(), end - seen_->size()));
  observer_->Wrote(token, start, text, number);
}

// Judges by the first byte alone, so "txt" peeks as kBool and is refused only by Bool. It leaves
// pos_ on that byte, which lets callers take pos_ as the token's start.
PullReader::Kind PullReader::Peek() {
  if (failed_) return Kind::kInvalid;
  SkipSpace();
  if (pos_ >= text_.size()) return Kind::kInvalid;
  const char c = text_[pos_];
  switch (c) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return c == '-' || IsDigit(c) ? Kind::kNumber : Kind::kInvalid;
  }
}

bool PullReader::Begin(Kind kind, char open, WriteObserver::Token token) {
  if (Peek() != kind || open_.size() >= kMaxDepth) return Fail();
  Tell(token, pos_, pos_ + 1);
  ++pos_;
  open_.push_back(open);
  // The first member or element has no comma before it.
  after_value_ = false;
  return true;
}

bool PullReader::BeginObject() { return Begin(Kind::kObject, 'o', WriteObserver::Token::kBeginObject); }

bool PullReader::BeginArray() { return Begin(Kind::kArray, 'a', WriteObserver::Token::kBeginArray); }

// Needs a non-empty open_, which both callers check first. False means either that the container
// closed or that the read failed; failed_ tells the two apart.
bool PullReader::AfterValue() {
  const char closer = open_.back() == 'o' ? '}' : ']';
  SkipSpace();
  if (pos_ >= text_.size()) return Fail();
  if (text_[pos_] == closer) {
    Tell(closer == '}' ? WriteObserver::Token::kEndObject : WriteObserver::Token::kEndArray, pos_, pos_ + 1);
    ++pos_;
    open_.pop_back();
    after_value_ = true;  // the container was the parent's value
    return false;
  }
  if (!after_value_) return true;  // the first value, if any, is due
  if (text_[pos_] != ',') return Fail();
  ++pos_;
  SkipSpace();
  // No trailing comma: a value must follow.
  if (pos_ < text_.size() && text_[pos_] == closer) return Fail();
  // If the text ended right after the comma this is still true, and the read of the key or value
  // then fails.
  return true;
}

// A key that contains escapes lives in unescaped_, so reading another escaped string overwrites
// it. Compare or copy the key before reading the value.
bool PullReader::NextMember(std::string_view& key) {
  if (failed_ || open_.empty() || open_.back() != 'o') return Fail();
  if (!AfterValue()) return false;
  SkipSpace();
  const size_t start = pos_;
  // ReadString takes the opening quote for granted, so it is tested here.
  if (pos_ >= text_.size() || text_[pos_] != '"' || !ReadString(key)) return Fail();
  Tell(WriteObserver::Token::kKey, start, pos_, key);
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return Fail();
  ++pos_;
  // Set before the value is read. If that value is a container, Begin clears the flag for the
  // inner level and AfterValue sets it again at the closer.
  after_value_ = true;
  return true;
}

bool PullReader::NextElement() {
  if (failed_ || open_.empty() || open_.back() != 'a') return Fail();
  if (!AfterValue()) return false;
  after_value_ = true;
  return true;
}

bool PullReader::Null() {
  // substr clamps at the end of the text, so a cut-off "nul" compares unequal instead of reading
  // past the end.
  if (Peek() != Kind::kNull || text_.substr(pos_, 4) != "null") return Fail();
  Tell(WriteObserver::Token::kNull, pos_, pos_ + 4);
  pos_ += 4;
  return true;
}

bool PullReader::Bool(bool& out) {
  if (Peek() != Kind::kBool) return Fail();
  const size_t start = pos_;
  if (text_.substr(pos_, 4) == "true") {
    out = true;
    pos_ += 4;
  } else if (text_.substr(pos_, 5) == "false") {
    out = false;
    pos_ += 5;
  } else {
    return Fail();
  }
  Tell(WriteObserver::Token::kBool, start, pos_);
  return true;
}

// Checks the JSON grammar by hand, then converts, because from_chars alone would accept forms such
// as "007" or "inf". pos_ moves only on success; Number turns a false into a failure.
bool PullReader::ReadNumber(std::string_view& text, double& value, bool& integer) {
  const size_t start = pos_;
  size_t i = pos_;
  const size_t n = text_.size();
  if (i < n && text_[i] == '-') ++i;
  if (i >= n || !IsDigit(text_[i])) return false;
  const size_t int_begin = i;
  // A leading 0 stands alone: "012" yields 0, and the "12" left over fails the next separator or
  // end check.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text_[i])) ++i;
  }
  const uint64_t int_digits = i - int_begin;
  uint64_t frac_digits = 0;
  if (i < n && text_[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(text_[i])) return false;
    const size_t frac_begin = i;
    while (i < n && IsDigit(text_[i])) ++i;
    frac_digits = i - frac_begin;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || !IsDigit(text_[i])) return false;
    const bool negative = text_[i - 1] == '-';
    // The tree parser refuses an exponent past 2^31-1 whatever the mantissa,
    // and one that leaves 32 bits once moved by the mantissa's digits (down
    // by one per fraction digit, up by one per integer digit it cannot hold),
    // while from_chars reads 0e99999999999 and 0.00e-2147483647 as 0. The
    // bound here counts every such digit, so it declines all those and a few
    // the tree would take.
    const uint64_t shift = negative ? frac_digits : int_digits - 1;
    const uint64_t limit = negative ? uint64_t{1} << 31 : INT32_MAX;
    uint64_t exponent = 0;
    for (; i < n && IsDigit(text_[i]); ++i) {
      exponent = exponent * 10 + static_cast<uint64_t>(text_[i] - '0');
      // Tested at each digit, so a long exponent is refused before the accumulator could overflow.
      if (exponent > INT32_MAX) return false;
    }
    if (exponent + shift > limit) return false;
  }
  text = text_.substr(start, i - start);
  int64_t s = 0;
  uint64_t u = 0;
  integer = true;
  // Signed is tried first, then unsigned for values above the int64 range. 9223372036854775808
  // reads as unsigned, while 18446744073709551616, 1.0 and 1e3 fall through to double.
  if (internal::ReadsWholly(text, s)) {
    value = static_cast<double>(s);
  } else if (internal::ReadsWholly(text, u)) {
    value = static_cast<double>(u);
  } else {
    integer = false;
    if (!internal::ReadsWholly(text, value) || !std::isfinite(value)) return false;
  }
  pos_ = i;
  return true;
}

bool PullReader::Number(std::string_view& text) {
  if (Peek() != Kind::kNumber) return Fail();
  const size_t start = pos_;
  double value = 0;
  bool integer = false;
  if (!ReadNumber(text, value, integer)) return Fail();
  // The double may be rounded for large integers; the exact digits are in the text that Tell has
  // appended to seen_.
  Tell(integer ? WriteObserver::Token::kInteger : WriteObserver::Token::kNumber, start, pos_, {}, value);
  return true;
}

// A string without escapes is returned as a view into the input, with no copy. The first backslash
// switches to building the result in unescaped_. pos_ moves only on success.
bool PullReader::ReadString(std::string_view& out) {
  // At the opening quote.
  size_t i = pos_ + 1;
  const size_t n = text_.size();
  const size_t begin = i;
  bool ascii = true;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ascii = ascii && c < 0x80;
    ++i;
  }
  // Stopped by the end of the text or by a raw control character, which JSON allows only as an
  // escape.
  if (i >= n || static_cast<unsigned char>(text_[i]) < 0x20) return false;
  if (text_[i] == '"') {
    out = text_.substr(begin, i - begin);
    if (!ascii && !utf8::Valid(out)) return false;
    pos_ = i + 1;
    return true;
  }
  // Escapes: unescaped into the reader's buffer.
  unescaped_.assign(text_.substr(begin, i - begin));
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c != '\\') {
      // Only raw bytes count here. AppendUtf8 writes well-formed sequences, so a string whose
      // non-ASCII characters all come from escapes skips the UTF-8 check.
      ascii = ascii && c < 0x80;
      unescaped_.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= n) return false;
    const char e = text_[i + 1];
    i += 2;
    switch (e) {
      case '"': unescaped_.push_back('"'); break;
      case '\\': unescaped_.push_back('\\'); break;
      case '/': unescaped_.push_back('/'); break;
      case 'b': unescaped_.push_back('\b'); break;
      case 'f': unescaped_.push_back('\f'); break;
      case 'n': unescaped_.push_back('\n'); break;
      case 'r': unescaped_.push_back('\r'); break;
      case 't': unescaped_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at) -> int32_t {
          // Tested before indexing, so an escape cut off by the end of the text gives -1.
          if (at + 4 > n) return -1;
          int32_t v = 0;
          for (size_t k = 0; k < 4; ++k) {
            const int h = HexValue(text_[at + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int32_t cp = hex4(i);
        if (cp < 0) return false;
        i += 4;
        // A low surrogate cannot come first; a high one must be followed at once by an escaped low
        // one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 > n || text_[i] != '\\' || text_[i + 1] != 'u') return false;
          const int32_t low = hex4(i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(unescaped_, static_cast<uint32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  if (i >= n) return false;
  if (!ascii && !utf8::Valid(unescaped_)) return false;
  // This view lasts only until the next escaped string reuses the buffer.
  out = unescaped_;
  pos_ = i + 1;
  return true;
}

bool PullReader::String(std::string_view& out) {
  if (Peek() != Kind::kString) return Fail();
  const size_t start = pos_;
  if (!ReadString(out)) return Fail();
  Tell(WriteObserver::Token::kString, start, pos_, out);
  return true;
}

// Walks nested values with a loop and open_ instead of recursion. It uses the ordinary reading
// calls, so skipped text is checked as strictly as read text and the observer hears of its tokens.
bool PullReader::Skip(std::string_view* span) {
  if (Peek() == Kind::kInvalid) return Fail();
  const size_t start = pos_;
  const size_t base = open_.size();
  std::string_view s;
  bool b = false;
  do {
    if (open_.size() > base) {
      const bool more = open_.back() == 'o' ? NextMember(s) : NextElement();
      // Must come before the test of more, which is false for a failure as well as for a closer.
      if (failed_) return false;
      // Jumps to the loop condition, which ends the loop once the closer has brought open_ back to
      // base.
      if (!more) continue;
    }
    switch (Peek()) {
      case Kind::kObject: BeginObject(); break;
      case Kind::kArray: BeginArray(); break;
      case Kind::kString: String(s); break;
      case Kind::kNumber: Number(s); break;
      case Kind::kBool: Bool(b); break;
      case Kind::kNull: Null(); break;
      case Kind::kInvalid: Fail(); break;
    }
    if (failed_) return false;
  } while (open_.size() > base);
  if (span != nullptr) *span = text_.substr(start, pos_ - start);
  return true;
}

// Returns false without setting failed_. Blank text gives true, so this does not show that a value
// was read.
bool PullReader::AtEnd() {
  if (failed_ || !open_.empty()) return false;
  SkipSpace();
  return pos_ == text_.size();
}

}  // namespace tavik::json
