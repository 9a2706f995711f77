/*
 * Builds text from a format string and typed arguments in the manner of Go's fmt, and holds the
 * quoting and float helpers that go with it. SprintfArgsCollect scans the format, fills a Spec for
 * each verb and passes it with the next argument to FormatOne, which picks a text by argument kind
 * and verb and lets Pad apply the width. Mistakes in the format do not fail; they appear in the
 * result as "%!" notes. Quote and Unquote convert between raw text and quoted literals. Floats get
 * their shortest digits from std::to_chars, and LayoutShortest rearranges them into fixed or
 * exponent form.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unicode/uchar.h>

#include "base/duration.h"
#include "base/utf8.h"

namespace tavik {

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r) {
  // ASCII is decided without ICU: 0x20 to 0x7E print, and DEL (0x7F) does not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    // Controls, format characters, separators other than the ASCII space, and unassigned code
    // points land here, so Quote writes them as escapes.
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Two digits are written even for small values: byte 0x01 becomes \x01, so a following character
// cannot be read as part of the number by Unquote.
void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// An ASCII control byte as Go's %q writes it.
void AppendControlEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default: AppendHexByte(out, b);
  }
}

// The parsed form of one verb. A width or precision of -1 means not given, which must stay
// distinct from 0: "%.0f" rounds to an integer, while "%f" uses six decimals.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Width counts runes, not bytes, and text that is already wide enough is never cut. Left alignment
// is tested first, so it wins over zero padding, and zeros are used only for numeric text.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t len = utf8::RuneCount(body);
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With "%05d" and -42 the body has 3 runes and fill is 2, so the pieces "-", "00" and "42"
    // make "-0042".
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntText(const FmtArg& a, const Spec& sp) {
  bool neg = false;
  uint64_t mag;
  if (a.kind() == FmtArg::Kind::kInt) {
    neg = a.i() < 0;
    // Adding 1 before negating avoids overflow for the smallest int64_t: -(min + 1) is 2^63 - 1,
    // and the final + 1 is done unsigned, giving 2^63.
    mag = neg ? static_cast<uint64_t>(-(a.i() + 1)) + 1 : static_cast<uint64_t>(a.i());
  } else {
    mag = a.u();
  }
  int base = 10;
  bool upper = false;
  if (sp.verb == 'x') base = 16;
  if (sp.verb == 'X') base = 16, upper = true;
  if (sp.verb == 'o') base = 8;
  if (sp.verb == 'b') base = 2;
  // Base 2 needs the most room, 64 digits for a 64-bit value, so to_chars cannot run out of space.
  char digits[70];
  auto res = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string d(digits, res.ptr);
  if (upper) {
    for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum digit count, so "%.3d" with 7 gives "007". It comes before the prefix
  // and sign so that neither is counted as a digit.
  if (sp.prec >= 0 && d.size() < static_cast<size_t>(sp.prec)) {
    d.insert(0, static_cast<size_t>(sp.prec) - d.size(), '0');
  }
  if (sp.sharp && base == 16) d.insert(0, upper ? "0X" : "0x");
  // The sign goes in last to stand in front of the prefix: "%#x" with -255 gives "-0xff". A plus
  // flag wins over a space flag.
  if (neg) d.insert(0, "-");
  else if (sp.plus) d.insert(0, "+");
  else if (sp.space) d.insert(0, " ");
  return d;
}

// Works on bytes, not runes, so the result is twice as long as the input: "Hi" becomes "4869".
std::string HexOfBytes(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size() * 2);
  const char* tab = upper ? "0123456789ABCDEF" : kHex;
  for (unsigned char c : s) {
    out.push_back(tab[c >> 4]);
    out.push_back(tab[c & 15]);
  }
  return out;
}

std::string FloatText(double v, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string body;
  // Without a precision, %v and %g take the shortest digits that read back to the same value;
  // every other combination goes through snprintf.
  if ((sp.verb == 'v' || sp.verb == 'g') && sp.prec < 0) {
    body = FormatFloat(v);
  } else {
    char f[16];
    int prec = sp.prec < 0 ? 6 : sp.prec;
    // Builds a C format first: "%%" yields a literal percent sign, so precision 2 and verb f give
    // "%.2f". A 'v' that has a precision is turned into 'g', as C has no such verb.
    std::snprintf(f, sizeof f, "%%.%d%c", prec, sp.verb == 'v' ? 'g' : sp.verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, f, v);
    body = buf;
  }
  // Negative zero passes v >= 0 although its text starts with "-", so the first character is
  // checked too; otherwise the result would be "+-0".
  if (sp.plus && v >= 0 && body[0] != '-') body.insert(0, "+");
  else if (sp.space && v >= 0 && body[0] != '-') body.insert(0, " ");
  return body;
}

const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kDouble: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return "*errors.errorString";
    case FmtArg::Kind::kDuration: return "time.Duration";
    case FmtArg::Kind::kNil: return "<nil>";
  }
  return "?";
}

// Gives the default text without width, precision or flags, for use inside the error notes.
std::string PlainValue(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return std::string(a.str());
    case FmtArg::Kind::kInt: return std::to_string(a.i());
    case FmtArg::Kind::kUint: return std::to_string(a.u());
    case FmtArg::Kind::kDouble: return FormatFloat(a.d());
    case FmtArg::Kind::kBool: return a.u() ? "true" : "false";
    case FmtArg::Kind::kError: return a.err()->message();
    case FmtArg::Kind::kDuration: return FormatDuration(Duration(a.i()));
    case FmtArg::Kind::kNil: return "<nil>";
  }
  return "";
}

// Puts the mistake into the output instead of failing: %d with the string "hi" gives
// "%!d(string=hi)". Nil has no value part, so it reads "%!d(<nil>)".
void BadVerb(std::string& out, const FmtArg& a, char verb) {
  out += "%!";
  out.push_back(verb);
  out += "(";
  out += TypeName(a);
  if (a.kind() != FmtArg::Kind::kNil) {
    out += "=";
    out += PlainValue(a);
  }
  out += ")";
}

// The argument's kind decides which verbs are valid, and a verb that does not fit goes to BadVerb.
// The numeric flag passed to Pad tells it whether zero padding is allowed.
void FormatOne(std::string& out, const FmtArg& a, const Spec& sp) {
  const char v = sp.verb;
  switch (a.kind()) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError: {
      std::string_view s = a.kind() == FmtArg::Kind::kString ? a.str() : std::string_view(a.err()->message());
      if (v == 's' || v == 'v' || (v == 'w' && a.kind() == FmtArg::Kind::kError)) {
        // Cutting to the precision comes before padding, so in "%5.2s" the width is measured on
        // the shortened text.
        if (sp.prec >= 0) s = utf8::TruncateRunes(s, static_cast<size_t>(sp.prec));
        Pad(out, s, sp, false);
      } else if (v == 'q') {
        Pad(out, Quote(s), sp, false);
      } else if (v == 'x' || v == 'X') {
        Pad(out, HexOfBytes(s, v == 'X'), sp, false);
      } else {
        BadVerb(out, a, v);
      }
      return;
    }
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint:
      if (v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        Pad(out, IntText(a, sp), sp, true);
      } else if (v == 'c') {
        std::string s;
        utf8::AppendRune(s, static_cast<char32_t>(a.kind() == FmtArg::Kind::kInt ? a.i() : a.u()));
        Pad(out, s, sp, false);
      } else {
        BadVerb(out, a, v);
      }
      return;
    case FmtArg::Kind::kDouble:
      if (v == 'v' || v == 'f' || v == 'F' || v == 'g' || v == 'G' || v == 'e' || v == 'E') {
        // Only FloatText needs the changed verb; BadVerb still gets the verb as it was written.
        Spec s2 = sp;
        if (v == 'F') s2.verb = 'f';
        Pad(out, FloatText(a.d(), s2), sp, true);
      } else {
        BadVerb(out, a, v);
      }
      return;
    case FmtArg::Kind::kBool:
      if (v == 't' || v == 'v') Pad(out, a.u() ? "true" : "false", sp, false);
      else BadVerb(out, a, v);
      return;
    case FmtArg::Kind::kDuration:
      if (v == 'v' || v == 's') {
        Pad(out, FormatDuration(Duration(a.i())), sp, false);
      } else if (v == 'd') {
        // %d shows the raw tick count of the duration, so it is padded as a number, unlike the
        // readable form.
        Pad(out, std::to_string(a.i()), sp, true);
      } else if (v == 'q') {
        Pad(out, Quote(FormatDuration(Duration(a.i()))), sp, false);
      } else {
        BadVerb(out, a, v);
      }
      return;
    case FmtArg::Kind::kNil:
      if (v == 'v' || v == 's') Pad(out, v == 'v' ? "<nil>" : "%!s(<nil>)", sp, false);
      else BadVerb(out, a, v);
      return;
  }
}

}  // namespace

// One pass over the format with two cursors: i in the text and next in the arguments. Verbs take
// arguments strictly from left to right. wrapped may be null; otherwise the errors formatted with
// %w are appended to it in the order they occur.
std::string SprintfArgsCollect(std::string_view format, std::initializer_list<FmtArg> args,
                               std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  const FmtArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // The format ended right after a percent sign. The same note is written further down when it
    // ends after flags, width or precision.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // Shared by width and precision, and moves i past what it reads. A "*" takes its number from
    // the next argument if that is a signed integer. With no digits *dst keeps its earlier value,
    // so a missing width stays -1.
    auto read_num = [&](int* dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next != args.end() && next->kind() == FmtArg::Kind::kInt) *dst = static_cast<int>((next++)->i());
        return;
      }
      size_t start = i;
      int v = 0;
      // The bound on v ends the loop before int can overflow: the largest value that can be
      // reached is 9999999.
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && v < 1000000) {
        v = v * 10 + (format[i] - '0');
        ++i;
      }
      if (i > start) *dst = v;
    };
    read_num(&sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // Set before reading, so a dot without digits means precision 0: "%.f" acts like "%.0f".
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    utf8::Decoded d = utf8::DecodeRune(format, i);
    i += d.width;
    // A literal percent sign uses up no argument, and flags or width in front of it are dropped.
    if (d.rune == '%') {
      out.push_back('%');
      continue;
    }
    // A verb outside ASCII is replaced by '?', which no kind accepts, so it ends up in BadVerb.
    char verb = d.rune < 0x80 ? static_cast<char>(d.rune) : '?';
    // Scanning goes on after the note, so the remaining text and later verbs still appear in the
    // result.
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    sp.verb = verb;
    // For %v the '+' and '#' flags select Go's struct-field and Go-syntax
    // forms, which plain values do not have; they never add a sign.
    if (verb == 'v') sp.plus = sp.sharp = false;
    // Only an error argument may be wrapped; any other kind is reported as a bad verb and adds
    // nothing to the list.
    if (verb == 'w') {
      if (a.kind() == FmtArg::Kind::kError) {
        if (wrapped) wrapped->push_back(*a.err());
        FormatOne(out, a, sp);
      } else {
        BadVerb(out, a, 'w');
      }
      continue;
    }
    FormatOne(out, a, sp);
  }
  // Unused arguments are listed at the end: format "a" with 1 and "b" gives "a%!(EXTRA int=1,
  // string=b)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; next != args.end(); ++next) {
      if (!first) out += ", ";
      first = false;
      out += TypeName(*next);
      out += "=";
      out += PlainValue(*next);
    }
    out += ")";
  }
  return out;
}

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  return SprintfArgsCollect(format, args, nullptr);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    const char32_t r = d.rune;
    // A one-byte result with the error rune marks an invalid byte, which is kept as \xNN so it is
    // not lost. A genuine U+FFFD takes three bytes in UTF-8 and does not match.
    if (d.width == 1 && r == utf8::kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += d.width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    // Printable text beyond ASCII is copied as it is, so Chinese stays readable in quoted output.
    if (IsPrint(r)) {
      utf8::AppendRune(out, r);
      continue;
    }
    if (r < ' ' || r == 0x7F) {
      AppendControlEscape(out, static_cast<unsigned char>(r));
      continue;
    }
    char buf[16];
    if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    out += buf;
  }
  out.push_back('"');
  return out;
}

// Works byte by byte, which leaves multi-byte UTF-8 alone because all its bytes are 0x80 or above.
// Quotes and backslashes are not escaped, so the result cannot be turned back reliably: a newline
// and a written \n look the same.
std::string EscapeControlBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 0x7F) {
      AppendControlEscape(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Accepts double-quoted, back-quoted and single-quoted literals; the quote character chooses the
// rules. Errors carry one fixed text and no position.
Result<std::string> Unquote(std::string_view s) {
  const Error bad("invalid syntax");
  // Guarantees two separate quote characters, so a single quote mark is not taken as both ends.
  if (s.size() < 2) return Fail(bad);
  const char q = s.front();
  if (q != s.back() || (q != '"' && q != '`' && q != '\'')) return Fail(bad);
  std::string_view body = s.substr(1, s.size() - 2);
  // Back-quoted text has no escapes; backslashes and newlines are kept, and carriage returns are
  // dropped.
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return Fail(bad);
    std::string out;
    for (char c : body) if (c != '\r') out.push_back(c);
    return out;
  }
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == q || c == '\n') return Fail(bad);
    // Counts source items, with an escape as one, for the single-quote check at the end.
    ++runes;
    if (c != '\\') {
      utf8::Decoded d = utf8::DecodeRune(body, i);
      out.append(body.substr(i, d.width));
      i += d.width;
      continue;
    }
    // A backslash as the last character of the body has nothing to escape.
    if (++i >= body.size()) return Fail(bad);
    char e = body[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': case '"':
        // Only the surrounding kind of quote may be escaped, so \' is an error inside double
        // quotes.
        if (e != q) return Fail(bad);
        out.push_back(e);
        break;
      case 'x': case 'u': case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // All digits must be present before any is read; i already points past the escape letter.
        // Eight hex digits fill uint32_t exactly, so v cannot overflow.
        if (i + n > body.size()) return Fail(bad);
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = HexVal(body[i + k]);
          if (h < 0) return Fail(bad);
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Surrogates and values above the largest rune have no valid UTF-8 form.
          if (v > utf8::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return Fail(bad);
          utf8::AppendRune(out, v);
        }
        break;
      }
      default:
        // Octal needs exactly three digits, the first already in e. \101 runs 1, 8, 65 and gives
        // "A"; \400 is 256, does not fit a byte and fails.
        if (e >= '0' && e <= '7') {
          if (i + 2 > body.size()) return Fail(bad);
          int v = e - '0';
          for (int k = 0; k < 2; ++k) {
            char o = body[i + static_cast<size_t>(k)];
            if (o < '0' || o > '7') return Fail(bad);
            v = v * 8 + (o - '0');
          }
          if (v > 255) return Fail(bad);
          i += 2;
          out.push_back(static_cast<char>(v));
          break;
        }
        return Fail(bad);
    }
  }
  // A single-quoted literal holds exactly one character, so both '' and 'ab' fail.
  if (q == '\'' && runes != 1) return Fail(bad);
  return out;
}

namespace {

// Lays out std::to_chars' shortest scientific form "[-]d[.ddd]e[+-]XX" in
// fixed or exponent notation.
std::string LayoutShortest(std::string_view sci, int min_exp, int max_exp) {
  // sci is "[-]d[.ddd]e[+-]XX".
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  // From here the number is a digit string and an exponent: 1234.5 arrives as "1.2345e+03" and
  // becomes digits "12345" with exp 3.
  size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // An 'e' beyond index 1 means a decimal point sits there; the digits after it start at index 2.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // Fixed notation covers exponents from min_exp up to but not including max_exp.
  if (exp < min_exp || exp >= max_exp) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e+06", and three where needed.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00123 the digits are "123" and exp is -3, so two zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // Number of digits before the point. With exp 3 it is 4: "12345" splits into "1234.5", while
  // "12" is filled up with zeros to "1200".
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out.push_back('.');
    out += digits.substr(int_len);
  }
  return out;
}

}  // namespace

std::string FormatFloatShortest(double v, int min_exp, int max_exp) {
  // NaN and infinity must return before the layout step, which expects digits and an 'e'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return LayoutShortest(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), min_exp, max_exp);
}

// Separate from the double version because the shortest digits depend on the type: 0.1f gives
// "0.1" here, but widened to double it would give "0.10000000149011612".
std::string FormatFloatShortest(float v, int min_exp, int max_exp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return LayoutShortest(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), min_exp, max_exp);
}

}  // namespace tavik

namespace tavik {
// The limits keep 0.0001 and 100000 in fixed form, while 0.00001 becomes "1e-05" and 1000000
// becomes "1e+06".
std::string FormatFloat(double v) { return FormatFloatShortest(v, -4, 6); }
}  // namespace tavik
