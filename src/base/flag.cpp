/*
 * Turns a list of command-line arguments into typed values. The typed definers share Define, which
 * stores a Flag in formal_, and hand out a pointer into that Flag; Parse later writes through the
 * same field, so callers define first, parse next and read the pointers last. Parse copies the
 * arguments into args_ and lets ParseOne eat them from the front until it meets something that is
 * not a flag, so what remains in args_ is the positional part. Flag::Set turns text into a value
 * and reports a reason, which ParseOne wraps in a message and Failf prints with the flag list.
 */
#include "base/flag.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace tavik::flag {

namespace {

// Selects which one of Flag's value fields is live; Text, Set, IsZeroDefault and Placeholder
// switch on it, so a new kind needs a case in all four.
enum class Kind { kBool, kString, kInt, kFloat, kDuration };

// Go's flag values answer a bad text with these two, not strconv's texts.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Matches exact spellings only: "True" and "T" pass, while "tRUE", "yes" and the empty text give
// nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// strconv.ParseInt(s, 0, 64): sign, then "0x", "0o", "0b" or a leading "0"
// (octal) choose the base; "_" may separate digits after a prefix.
Result<int64_t> ParseInt(std::string_view s) {
  // The sign is taken off first, so the base prefix is looked for behind it: "-0x10" leaves "0x10"
  // and ends as -16.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // Two characters are required so that a plain "0" stays decimal zero. In "017" only the zero is
  // removed and "17" is read as octal, giving 15; "08" fails because 8 is not below the base.
  if (body.size() >= 2 && body[0] == '0') {
    // Setting bit 0x20 folds ASCII upper case to lower, so "0X" and "0x" choose the same base;
    // digits already have that bit and stay unchanged.
    char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16, body.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, body.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, body.remove_prefix(2), prefixed = true;
    else base = 8, body.remove_prefix(1), prefixed = true;
  }
  // Catches the empty text, a lone sign and a bare prefix such as "0x".
  if (body.empty()) return Fail(std::string(kParseError));
  // 128 bits leave headroom: v is at most 2^63 before each step, so multiplying by 16 and adding a
  // digit cannot overflow before the range check below.
  unsigned __int128 v = 0;
  bool last_underscore = prefixed;  // "0x_1" is fine, "1__2" is not
  for (char c : body) {
    if (c == '_') {
      if (!prefixed || last_underscore) return Fail(std::string(kParseError));
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return Fail(std::string(kParseError));
    if (d >= base) return Fail(std::string(kParseError));
    v = v * base + d;
    // The limit here is 2^63, one more than the largest int64_t, because the smallest negative
    // value has that magnitude. The sign is weighed only after the loop.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) {
      return Fail(std::string(kRangeError));
    }
  }
  if (last_underscore && body.back() == '_') return Fail(std::string(kParseError));
  if (!neg && v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    return Fail(std::string(kRangeError));
  }
  // Negating in 128 bits keeps -2^63 representable on the way; negating it as int64_t would
  // overflow.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

}  // namespace

// Holds one defined flag. The definers hand out the address of a value field, so a Flag must stay
// where it is; it lives on the heap behind a unique_ptr, and rearranging the map does not move it.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  Kind kind = Kind::kString;
  // The default rendered by Text at definition time. It is kept apart because Set overwrites the
  // value, while the flag list must go on showing the default.
  std::string default_text;
  bool b = false;
  std::string s;
  int64_t i = 0;
  double f = 0;
  Duration d{};

  std::string Text() const {
    switch (kind) {
      case Kind::kBool: return b ? "true" : "false";
      case Kind::kString: return s;
      case Kind::kInt: return std::to_string(i);
      case Kind::kFloat: return Sprintf("%v", f);
      case Kind::kDuration: return FormatDuration(d);
    }
    return "";
  }

  // Empty on success, else the reason as Go's values give it.
  std::string Set(std::string_view text) {
    switch (kind) {
      case Kind::kBool: {
        // This case and the other parsed kinds read into a local first, so a bad text leaves the
        // previous value or default in place.
        std::optional<bool> v = ParseBool(text);
        if (!v) return std::string(kParseError);
        b = *v;
        return "";
      }
      case Kind::kString:
        s = std::string(text);
        return "";
      case Kind::kInt: {
        Result<int64_t> v = ParseInt(text);
        // ParseInt already fails with one of the two texts above, so its message passes through
        // unchanged, unlike the float and duration errors, which are mapped here.
        if (!v) return v.error().message();
        i = *v;
        return "";
      }
      case Kind::kFloat: {
        Result<double> v = strconv::ParseFloat64(text);
        if (!v) return std::string(Is(v.error(), strconv::ErrRange) ? kRangeError : kParseError);
        f = *v;
        return "";
      }
      case Kind::kDuration: {
        Result<Duration> v = ParseDuration(text);
        if (!v) return std::string(kParseError);
        d = *v;
        return "";
      }
    }
    return "";
  }

  // Compares rendered text instead of the value, so it describes the default even after parsing
  // has changed the flag. Defaults uses it to omit "(default ...)".
  bool IsZeroDefault() const {
    switch (kind) {
      case Kind::kBool: return default_text == "false";
      case Kind::kString: return default_text.empty();
      case Kind::kInt: return default_text == "0";
      case Kind::kFloat: return default_text == "0";
      case Kind::kDuration: return default_text == "0s";
    }
    return false;
  }

  // Go's UnquoteUsage: the placeholder and the help text without quotes.
  std::pair<std::string, std::string> Placeholder() const {
    // Takes the first pair of back quotes: "read `FILE` now" gives "FILE" and "read FILE now". A
    // single unmatched quote is left in the text and the kind picks the placeholder.
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        std::string ph = usage.substr(open + 1, close - open - 1);
        return {ph, usage.substr(0, open) + ph + usage.substr(close + 1)};
      }
    }
    switch (kind) {
      case Kind::kBool: return {"", usage};
      case Kind::kString: return {"string", usage};
      case Kind::kInt: return {"int", usage};
      case Kind::kFloat: return {"float", usage};
      case Kind::kDuration: return {"duration", usage};
    }
    return {"value", usage};
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defined here, where Flag is a complete type, because destroying the unique_ptr values in formal_
// needs that.
FlagSet::~FlagSet() = default;

// Registers a Flag with only name and help filled in; the caller must still set kind, value and
// default_text. The reference is taken before the move and stays good because moving the
// unique_ptr does not move the Flag.
FlagSet::Flag& FlagSet::Define(std::string_view name, std::string_view usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::string(name);
  flag->usage = std::string(usage);
  Flag& ref = *flag;
  formal_[std::string(name)] = std::move(flag);
  return ref;
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  Flag& f = Define(name, usage);
  // The kind has to be set before Text is called, since Text reads the field that kind names. The
  // other definers follow the same order.
  f.kind = Kind::kBool;
  f.b = value;
  f.default_text = f.Text();
  return &f.b;
}

std::string* FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  Flag& f = Define(name, usage);
  f.kind = Kind::kString;
  f.s = std::string(value);
  f.default_text = f.Text();
  return &f.s;
}

int64_t* FlagSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  Flag& f = Define(name, usage);
  f.kind = Kind::kInt;
  f.i = value;
  f.default_text = f.Text();
  return &f.i;
}

double* FlagSet::Float(std::string_view name, double value, std::string_view usage) {
  Flag& f = Define(name, usage);
  f.kind = Kind::kFloat;
  f.f = value;
  f.default_text = f.Text();
  return &f.f;
}

Duration* FlagSet::DurationFlag(std::string_view name, Duration value, std::string_view usage) {
  Flag& f = Define(name, usage);
  f.kind = Kind::kDuration;
  f.d = value;
  f.default_text = f.Text();
  return &f.d;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

void FlagSet::Print(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  // Writes by length because a string_view need not end in a zero byte.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Looks at actual_, which ParseOne fills after a value was accepted; a flag left at its default or
// never defined gives false.
bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    // The length test below counts these characters: "  -x" is exactly 4 and takes a tab, while "
    // -n int" is 8 and puts its help on a new line.
    std::string line = "  -" + name;
    auto [ph, usage] = flag->Placeholder();
    if (!ph.empty()) line += " " + ph;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += strings::ReplaceAll(usage, "\n", "\n    \t");
    if (!flag->IsZeroDefault()) {
      line += flag->kind == Kind::kString ? Sprintf(" (default %q)", flag->default_text)
                                          : Sprintf(" (default %v)", flag->default_text);
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const {
  return (name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_)) + Defaults();
}

// Prints the message before the list, then returns the same message as an error that matches
// ErrParse.
Error FlagSet::Failf(std::string message) {
  Print(message + "\n");
  Print(UsageText());
  return Error(std::move(message), {ErrParse});
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, not a reference, because the erase below would invalidate it while s is still needed.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      // "--" itself is consumed, so it does not show up in Args, whereas a lone "-" was left in
      // place above.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf(Sprintf("bad flag syntax: %s", s)));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "-mode==a" gives the name "mode" and the value "=a". has_value
  // keeps "-mode=" (an empty value) apart from "-mode" (no value yet).
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Checked only after the lookup failed, so a command that defines its own "h" or "help" gets
    // that flag instead.
    if (name == "help" || name == "h") {
      Print(UsageText());
      return Fail(ErrHelp);
    }
    return Fail(Failf(Sprintf("flag provided but not defined: -%s", name)));
  }
  Flag& flag = *it->second;
  if (flag.kind == Kind::kBool) {
    if (has_value) {
      if (std::string why = flag.Set(value); !why.empty()) {
        return Fail(Failf(Sprintf("invalid boolean value %q for -%s: %s", value, name, why)));
      }
    } else {
      flag.Set("true");
    }
  } else {
    // The next argument is taken whatever it looks like, which is what lets "-n -5" work; "-mode
    // -force" likewise sets mode to "-force".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf(Sprintf("flag needs an argument: -%s", name)));
    if (std::string why = flag.Set(value); !why.empty()) {
      return Fail(Failf(Sprintf("invalid value %q for flag -%s: %s", value, name, why)));
    }
  }
  // Reached only when the value was accepted, so a failed flag is not recorded as set.
  actual_[name] = true;
  return true;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    // The loop ends because a true result has removed at least one argument from args_. The first
    // error stops parsing, and values set before it stay set.
    Result<bool> seen = ParseOne();
    if (!seen) return Fail(seen.error());
    if (!*seen) return {};
  }
}

}  // namespace tavik::flag
