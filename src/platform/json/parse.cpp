#include "platform/json/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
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
};

namespace {

namespace bj = boost::json;

class TreeHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  TreeHandler(bool repair_utf8, bool keep_number_text)
      : repair_utf8_(repair_utf8), keep_number_text_(keep_number_text) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    frames_.push_back(Frame{Value(Array()), {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return Close(); }

  bool on_object_begin(bj::error_code&) {
    frames_.push_back(Frame{Value(Object()), {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    ObjectBuilder::Dedupe(*frames_.back().value.if_object());
    return Close();
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    Value v(TakeText());
    return Add(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    frames_.back().key = TakeText();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view s, bj::error_code&) {
    if (keep_number_text_) return AddRaw(s);
    number_.clear();
    return Add(Value(i));
  }
  bool on_uint64(uint64_t u, bj::string_view s, bj::error_code&) {
    if (keep_number_text_) return AddRaw(s);
    number_.clear();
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
    return Add(Value(d));
  }
  bool on_bool(bool b, bj::error_code&) { return Add(Value(b)); }
  bool on_null(bj::error_code&) { return Add(Value()); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value TakeRoot() { return std::move(root_); }
  const std::string& out_of_range() const { return out_of_range_; }

 private:
  struct Frame {
    Value value;
    std::string key;  // of the next member, in an object
  };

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
};

bj::parse_options ToBoost(const ParseOptions& o) {
  bj::parse_options p;
  p.max_depth = o.max_depth;
  p.allow_comments = o.allow_comments;
  p.allow_trailing_commas = o.allow_trailing_commas;
  p.allow_invalid_utf8 = o.allow_invalid_utf8;
  return p;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error ParseError(const bj::error_code& ec, size_t offset, const TreeHandler& h) {
  if (ec == bj::error::incomplete) return Error("json: unexpected end of input");
  if (ec == bj::error::exponent_overflow && !h.out_of_range().empty()) {
    return Error(Sprintf("json: number %s out of range", h.out_of_range()));
  }
  if (ec == bj::error::too_deep) return Error("json: nesting too deep");
  return Error(Sprintf("json: %s at offset %d", ec.message(), offset));
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  bj::basic_parser<TreeHandler> p(ToBoost(options), options.allow_invalid_utf8,
                                  options.keep_number_text);
  bj::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(ParseError(ec, n, p.handler()));
  for (size_t i = n; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      return Fail(Sprintf("json: invalid character %s after top-level value at offset %d",
                          Quote(text.substr(i, 1)), i));
    }
  }
  return p.handler().TakeRoot();
}

struct StreamParser::Impl {
  explicit Impl(const ParseOptions& o)
      : parser(ToBoost(o), o.allow_invalid_utf8, o.keep_number_text) {}
  bj::basic_parser<TreeHandler> parser;
  size_t consumed = 0;
  std::optional<Error> error;
};

StreamParser::StreamParser(const ParseOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

StreamParser::~StreamParser() = default;

Result<size_t> StreamParser::Write(std::string_view chunk) {
  if (impl_->error) return Fail(*impl_->error);
  if (impl_->parser.done()) return size_t{0};
  bj::error_code ec;
  size_t n = impl_->parser.write_some(true, chunk.data(), chunk.size(), ec);
  if (ec) {
    impl_->error = ParseError(ec, impl_->consumed + n, impl_->parser.handler());
    return Fail(*impl_->error);
  }
  impl_->consumed += n;
  return n;
}

bool StreamParser::done() const { return impl_->parser.done(); }

size_t StreamParser::consumed() const { return impl_->consumed; }

Result<Value> StreamParser::Finish() {
  if (impl_->error) return Fail(*impl_->error);
  if (!impl_->parser.done()) {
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
