#include "platform/log/line_handler.h"

#include <cmath>
#include <mutex>

#include "base/duration.h"
#include "base/format.h"
#include "platform/log/internal/line_format.h"

namespace tavik::log {

namespace {

using internal::AppendJSONString;
using internal::AppendTextString;

// True when `v` (resolved) would put anything on the line: empty groups,
// also nested ones, are left out.
bool HasContent(const Value& v) {
  if (v.kind() != Value::Kind::kGroup) return true;
  for (const Attr& a : v.group()) {
    if (HasContent(a.value.Resolve())) return true;
  }
  return false;
}

// Appends attributes to a line under construction.
class AttrWriter {
 public:
  AttrWriter(bool json, std::string& out, std::string prefix, bool first)
      : json_(json), out_(out), prefix_(std::move(prefix)), first_(first) {}

  // Whether anything was written.
  bool Append(const Attr& a) {
    const Value v = a.value.Resolve();
    if (!HasContent(v)) return false;
    if (v.kind() == Value::Kind::kGroup) {
      AppendGroup(a.key, v.group());
    } else {
      Key(a.key);
      if (json_) JSONValue(v); else TextValue(v);
    }
    return true;
  }

  // Opens a JSON object under `name` (for groups from WithGroup).
  void OpenObject(std::string_view name) {
    Sep();
    AppendJSONString(out_, name);
    out_ += ":{";
    first_ = true;
  }

  bool first() const { return first_; }

 private:
  void Sep() {
    if (json_) {
      if (!first_) out_.push_back(',');
    } else {
      out_.push_back(' ');
    }
    first_ = false;
  }

  void Key(std::string_view key) {
    Sep();
    if (json_) {
      AppendJSONString(out_, key);
      out_.push_back(':');
    } else {
      if (prefix_.empty()) {
        AppendTextString(out_, key);
      } else {
        AppendTextString(out_, prefix_ + std::string(key));
      }
      out_.push_back('=');
    }
  }

  void AppendGroup(std::string_view key, const std::vector<Attr>& attrs) {
    // A group without a name puts its attributes in line with the others.
    if (key.empty()) {
      for (const Attr& a : attrs) Append(a);
      return;
    }
    if (json_) {
      OpenObject(key);
      for (const Attr& a : attrs) Append(a);
      out_.push_back('}');
      first_ = false;
      return;
    }
    const size_t keep = prefix_.size();
    prefix_.append(key).push_back('.');
    for (const Attr& a : attrs) Append(a);
    prefix_.resize(keep);
  }

  void TextValue(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kString: AppendTextString(out_, v.str()); break;
      case Value::Kind::kTime: internal::AppendRFC3339Millis(out_, v.time()); break;
      default: AppendTextString(out_, v.String());
    }
  }

  void JSONValue(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kString: AppendJSONString(out_, v.str()); break;
      case Value::Kind::kInt64: out_ += std::to_string(v.int64()); break;
      case Value::Kind::kUint64: out_ += std::to_string(v.uint64()); break;
      case Value::Kind::kFloat64:
        // JSON has no NaN or infinities: write them as texts.
        if (std::isfinite(v.float64())) {
          out_ += FormatFloatShortest(v.float64(), -6, 21);
        } else {
          AppendJSONString(out_, FormatFloat(v.float64()));
        }
        break;
      case Value::Kind::kBool: out_ += v.boolean() ? "true" : "false"; break;
      case Value::Kind::kDuration: out_ += std::to_string(v.duration().count()); break;
      case Value::Kind::kTime:
        out_.push_back('"');
        internal::AppendRFC3339Nano(out_, v.time());
        out_.push_back('"');
        break;
      case Value::Kind::kGroup:
      case Value::Kind::kLazy: AppendJSONString(out_, v.String()); break;
    }
  }

  const bool json_;
  std::string& out_;
  std::string prefix_;  // text: the enclosing group names, each with a "."
  bool first_;          // JSON: the next member is the first of its object
};

class LineHandler final : public Handler {
 public:
  struct Output {
    explicit Output(std::shared_ptr<Writer> w) : writer(std::move(w)) {}
    std::mutex mu;  // held for the Write of one whole line
    const std::shared_ptr<Writer> writer;
  };

  LineHandler(bool json, Level level, std::shared_ptr<Writer> writer)
      : json_(json), level_(level), out_(std::make_shared<Output>(std::move(writer))) {}

  bool Enabled(Level level) const override { return level >= level_; }

  Result<void> Handle(const Record& r) override {
    std::string line;
    line.reserve(128 + r.message.size() + pre_.size());
    if (json_) {
      HeadJSON(line, r);
    } else {
      HeadText(line, r);
    }
    line += pre_;
    size_t closes = open_groups_;
    if (!r.attrs.empty()) {
      const size_t keep = line.size();
      AttrWriter w(json_, line, prefix_, /*first=*/false);
      for (size_t i = open_groups_; json_ && i < groups_.size(); ++i) w.OpenObject(groups_[i]);
      bool any = false;
      for (const Attr& a : r.attrs) any = w.Append(a) || any;
      if (any) {
        closes = groups_.size();
      } else {
        line.resize(keep);  // groups from WithGroup stay out when nothing is under them
      }
    }
    if (json_) {
      line.append(closes, '}');
      line.push_back('}');
    }
    line.push_back('\n');
    std::lock_guard lock(out_->mu);
    return out_->writer->Write(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::string pre;
    AttrWriter w(json_, pre, prefix_, /*first=*/false);
    for (size_t i = open_groups_; json_ && i < groups_.size(); ++i) w.OpenObject(groups_[i]);
    bool any = false;
    for (const Attr& a : attrs) any = w.Append(a) || any;
    if (!any) return shared_from_this();
    auto h = std::make_shared<LineHandler>(*this);
    h->pre_ += pre;
    h->open_groups_ = groups_.size();
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) override {
    if (name.empty()) return shared_from_this();
    auto h = std::make_shared<LineHandler>(*this);
    h->groups_.emplace_back(name);
    h->prefix_.append(name).push_back('.');
    return h;
  }

 private:
  void HeadText(std::string& line, const Record& r) const {
    if (r.time != TimePoint()) {
      line += "time=";
      internal::AppendRFC3339Millis(line, r.time);
      line.push_back(' ');
    }
    line += "level=";
    line += LevelName(r.level);  // never needs quotes
    line += " msg=";
    AppendTextString(line, r.message);
  }

  void HeadJSON(std::string& line, const Record& r) const {
    line.push_back('{');
    if (r.time != TimePoint()) {
      line += "\"time\":\"";
      internal::AppendRFC3339Nano(line, r.time);
      line += "\",";
    }
    line += "\"level\":\"";
    line += LevelName(r.level);
    line += "\",\"msg\":";
    AppendJSONString(line, r.message);
  }

  const bool json_;
  const Level level_;
  const std::shared_ptr<Output> out_;  // shared with every derived handler
  // Fixed once the handler is made, so Handle reads them without a lock.
  std::string pre_;                  // attributes bound by WithAttrs, rendered
  std::vector<std::string> groups_;  // every name given to WithGroup, in order
  size_t open_groups_ = 0;           // JSON: how many of groups_ pre_ has opened
  std::string prefix_;               // text: groups_ joined, each with a "."
};

}  // namespace

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  return std::make_shared<LineHandler>(false, options.level, std::move(writer));
}

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  return std::make_shared<LineHandler>(true, options.level, std::move(writer));
}

}  // namespace tavik::log
