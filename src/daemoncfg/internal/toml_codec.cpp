/*
 * Converts a Config to TOML text and back. Each record type has a table that pairs its described
 * members with TOML keys, and ForEachKey drives both directions from it, so a setting is read and
 * written under the same key. Decoding lets toml++ parse the text, then copies the tree
 * recursively into a fresh Config and stops at the first value of the wrong type. Encoding appends
 * to a single string, writing the plain keys of a table before its sub-tables. The two directions
 * share nothing but the key tables, which are built once per type.
 */
#include "daemoncfg/internal/toml_codec.h"

#include <toml++/toml.h>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::daemoncfg::internal {
namespace {

// The TOML key of a described member. Members without a row (the JSON-only
// fields of [multimodal]) are not part of the file.
struct TomlKey {
  // Must equal the described member name exactly; KeysOf aborts the process on a row that matches
  // no member.
  std::string_view member;
  std::string_view key;
  bool always = false;  // written even when empty
};
using TomlKeys = std::vector<TomlKey>;

TomlKeys TomlFields(const config::MCPAPIKey*) {
  return {{"ID", "id", true},
          {"Name", "name", true},
          {"Key", "key", true},
          {"CreatedAt", "created_at", true}};
}
TomlKeys TomlFields(const config::MCPAuth*) { return {{"Enabled", "enabled"}, {"Keys", "keys"}}; }
TomlKeys TomlFields(const config::DescribeDimension*) {
  return {{"Key", "key", true}, {"Hint", "hint"}};
}
TomlKeys TomlFields(const config::DescribeFramework*) {
  return {{"ID", "id", true}, {"Name", "name", true}, {"Dimensions", "dimensions", true}};
}
TomlKeys TomlFields(const WatchConfig*) { return {{"Debounce", "debounce"}, {"Rescan", "rescan"}}; }
TomlKeys TomlFields(const FolderConfig*) { return {{"Path", "path", true}, {"NoVLM", "no_vlm"}}; }
TomlKeys TomlFields(const EngineASR*) {
  return {{"Backend", "backend"},    {"Bin", "bin"},
          {"ModelDir", "model_dir"}, {"LocalModel", "local_model"},
          {"BaseURL", "base_url"},   {"APIKey", "api_key"},
          {"Model", "model"}};
}
TomlKeys TomlFields(const EngineEmbedding*) {
  return {{"Backend", "backend"}, {"Model", "model"},      {"BaseURL", "base_url"},
          {"APIKey", "api_key"},  {"OnnxLib", "onnx_lib"}, {"CacheDir", "cache_dir"}};
}
TomlKeys TomlFields(const EngineVLM*) {
  return {{"BaseURL", "base_url"},
          {"APIKey", "api_key"},
          {"Model", "model"},
          {"Prompt", "prompt"},
          {"Concurrency", "concurrency"}};
}
TomlKeys TomlFields(const EngineClip*) {
  return {{"Backend", "backend"},
          {"Model", "model"},
          {"CacheDir", "cache_dir"},
          {"TextQueryOff", "text_query_off"},
          {"Level", "level"}};
}
TomlKeys TomlFields(const EngineDescribe*) {
  return {{"Auto", "auto"},
          {"BaseURL", "base_url"},
          {"APIKey", "api_key"},
          {"Model", "model"},
          {"SceneThresh", "scene_threshold"},
          {"Framework", "framework"},
          {"Frameworks", "frameworks"},
          {"IdleWindow", "idle_window"},
          {"IdleLimitIndex", "idle_limit_index"}};
}
TomlKeys TomlFields(const EngineSimilarity*) { return {{"Threshold", "threshold"}}; }
TomlKeys TomlFields(const EngineMultimodal*) {
  return {{"Backend", "backend"},
          {"Model", "model"},
          {"Dim", "dim"},
          {"ModelDir", "model_dir"},
          {"Audio", "audio"}};
}
TomlKeys TomlFields(const AdSyncAccount*) {
  return {{"ID", "id", true},
          {"Platform", "platform", true},
          {"Name", "name"},
          {"Folder", "folder", true},
          {"Enabled", "enabled"},
          {"AdAccountIDs", "ad_account_ids"},
          {"Token", "token"},
          {"AppID", "app_id"},
          {"AppSecret", "app_secret"},
          {"DeveloperToken", "developer_token"},
          {"ClientID", "client_id"},
          {"ClientSecret", "client_secret"},
          {"RefreshToken", "refresh_token"},
          {"LoginCustomerID", "login_customer_id"},
          {"OceanAppID", "ocean_app_id"},
          {"OceanSecret", "ocean_secret"},
          {"OceanRedirectURI", "ocean_redirect_uri"},
          {"OceanAccessToken", "ocean_access_token"},
          {"OceanRefreshToken", "ocean_refresh_token"},
          {"OceanTokenExpiresAt", "ocean_token_expires_at"},
          {"TencentClientID", "tencent_client_id"},
          {"TencentClientSecret", "tencent_client_secret"},
          {"TencentRedirectURI", "tencent_redirect_uri"},
          {"TencentAccessToken", "tencent_access_token"},
          {"TencentRefreshToken", "tencent_refresh_token"},
          {"TencentTokenExpiresAt", "tencent_token_expires_at"}};
}
// The always flag of accounts shows only when some other member is set: with just an interval, the
// section also gets "accounts = []", but a wholly empty section is dropped before its rows are
// considered.
TomlKeys TomlFields(const AdSyncConfig*) {
  return {{"Interval", "interval"},        {"LookbackDays", "lookback_days"},
          {"GoogleVideo", "google_video"}, {"YtdlpPath", "ytdlp_path"},
          {"MaxFileMB", "max_file_mb"},    {"Accounts", "accounts", true}};
}
TomlKeys TomlFields(const SetupConfig*) { return {{"Done", "done"}}; }
TomlKeys TomlFields(const PluginsConfig*) {
  return {{"Enabled", "enabled"}, {"Disabled", "disabled"}};
}
// The top level is written without an emptiness check, so a Config with nothing set still encodes
// as the line "folders = []". The order of the rows has no effect; the output follows the order of
// the described members.
TomlKeys TomlFields(const Config*) {
  return {{"Addr", "addr"},
          {"AdminToken", "admin_token"},
          {"FrameInterval", "frame_interval"},
          {"NoVLM", "no_vlm"},
          {"IndexConcurrency", "index_concurrency"},
          {"Watch", "watch"},
          {"Folders", "folders", true},
          {"VectorEngine", "vector_engine"},
          {"UpdateURL", "update_url"},
          {"MCPAuth", "mcp_auth"},
          {"ASR", "asr"},
          {"Embedding", "embedding"},
          {"VLM", "vlm"},
          {"Clip", "clip"},
          {"Describe", "describe"},
          {"Similarity", "similarity"},
          {"Multimodal", "multimodal"},
          {"AdSync", "adsync"},
          {"Setup", "setup"},
          {"Plugins", "plugins"}};
}

template <typename T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <typename T>
constexpr bool kIsRecord = boost::describe::has_describe_members<T>::value;

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

// For each described member in order, its TOML key or nothing.
template <typename T>
const std::vector<std::optional<TomlKey>>& KeysOf() {
  // Built at the first use for each T and then shared; the initialisation of a local static is
  // thread-safe. The list has one slot per described member, so it can be walked by index
  // alongside Members<T>.
  static const std::vector<std::optional<TomlKey>> keys = [] {
    // The null pointer only selects the overload and is never dereferenced.
    const TomlKeys table = TomlFields(static_cast<const T*>(nullptr));
    std::vector<std::optional<TomlKey>> out;
    size_t matched = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      std::optional<TomlKey> k;
      for (const TomlKey& row : table) {
        if (row.member == d.name) k = row;
      }
      matched += k.has_value();
      out.push_back(k);
    });
    // A misspelt or repeated row leaves fewer matches than rows and stops the program, instead of
    // silently losing a setting. The reverse is not caught here: a described member without a row
    // is simply neither read nor written, so a new setting needs its row as well.
    if (matched != table.size()) {
      std::fprintf(stderr, "daemoncfg: TOML table of %s names an unknown member\n",
                   typeid(T).name());
      std::abort();
    }
    return out;
  }();
  return keys;
}

// The member types the file can hold; the JSON-only members have others.
template <typename T>
constexpr bool kTomlType =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::optional<bool>> || IsVector<T>::value ||
    kIsRecord<T>;

// Calls fn(key, member) for each member of `v` that is part of the file.
template <typename T, typename V, typename Fn>
void ForEachKey(V& v, Fn&& fn) {
  const auto& keys = KeysOf<T>();
  size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    // The index advances for skipped members too, because KeysOf keeps an empty slot for each of
    // them. Moving the increment behind a condition would pair later members with the wrong keys.
    const std::optional<TomlKey>& k = keys[i++];
    using M = std::remove_cvref_t<decltype(v.*d.pointer)>;
    // Decided at compile time, so fn is never instantiated for a type without a TOML form, which
    // would trip the static_assert in DecodeNode.
    if constexpr (kTomlType<M>) {
      if (k) fn(*k, v.*d.pointer);
    }
  });
}

// ---- decoding ----

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Error TypeError(const toml::node& n, const std::string& key, std::string_view want) {
  return Error(Sprintf("line %d: %s: expected %s, found %s",
                       static_cast<int64_t>(n.source().begin.line), key, want, TypeName(n)));
}

// Indexes count from 0, so a bad path in the second [[folders]] entry is reported as
// folders[1].path.
std::string Indexed(const std::string& key, size_t i) { return Sprintf("%s[%d]", key, i); }

template <typename T>
Result<void> DecodeNode(const toml::node& n, T& out, const std::string& key);

template <typename R>
requires kIsRecord<R> Result<void> DecodeTable(const toml::table& t, R& out,
                                               const std::string& prefix) {
  Result<void> result;
  ForEachKey<R>(out, [&](const TomlKey& k, auto& member) {
    // ForEachKey cannot be left early, so the remaining members are passed over once one has
    // failed. The error returned is therefore the first in member order, which need not be the
    // first in the file.
    if (!result) return;
    const toml::node* n = t.get(k.key);
    // An absent key leaves the member at the default it was constructed with. Keys in the file
    // that have no row are never looked up, which is why they are ignored.
    if (n == nullptr) return;
    std::string key = prefix.empty() ? std::string(k.key) : prefix + "." + std::string(k.key);
    result = DecodeNode(*n, member, key);
  });
  return result;
}

template <typename T>
Result<void> DecodeNode(const toml::node& n, T& out, const std::string& key) {
  if constexpr (std::is_same_v<T, std::string>) {
    const auto* v = n.as_string();
    if (v == nullptr) return Fail(TypeError(n, key, "string"));
    out = v->get();
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* v = n.as_boolean();
    if (v == nullptr) return Fail(TypeError(n, key, "boolean"));
    out = v->get();
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    const auto* v = n.as_boolean();
    if (v == nullptr) return Fail(TypeError(n, key, "boolean"));
    // Any boolean in the file, false included, makes the optional set; it stays empty only when
    // the key is absent.
    out = v->get();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Floats are not narrowed: 512.0 for an integer member fails with "expected integer, found
    // float".
    const auto* v = n.as_integer();
    if (v == nullptr) return Fail(TypeError(n, key, "integer"));
    out = v->get();
  } else if constexpr (std::is_same_v<T, double>) {
    // A hand-written "threshold = 1" means the number 1.
    if (const auto* i = n.as_integer()) {
      out = static_cast<double>(i->get());
    } else if (const auto* f = n.as_floating_point()) {
      out = f->get();
    } else {
      return Fail(TypeError(n, key, "number"));
    }
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Element;
    const toml::array* a = n.as_array();
    if (a == nullptr) return Fail(TypeError(n, key, kIsRecord<E> ? "array of tables" : "array"));
    // The elements are decoded into a separate list, so a failing one leaves out as it was. An
    // empty array gives an empty list, which is how the "[]" written by the encoder reads back.
    T items(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      if (Result<void> r = DecodeNode(*a->get(i), items[i], Indexed(key, i)); !r) return r;
    }
    out = std::move(items);
  } else {
    static_assert(kIsRecord<T>, "no TOML form for this member type");
    const toml::table* t = n.as_table();
    if (t == nullptr) return Fail(TypeError(n, key, "table"));
    return DecodeTable(*t, out, key);
  }
  return {};
}

// toml++ quotes the offending source text in some messages ("'123456…' is not
// representable in 64 bits", "saw 'tru'"); a mistyped secret must not reach a
// log line that way, so such fragments longer than one character are masked.
std::string MaskFragments(std::string_view d) {
  std::string out;
  size_t pos = 0;
  while (pos < d.size()) {
    size_t open = d.find('\'', pos);
    // A quote without a partner ends the loop, and the rest of the message is copied unchanged.
    if (open == std::string_view::npos) break;
    size_t close = d.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view before = d.substr(0, open);
    std::string_view inner = d.substr(open + 1, close - open - 1);
    std::string_view after = d.substr(close + 1);
    // Only the words directly next to the quotes decide, so quoted text in other messages stays
    // readable.
    bool echoes_source = before.ends_with("saw ") || before.ends_with("interpret ") ||
                         after.starts_with(" is not representable") ||
                         after.starts_with(" could not be interpreted");
    out.append(d.substr(pos, open + 1 - pos));
    // "saw 'tru'" becomes "saw '…'", while a single character as in "saw '='" is kept. Counting
    // code points rather than bytes lets one non-ASCII character count as one.
    out.append(echoes_source && utf8::RuneCount(inner) > 1 ? std::string_view("…") : inner);
    out.push_back('\'');
    // Continues behind the closing quote, which would otherwise be taken as the opening quote of
    // the next pair.
    pos = close + 1;
  }
  out.append(d.substr(pos));
  return out;
}

// ---- encoding ----

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return !v.has_value();  // a stored false is a value
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
    // NaN compares unequal to 0, so it counts as a value and is written.
    return v == 0;
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else {
    bool empty = true;
    // A record is empty when all its members that belong to the file are empty. Members without a
    // row do not count, and neither does the always flag.
    ForEachKey<T>(v, [&](const TomlKey&, const auto& member) { empty = empty && IsEmpty(member); });
    return empty;
  }
}

// A member written as "key = value" (as opposed to a [table] or [[array]]).
template <typename T>
constexpr bool IsPlain() {
  // A list of strings is plain and is written inline as ["a", "b"]; a list of records becomes one
  // [[header]] per element.
  if constexpr (kIsRecord<T>) {
    return false;
  } else if constexpr (IsVector<T>::value) {
    return !kIsRecord<typename IsVector<T>::Element>;
  } else {
    return true;
  }
}

void AppendString(std::string& out, std::string_view raw) {
  // TOML text must be valid UTF-8, so one bad byte in a value could make the whole saved file
  // unreadable.
  const std::string s = utf8::Valid(raw) ? std::string(raw) : utf8::Repair(raw);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += Sprintf("\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  // NaN and the infinities have their own words in TOML and must return before the rule below can
  // append ".0" to them.
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::string s = FormatFloatShortest(v, -4, 21);
  // Without a point or an exponent TOML would read an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  // A whole number formatted as "1" leaves as "1.0"; "0.35" is left alone.
  out += s;
}

template <typename T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // Needs a value. Table skips an unset optional unless its row has the always flag, so the row
    // of an optional member must not set that flag.
    out += *v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    AppendDouble(out, v);
  } else {
    static_assert(IsVector<T>::value);
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      if constexpr (!kIsRecord<typename IsVector<T>::Element>) AppendValue(out, v[i]);
    }
    out.push_back(']');
  }
}

// Holds the text written so far and appends to it depth first. The order of the calls is the order
// of the file, and TOML gives that order a meaning: a key belongs to the latest header above it.
class Encoder {
 public:
  // Callable only on an expiring encoder, because it moves the text out.
  std::string Finish() && { return std::move(out_); }

  // Writes the table `v` named `path` ("" for the whole file). An element of
  // an array of tables always gets its [[header]]; another table gets its
  // [header] only when it has plain keys to write.
  template <typename R>
  void Table(const R& v, const std::string& path, bool element) {
    // Finds out whether the loop after the header will write anything. Its conditions must match
    // those of that loop: a key written without its header would fall into the table before it.
    bool has_plain = false;
    ForEachKey<R>(v, [&](const TomlKey& k, const auto& m) {
      if constexpr (IsPlain<std::remove_cvref_t<decltype(m)>>()) {
        has_plain = has_plain || k.always || !IsEmpty(m);
      } else if constexpr (IsVector<std::remove_cvref_t<decltype(m)>>::value) {
        has_plain = has_plain || (k.always && m.empty());
      }
    });
    if (element) {
      // The header alone makes the element exist, so it is written even when no key follows;
      // otherwise the list would come back shorter.
      Header("[[" + path + "]]");
    } else if (has_plain && !path.empty()) {
      // A table with only sub-tables needs no header of its own: [[mcp_auth.keys]] creates
      // mcp_auth implicitly.
      Header("[" + path + "]");
    }
    // The plain keys have to be finished before any sub-table starts. In member order,
    // vector_engine would follow the [[folders]] entries and be read as a key of the last one.
    ForEachKey<R>(v, [&](const TomlKey& k, const auto& m) {
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (IsPlain<M>()) {
        if (!k.always && IsEmpty(m)) return;
        Key(k.key);
        AppendValue(out_, m);
        out_.push_back('\n');
      } else if constexpr (IsVector<M>::value) {
        // An empty list that is always written can only be an inline [].
        if (!k.always || !m.empty()) return;
        Key(k.key);
        out_ += "[]\n";
      }
    });
    // Each element is written with everything below it before the next one begins. TOML attaches
    // [[describe.frameworks.dimensions]] to the latest [[describe.frameworks]], so writing all
    // frameworks first would hand every dimension to the last of them.
    ForEachKey<R>(v, [&](const TomlKey& k, const auto& m) {
      using M = std::remove_cvref_t<decltype(m)>;
      const std::string sub = path.empty() ? std::string(k.key) : path + "." + std::string(k.key);
      if constexpr (kIsRecord<M>) {
        // An empty section leaves no trace in the file, not even the keys marked always.
        if (!IsEmpty(m)) Table(m, sub, false);
      } else if constexpr (IsVector<M>::value && !IsPlain<M>()) {
        for (const auto& e : m) Table(e, sub, true);
      }
    });
  }

 private:
  // A blank line separates tables, except at the very start of the text.
  void Header(const std::string& h) {
    if (!out_.empty()) out_.push_back('\n');
    out_ += h;
    out_.push_back('\n');
  }
  // Keys are written bare, so the tables above may use only ASCII letters, digits, underscores and
  // hyphens.
  void Key(std::string_view k) {
    out_ += k;
    out_ += " = ";
  }

  std::string out_;
};

}  // namespace

Result<Config> DecodeToml(std::string_view text) {
  toml::table root;
  // toml::parse reports bad syntax by throwing; the exception is turned into a Result here, with
  // the position kept and quoted source text masked.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Sprintf("line %d, column %d: %s", static_cast<int64_t>(e.source().begin.line),
                        static_cast<int64_t>(e.source().begin.column),
                        MaskFragments(e.description())));
  }
  // Decoding fills a new record, so a failure never hands out a half-read one. Only syntax and
  // types are checked at this point, not whether the values make sense.
  Config cfg;
  if (Result<void> r = DecodeTable(root, cfg, ""); !r) return Fail(r.error());
  return cfg;
}

std::string EncodeToml(const Config& cfg) {
  Encoder enc;
  // The empty path marks the top level, whose keys come before any header.
  enc.Table(cfg, "", false);
  return std::move(enc).Finish();
}

}  // namespace tavik::daemoncfg::internal
