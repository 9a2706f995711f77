// JSON parsing (RFC 8259, strict by default) into Value trees.
//
//   Result<Value> v = json::Parse(text);            // the whole text, one value
//
//   json::StreamParser p;                           // the first value of a stream
//   while (!p.done()) { auto n = p.Write(chunk); ... }
//   Result<Value> v = p.Finish();
//
// Numbers: integers that fit int64 (or uint64) stay exact, all others are
// doubles, correctly rounded. Duplicate keys keep the last value, at the
// position of the first. Strings must be valid UTF-8 unless
// allow_invalid_utf8, which repairs bad bytes to U+FFFD. With
// allow_comments, "// …" to the end of the line and "/* … */" may stand
// wherever white space may, and a stream's chunks may split them anywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/json/value.h"

namespace tavik::json {

struct ParseOptions {
  bool allow_comments = false;
  bool allow_trailing_commas = false;
  bool allow_invalid_utf8 = false;
  size_t max_depth = 512;
  // Numbers become RawNumber values holding their text as read.
  bool keep_number_text = false;
};

// Parses `text`, which must hold exactly one value (white space around it
// is allowed). Errors read "json: syntax error at offset 12",
// "json: unexpected end of input".
[[nodiscard]] Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Incremental parser of the first value in a stream of chunks; what follows
// that value is left unread (white space right after it may be consumed).
// One thread at a time.
class StreamParser {
 public:
  explicit StreamParser(const ParseOptions& options = {});
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Feeds the next chunk; returns how many of its bytes belong to the value
  // (fewer than its size once the value is complete).
  [[nodiscard]] Result<size_t> Write(std::string_view chunk);
  // True once a complete value has been read. A number at the very end of
  // input is complete only at Finish.
  bool done() const;
  // Bytes consumed so far.
  size_t consumed() const;
  // Ends the input and returns the value.
  [[nodiscard]] Result<Value> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace internal {

// Which parts of a value a reader of its parse looks at, for ParseGuided.
class ParseGuide {
 public:
  // The guide of member `key`'s value, or of every element's; null keeps
  // only that value's kind.
  virtual const ParseGuide* Member(std::string_view key) const = 0;
  virtual const ParseGuide* Element() const = 0;

 protected:
  ~ParseGuide() = default;
};

// The guide that keeps everything.
const ParseGuide& KeepAll();

// Parse with default options, but of a value whose guide is null (`guide`
// for the whole text) only the kind is kept: an empty object, array or
// string stands in its place; numbers, booleans and null are kept as read.
// The whole text is still checked: any error is Parse's, word for word.
[[nodiscard]] Result<Value> ParseGuided(std::string_view text, const ParseGuide* guide);

}  // namespace internal

}  // namespace tavik::json
