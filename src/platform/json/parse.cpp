#include "platform/json/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::json {

// Appends members without the uniqueness check and restores uniqueness once
// an object is complete, so parsing a large object stays linear-logarithmic.
class ObjectBuilder {
 public:
  static void Append(Object& o, std::string key, Value v) {
    o.members_.push_back(Member{std::move(key), std::move(v)});
  }

  // Later duplicates overwrite the first occurrence and are dropped.
  static void Dedupe(Object& o) {
    auto& m = o.members_;
    if (m.size() < 2) return;
    // The usual object is a few members without a repeat: looking at every
    // pair costs less than the sort's allocations.
    if (m.size() <= 8 && !HasRepeat(m)) return;
    std::vector<size_t> order(m.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable: within a run of equal keys, indices stay ascending.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return m[a].key < m[b].key; });
    std::vector<bool> drop(m.size(), false);
    bool any = false;
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && m[order[j]].key == m[order[i]].key) ++j;
      if (j - i > 1) {
        m[order[i]].value = std::move(m[order[j - 1]].value);
        for (size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
        any = true;
      }
      i = j;
    }
    if (!any) return;
    size_t w = 0;
    for (size_t r = 0; r < m.size(); ++r) {
      if (drop[r]) continue;
      if (w != r) m[w] = std::move(m[r]);
      ++w;
    }
    m.resize(w);
  }

 private:
  static bool HasRepeat(const std::vector<Member>& m) {
    for (size_t i = 1; i < m.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (m[i].key == m[j].key) return true;
      }
    }
    return false;
  }
};

namespace {

namespace bj = boost::json;

// Builds the tree. Guided, it keeps of a value whose guide is null only its
// kind: an empty object, array or string in its place; numbers, booleans and
// null as read. Skipped text is still checked in full, by the parser (syntax,
// UTF-8) and here (numbers in range), so the errors are the whole parse's.
template <bool kGuided>
class TreeHandlerOf {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  TreeHandlerOf(bool repair_utf8, bool keep_number_text, const internal::ParseGuide* guide = nullptr)
      : repair_utf8_(repair_utf8), keep_number_text_(keep_number_text), next_(guide) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    if (Skipping()) return true;
    frames_.push_back(Frame{Value(Array()), {}, next_});
    if constexpr (kGuided) next_ = next_->Element();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    if constexpr (kGuided) {
      if (skip_ > 0 && --skip_ == 0) return Add(Value(Array()));
      if (skip_ > 0) return true;
    }
    return Close();
  }

  bool on_object_begin(bj::error_code&) {
    if (Skipping()) return true;
    frames_.push_back(Frame{Value(Object()), {}, next_});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    if constexpr (kGuided) {
      if (skip_ > 0 && --skip_ == 0) return Add(Value(Object()));
      if (skip_ > 0) return true;
    }
    ObjectBuilder::Dedupe(*frames_.back().value.if_object());
    return Close();
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (KindOnly()) return true;
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
      if (next_ == nullptr) return Add(Value(std::string()));
    }
    text_.append(s.data(), s.size());
    Value v(TakeText());
    return Add(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
    }
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
    }
    text_.append(s.data(), s.size());
    Frame& f = frames_.back();
    f.key = TakeText();
    if constexpr (kGuided) next_ = f.guide->Member(f.key);
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view s, bj::error_code&) {
    if (keep_number_text_) return AddRaw(s);
    number_.clear();
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
    }
    return Add(Value(i));
  }
  bool on_uint64(uint64_t u, bj::string_view s, bj::error_code&) {
    if (keep_number_text_) return AddRaw(s);
    number_.clear();
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
    }
    return Add(Value(u));
  }
  // Boost's own conversion is not always correctly rounded; the text is.
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    if (keep_number_text_) return AddRaw(s);
    number_.append(s.data(), s.size());
    double d = 0;
    auto res = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    if (res.ec != std::errc() || !std::isfinite(d)) {
      out_of_range_ = number_;
      ec = bj::error::exponent_overflow;
      return false;
    }
    number_.clear();
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
    }
    return Add(Value(d));
  }
  bool on_bool(bool b, bj::error_code&) {
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
    }
    return Add(Value(b));
  }
  bool on_null(bj::error_code&) {
    if constexpr (kGuided) {
      if (skip_ > 0) return true;
    }
    return Add(Value());
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value TakeRoot() { return std::move(root_); }
  const std::string& out_of_range() const { return out_of_range_; }

 private:
  struct Frame {
    Value value;
    std::string key;  // of the next member, in an object
    const internal::ParseGuide* guide = nullptr;  // guided: of this value
  };

  // Guided: inside a value kept by kind only, or at the start of one.
  bool Skipping() {
    if constexpr (kGuided) {
      if (skip_ > 0 || next_ == nullptr) {
        ++skip_;
        return true;
      }
    }
    return false;
  }
  bool KindOnly() const {
    if constexpr (kGuided) return skip_ > 0 || next_ == nullptr;
    return false;
  }

  std::string TakeText() {
    std::string s = std::move(text_);
    text_.clear();
    if (repair_utf8_ && !utf8::Valid(s)) s = utf8::Repair(s);
    return s;
  }

  bool Add(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (Array* a = f.value.if_array()) {
      a->push_back(std::move(v));
      if constexpr (kGuided) next_ = f.guide->Element();
    } else {
      ObjectBuilder::Append(*f.value.if_object(), std::move(f.key), std::move(v));
      f.key.clear();
    }
    return true;
  }

  bool AddRaw(bj::string_view last) {
    number_.append(last.data(), last.size());
    Value v(RawNumber{std::move(number_)});
    number_.clear();
    return Add(std::move(v));
  }

  bool Close() {
    Value done = std::move(frames_.back().value);
    frames_.pop_back();
    return Add(std::move(done));
  }

  const bool repair_utf8_;
  const bool keep_number_text_;
  std::vector<Frame> frames_;
  std::string text_;
  std::string number_;
  std::string out_of_range_;
  Value root_;
  // Guided: the guide of the next value, and how deep inside a skipped one.
  const internal::ParseGuide* next_ = nullptr;
  size_t skip_ = 0;
};

using TreeHandler = TreeHandlerOf<false>;

class KeepAllGuide final : public internal::ParseGuide {
 public:
  const ParseGuide* Member(std::string_view) const override { return this; }
  const ParseGuide* Element() const override { return this; }
};

bj::parse_options ToBoost(const ParseOptions& o) {
  bj::parse_options p;
  p.max_depth = o.max_depth;
  // CommentFilter takes them out before the parser sees them.
  p.allow_comments = false;
  p.allow_trailing_commas = o.allow_trailing_commas;
  p.allow_invalid_utf8 = o.allow_invalid_utf8;
  return p;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Boost.JSON 1.81 reads comments wrongly, so comments never reach it: this
// turns each into one space, which is valid wherever a comment is, and the
// parser runs with comments off. What goes wrong otherwise: when a write
// ends inside a comment before the value, the parser reports more bytes
// consumed than it was given and, resuming, fails an assertion (an abort in
// builds that keep them); and a run of asterisks before the closing slash
// ("/***/") never closes a comment, in one write or many.
//
// Bytes keep their order; Original maps a position in the output back to
// the stream. State carries over from chunk to chunk, so a comment may be
// split anywhere.
class CommentFilter {
 public:
  // Replaces `out` by the filtered form of `chunk`, which starts at stream
  // offset `at`.
  void Filter(std::string_view chunk, size_t at, std::string& out) {
    out.clear();
    marks_.clear();
    size_t i = 0;
    auto copy = [&](size_t end) {  // chunk[i, end) unchanged
      if (end == i) return;
      Mark(out, at + i);
      out.append(chunk.substr(i, end - i));
      i = end;
    };
    while (i < chunk.size()) {
      const char c = chunk[i];
      switch (state_) {
        case State::kCode: {
          size_t next = chunk.find_first_of("\"/", i);
          if (next == std::string_view::npos) next = chunk.size();
          copy(next);
          if (i == chunk.size()) break;
          if (chunk[i] == '"') {
            copy(i + 1);
            state_ = State::kString;
          } else {
            slash_at_ = at + i;
            Emit(out, ' ', slash_at_);  // the comment's space, if it is one
            ++i;
            state_ = State::kSlash;
          }
          break;
        }
        case State::kString: {
          size_t next = chunk.find_first_of("\"\\", i);
          if (next == std::string_view::npos) next = chunk.size();
          copy(next);
          if (i == chunk.size()) break;
          state_ = chunk[i] == '"' ? State::kCode : State::kEscape;
          copy(i + 1);
          break;
        }
        case State::kEscape:
          copy(i + 1);
          state_ = State::kString;
          break;
        case State::kSlash:
          if (c == '/' || c == '*') {
            state_ = c == '/' ? State::kLine : State::kBlock;
            ++i;
          } else {
            // Not a comment: the slash goes on to fail as a syntax error.
            Emit(out, '/', slash_at_);
            state_ = State::kCode;
          }
          break;
        case State::kLine: {
          size_t end = chunk.find('\n', i);
          if (end == std::string_view::npos) {
            i = chunk.size();
          } else {
            i = end + 1;
            state_ = State::kCode;
          }
          break;
        }
        case State::kBlock: {
          size_t star = chunk.find('*', i);
          i = star == std::string_view::npos ? chunk.size() : star + 1;
          if (star != std::string_view::npos) state_ = State::kBlockStar;
          break;
        }
        case State::kBlockStar:
          ++i;
          if (c == '/') state_ = State::kCode;
          else if (c != '*') state_ = State::kBlock;
          break;
      }
    }
  }

  // The stream offset of byte `k` of the last Filter's output.
  // REQUIRES: k < that output's size.
  size_t Original(size_t k) const {
    auto it = std::upper_bound(marks_.begin(), marks_.end(), k,
                               [](size_t k, const MarkAt& m) { return k < m.out; });
    --it;  // the first mark is at output 0
    return it->stream + (k - it->out);
  }

  // Whether the input so far ends inside something that needs more: a
  // block comment or a lone slash.
  bool Unfinished() const {
    return state_ == State::kBlock || state_ == State::kBlockStar || state_ == State::kSlash;
  }

 private:
  enum class State { kCode, kString, kEscape, kSlash, kLine, kBlock, kBlockStar };
  struct MarkAt {
    size_t out;     // first output byte of a run
    size_t stream;  // where it came from
  };

  // Starts a run at output position out.size() unless the last one goes on
  // without a gap.
  void Mark(const std::string& out, size_t stream) {
    if (!marks_.empty()) {
      const MarkAt& last = marks_.back();
      if (last.stream + (out.size() - last.out) == stream) return;
    }
    marks_.push_back({out.size(), stream});
  }
  void Emit(std::string& out, char c, size_t stream) {
    marks_.push_back({out.size(), stream});
    out.push_back(c);
  }

  State state_ = State::kCode;
  size_t slash_at_ = 0;          // stream offset of the slash in kSlash
  std::vector<MarkAt> marks_;    // one per run of output, in output order
};

template <typename Handler>
Error ParseError(const bj::error_code& ec, size_t offset, const Handler& h) {
  if (ec == bj::error::incomplete) return Error("json: unexpected end of input");
  if (ec == bj::error::exponent_overflow && !h.out_of_range().empty()) {
    return Error(Sprintf("json: number %s out of range", h.out_of_range()));
  }
  if (ec == bj::error::too_deep) return Error("json: nesting too deep");
  return Error(Sprintf("json: %s at offset %d", ec.message(), offset));
}

template <bool kGuided>
Result<Value> ParseWith(std::string_view original, const ParseOptions& options, const internal::ParseGuide* guide) {
  bj::basic_parser<TreeHandlerOf<kGuided>> p(ToBoost(options), options.allow_invalid_utf8,
                                             options.keep_number_text, guide);
  std::optional<CommentFilter> comments;
  std::string filtered;
  std::string_view text = original;
  if (options.allow_comments) {
    comments.emplace();
    comments->Filter(original, 0, filtered);
    text = filtered;
  }
  auto at = [&](size_t k) {
    return !comments ? k : k < text.size() ? comments->Original(k) : original.size();
  };
  bj::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(ParseError(ec, at(n), p.handler()));
  for (size_t i = n; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      return Fail(Sprintf("json: invalid character %s after top-level value at offset %d",
                          Quote(text.substr(i, 1)), at(i)));
    }
  }
  if (comments && comments->Unfinished()) return Fail("json: unexpected end of input");
  return p.handler().TakeRoot();
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  return ParseWith<false>(text, options, nullptr);
}

namespace internal {

const ParseGuide& KeepAll() {
  static const KeepAllGuide kAll;
  return kAll;
}

Result<Value> ParseGuided(std::string_view text, const ParseGuide* guide) {
  return ParseWith<true>(text, ParseOptions{}, guide);
}

}  // namespace internal

struct StreamParser::Impl {
  explicit Impl(const ParseOptions& o)
      : parser(ToBoost(o), o.allow_invalid_utf8, o.keep_number_text) {
    if (o.allow_comments) comments.emplace();
  }
  bj::basic_parser<TreeHandler> parser;
  std::optional<CommentFilter> comments;  // when comments are allowed
  std::string filtered;                   // the last chunk without them
  size_t consumed = 0;
  std::optional<Error> error;
};

StreamParser::StreamParser(const ParseOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

StreamParser::~StreamParser() = default;

Result<size_t> StreamParser::Write(std::string_view chunk) {
  if (impl_->error) return Fail(*impl_->error);
  if (impl_->parser.done()) return size_t{0};
  std::string_view text = chunk;
  if (impl_->comments) {
    impl_->comments->Filter(chunk, impl_->consumed, impl_->filtered);
    text = impl_->filtered;
  }
  bj::error_code ec;
  const size_t n = impl_->parser.write_some(true, text.data(), text.size(), ec);
  // Until the value is complete every chunk is consumed whole, so `consumed`
  // is also where this chunk starts in the stream.
  const size_t start = impl_->consumed;
  size_t at = start + n;
  if (impl_->comments) {
    at = n < text.size() ? impl_->comments->Original(n) : start + chunk.size();
  }
  if (ec) {
    impl_->error = ParseError(ec, at, impl_->parser.handler());
    return Fail(*impl_->error);
  }
  // A slash at the end of the chunk before counted as consumed there.
  const size_t used = std::max(at, start) - start;
  impl_->consumed += used;
  return used;
}

bool StreamParser::done() const { return impl_->parser.done(); }

size_t StreamParser::consumed() const { return impl_->consumed; }

Result<Value> StreamParser::Finish() {
  if (impl_->error) return Fail(*impl_->error);
  if (!impl_->parser.done()) {
    if (impl_->comments && impl_->comments->Unfinished()) {
      impl_->error = Error("json: unexpected end of input");
      return Fail(*impl_->error);
    }
    bj::error_code ec;
    impl_->parser.write_some(false, nullptr, 0, ec);
    if (ec) {
      impl_->error = ParseError(ec, impl_->consumed, impl_->parser.handler());
      return Fail(*impl_->error);
    }
  }
  return impl_->parser.handler().TakeRoot();
}

}  // namespace tavik::json
