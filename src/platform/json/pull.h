// A pull reader over one JSON text, for decoding a request straight into
// what it fills without building a tree first:
//
//   json::PullReader r(text);
//   std::string_view key;
//   if (!r.BeginObject()) return decline();
//   while (r.NextMember(key)) {
//     if (key == "name") { if (!r.String(name)) return decline(); }
//     else if (!r.Skip()) return decline();
//   }
//   if (r.failed() || !r.AtEnd()) return decline();
//
// It answers yes or no, never why: a caller that meets a no hands the text
// to Parse, whose error is the one to report. So it refuses more than Parse
// does, never less: strict RFC 8259 only, valid UTF-8 only, no lone
// surrogate escapes, numbers that are not int64, uint64 or a finite double,
// nesting deeper than kMaxDepth. Once a call fails, every later call fails.
//
// An observer (a WriteCheck) may be told of the tokens as a Writer writing
// the same value would tell it, with `seen` holding the text read so far:
// each token's bytes end where `seen` ends when it is told.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/writer.h"

namespace tavik::json {

namespace internal {

// Whether all of `text` reads as one N.
template <typename N>
bool ReadsWholly(std::string_view text, N& out) {
  const char* e = text.data() + text.size();
  auto r = std::from_chars(text.data(), e, out);
  return r.ec == std::errc() && r.ptr == e;
}

}  // namespace internal

class PullReader {
 public:
  static constexpr size_t kMaxDepth = 128;

  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

  explicit PullReader(std::string_view text) : text_(text) {}

  // Tells `observer` of every token from here on; `seen` must be empty.
  void Observe(WriteObserver* observer, std::string* seen) {
    observer_ = observer;
    seen_ = seen;
  }

  // The kind of the next value, not consumed; kInvalid when none can begin.
  Kind Peek();

  bool BeginObject();
  // The next member's key (valid until the next call), or false at the end
  // of the object (consumed) or on failure.
  bool NextMember(std::string_view& key);
  bool BeginArray();
  // Whether another element follows; false at the end of the array
  // (consumed) or on failure.
  bool NextElement();

  bool Null();
  bool Bool(bool& out);
  // The number's text as written; it reads as an int64, a uint64 or a
  // finite double.
  bool Number(std::string_view& text);
  // The string, unescaped (valid until the next call).
  bool String(std::string_view& out);
  // Reads one value of any kind; `span` is its text.
  bool Skip(std::string_view* span = nullptr);

  // Only white space is left.
  bool AtEnd();
  bool failed() const { return failed_; }

 private:
  bool Begin(Kind kind, char open, WriteObserver::Token token);
  bool Fail() {
    failed_ = true;
    return false;
  }
  void SkipSpace();
  // After a value inside a container: consumes a ',' or sees the closer.
  bool AfterValue();
  bool ReadString(std::string_view& out);
  bool ReadNumber(std::string_view& text, double& value, bool& integer);
  void Tell(WriteObserver::Token token, size_t start, size_t end, std::string_view text = {},
            double number = 0);

  std::string_view text_;
  size_t pos_ = 0;
  // Open containers, innermost last: true for an object.
  std::string open_;
  // In the innermost container: a value came, a ',' or the closer is due.
  bool after_value_ = false;
  bool failed_ = false;
  std::string unescaped_;
  WriteObserver* observer_ = nullptr;
  std::string* seen_ = nullptr;
};

}  // namespace tavik::json
