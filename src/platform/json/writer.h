// A streaming JSON writer: the caller emits keys and values in the order the
// output must have, and the writer takes care of separators, indentation,
// string escapes and number forms.
//
//   std::string out;
//   json::Writer w(out, {.indent = true});
//   w.BeginObject().Key("score").Double(0.5).Key("ids").BeginArray().Int(1).EndArray();
//   w.EndObject();
//   if (auto err = w.error()) ...;            // out is {"score": 0.5, ...} laid out
//
// Numbers: integers exactly; doubles in their shortest round-trip form,
// decimal for 1e-6 <= |x| < 1e21 ("0.5", "1", "95") and exponent form outside
// ("1e-07", "1e+21"); NaN and infinities cannot be written (null is written
// in their place and error() is set). Strings: invalid UTF-8 becomes \ufffd;
// U+2028 and U+2029 are escaped; with escape_html also <, > and &.
// Indentation puts each element on its own line, two spaces per level, keys
// followed by ": "; empty containers stay "{}" and "[]".
//
// One thread at a time; the writer borrows `out`, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/json/value.h"

namespace tavik::json {

struct WriteOptions {
  bool indent = false;       // two spaces per level
  bool escape_html = false;  // <, >, & as \u003c, \u003e, \u0026
  bool sort_keys = false;    // members of Value objects in byte order of their keys
};

// Sees each token a Writer writes, once its bytes are in the output, for
// checking a value while it is produced instead of parsing it afterwards.
class WriteObserver {
 public:
  enum class Token {
    kBeginObject, kEndObject, kBeginArray, kEndArray, kKey,
    kNull, kBool, kInteger, kNumber, kString, kRaw,
  };
  // The token's bytes begin at `start` in the output (after any separator).
  // `text` is the key or string as given (before escaping and repair);
  // `number` a number's value as given (a float widened).
  virtual void Wrote(Token token, size_t start, std::string_view text, double number) = 0;

 protected:
  ~WriteObserver() = default;
  // While on, the observer is told only of containers' begins and ends and
  // of Raw text: for values it checks no deeper than their kind, where a
  // listing would otherwise cost a call per key and per string.
  void TellContainersOnly(bool on) { containers_only_ = on; }

 private:
  friend class Writer;
  bool containers_only_ = false;
};

// A key or string quoted once, for one written many times over: the
// constant keys of a listing's rows, a folder its thousands of rows share.
class QuotedText {
 public:
  explicit QuotedText(std::string_view text);

  std::string_view text() const { return text_; }
  // text() as a JSON string, without HTML escapes.
  std::string_view quoted() const { return std::string_view(quoted_).substr(0, quoted_.size() - 1); }

 private:
  friend class Writer;
  std::string text_;
  std::string quoted_;  // the JSON string and a ':', the key's form in compact output
  bool html_safe_;      // no <, > or &: quoted() serves escape_html too
};

class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next value is this member's. Only inside an object.
  Writer& Key(std::string_view key);
  Writer& Key(const QuotedText& key);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  Writer& Double(double d);
  // A float in the shortest form that round-trips as a float (0.1f is "0.1").
  Writer& Float(float f);
  Writer& String(std::string_view s);
  Writer& String(const QuotedText& s);
  // String(json) for `json` that a Writer wrote whole (no Raw in it), from a
  // quicker pass that escapes only quotes and backslashes.
  Writer& WrittenString(std::string_view json);
  Writer& Write(const Value& v);
  // Text that is already one JSON value, copied as it is (not checked).
  Writer& Raw(std::string_view json);

  // Tells `observer` (null: none; borrowed) of every token from now on.
  void Observe(WriteObserver* observer) { observer_ = observer; }

  // The first misuse or unwritable value, if any. Sticky.
  const std::optional<Error>& error() const { return error_; }
  // True once one complete top-level value has been written.
  bool complete() const { return stack_.empty() && wrote_top_; }

 private:
  struct Frame {
    bool object;
    size_t count = 0;
    bool want_value = false;  // in an object, after Key
  };
  void BeforeValue();
  // The separator and indent before a key; false, with the error set,
  // outside an object or where a value is due.
  bool BeforeKey();
  void SetError(std::string message);
  void NewLine(size_t depth);
  void Tell(WriteObserver::Token token, size_t start, std::string_view text = {}, double number = 0) {
    using enum WriteObserver::Token;
    if (observer_ == nullptr) return;
    const bool outline = token == kBeginObject || token == kEndObject || token == kBeginArray ||
                         token == kEndArray || token == kRaw;
    if (outline || !observer_->containers_only_) observer_->Wrote(token, start, text, number);
  }

  std::string& out_;
  const WriteOptions options_;
  std::vector<Frame> stack_;
  bool wrote_top_ = false;
  std::optional<Error> error_;
  WriteObserver* observer_ = nullptr;
};

// The value as JSON text. Fails only for values that hold NaN or infinities.
[[nodiscard]] Result<std::string> Serialize(const Value& v, WriteOptions options = {});

// Makes `json`, text a Writer wrote whole (as for WrittenString, without
// HTML escapes), into head + json as a JSON string + middle + json + tail,
// in its own buffer. A tool's reply carries its structured JSON twice; a
// listing's megabytes then take one buffer and are copied only once.
void EmbedWrittenTwice(std::string& json, std::string_view head, std::string_view middle, std::string_view tail);

// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = false);
// The JSON forms of numbers ("" for non-finite values).
std::string FormatDouble(double d);
std::string FormatFloat32(float f);

}  // namespace tavik::json
