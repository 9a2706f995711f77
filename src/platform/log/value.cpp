/*
 * Builds the shared kinds of value, unwraps lazy ones and renders every kind as text. Groups and
 * lazy functions sit behind shared pointers to const, so copying a value doesn't copy them. String
 * recurses through group members and resolves a lazy value before rendering it.
 */
#include "platform/log/value.h"

#include <ctime>

#include "base/duration.h"
#include "base/format.h"

namespace tavik::log {

namespace {
const std::vector<Attr>& EmptyGroup() {
  static const auto* empty = new std::vector<Attr>();
  return *empty;
}

std::string TimeString(TimePoint t) {
  // floor rounds down for times before 1970 too: half a second before the epoch gives -1 s and
  // 500000000 ns, never a negative fraction.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    // Adding 1000000000 keeps leading zeros: 5000000 ns becomes "1005000000", then "005000000",
    // and trims to "005".
    std::string frac = std::to_string(1'000'000'000 + nanos).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  n = std::strftime(buf, sizeof buf, " %z %Z", &tm);
  out.append(buf, n);
  return out;
}
}  // namespace

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::Lazy(std::function<Value()> fn) {
  Value v;
  v.v_ = std::make_shared<const std::function<Value()>>(std::move(fn));
  return v;
}

const std::vector<Attr>& Value::group() const {
  const GroupPtr& g = std::get<GroupPtr>(v_);
  // The pointer is null in a value that has been moved from.
  return g ? *g : EmptyGroup();
}

Value Value::Resolve() const {
  constexpr int kMaxRounds = 100;
  Value v = *this;
  for (int i = 0; i < kMaxRounds; ++i) {
    if (v.kind() != Kind::kLazy) return v;
    const LazyPtr& fn = std::get<LazyPtr>(v.v_);
    if (!fn || !*fn) return Value("<nil>");
    // `fn` points into `v`, so it must not be used after this assignment. The call finishes before
    // `v` is overwritten.
    v = (*fn)();
  }
  return Value("!ERROR: lazy value kept giving lazy values");
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kString: return str();
    case Kind::kInt64: return std::to_string(int64());
    case Kind::kUint64: return std::to_string(uint64());
    case Kind::kFloat64: return FormatFloat(float64());
    case Kind::kBool: return boolean() ? "true" : "false";
    case Kind::kDuration: return FormatDuration(duration());
    case Kind::kTime: return TimeString(time());
    case Kind::kGroup: {
      std::string out = "[";
      bool first = true;
      for (const Attr& a : group()) {
        if (!first) out.push_back(' ');
        first = false;
        out += a.key + "=" + a.value.String();
      }
      return out + "]";
    }
    case Kind::kLazy: return Resolve().String();
  }
  return {};
}

}  // namespace tavik::log
