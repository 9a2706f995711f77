/*
 * Answers the calls a page makes into the desktop shell and passes other requests on to a proxy. A
 * request first gets its body back from a header, then is routed by path; for a bridge call the
 * body is parsed, Call picks the Bridge method by name, and a Reply carries the outcome back to
 * one place that writes it. Bridge holds a copy of the options made when the handler is built, but
 * a pointer to the App, so the native layer, framework and show callback are looked up at each
 * call. The App must therefore outlive the handler.
 */
#include "desktop/bridge.h"

#include <exception>
#include <map>
#include <optional>

#include "base/file.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "daemoncfg/config.h"
#include "daemoncfg/paths.h"
#include "desktop/autostart.h"
#include "desktop/native.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace tavik::desktop {

namespace {

constexpr char kDefaultAddr[] = "127.0.0.1:8765";

// Go's net.SplitHostPort, with its error texts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) -> Result<std::pair<std::string, std::string>> {
    return Fail(hp.empty() ? std::string(why) : "address " + std::string(hp) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon is taken as the one before the port. For "[::1]:9000" it is at 5, the bracket
  // closes at 4, and the result is "::1" and "9000".
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return bad(kMissingPort);
  std::string host;
  size_t j = 0, k = 0;
  // Empty input has no colon and has already returned, so there is a first character to look at.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad(kMissingPort);
    // The port's colon must follow the bracket directly. "[::1]:80:90" has a colon there but not
    // the last one, so too many colons; "[::1]x:80" has none there, so the port counts as missing.
    if (end + 1 != i) return bad(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    // An IPv6 address without brackets ends here: "::1:80" splits into "::1" and "80", and the
    // host still holds colons.
    if (host.find(':') != std::string::npos) return bad(kTooManyColons);
  }
  // j and k step past the brackets already accepted, so these two checks find only stray ones, as
  // in "a[b:80".
  if (hp.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  // The port stays text and may be empty: "h:" gives "h" and "". Its range is for the caller to
  // check.
  return std::pair{std::move(host), std::string(hp.substr(i + 1))};
}

// An explicit path wins over the daemon's usual one.
std::string ConfigPathOf(const Options& opts) {
  return !opts.ConfigPath.empty() ? opts.ConfigPath : daemoncfg::ConfigPath();
}

// A method's arguments: member name to JSON value.
using Args = std::map<std::string, json::Value, std::less<>>;

// What a call answers: a JSON result, or a status and text.
struct Reply {
  int status = 200;
  std::string text;  // JSON for 200
};

Reply Ok(const json::Value& v) {
  std::string out;
  json::Writer w(out, {.escape_html = true});
  w.Write(v);
  return {200, out};
}

Reply Failed(int status, std::string text) { return {status, std::move(text)}; }

// Every error a method returns becomes a 500 whose text is the message alone.
Reply FromError(const Error& err) { return Failed(500, err.message()); }

json::Value OkObject() { return json::Object{{"ok", true}}; }

// Reads at most 64 MiB and decodes the first JSON value. Nothing when the
// input ended before any value (or the value is null); an error for
// anything but an object.
Result<std::optional<json::Object>> ReadArgs(http::Request& r) {
  json::StreamParser parser({.allow_invalid_utf8 = true});
  std::string buf(64 * 1024, '\0');
  size_t total = 0;
  bool seen = false;  // any byte other than white space
  // Stops as soon as one value is complete, so what follows it is ignored and may stay unread.
  while (!parser.done()) {
    // Never asks for more than the rest of the limit: with 10 bytes left, the next read is for at
    // most 10.
    const size_t want = std::min(buf.size(), kMaxBridgeBody - total);
    // The limit was reached with the value still open. Finish below then reports it as incomplete,
    // which turns an oversized body into a 400.
    if (want == 0) break;
    Result<size_t> n = r.ReadBody(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    total += *n;
    std::string_view chunk(buf.data(), *n);
    // Tells a blank body, which is a call without arguments, from one cut short such as "{", which
    // is an error.
    if (!seen && chunk.find_first_not_of(" \t\r\n") != std::string_view::npos) seen = true;
    Result<size_t> used = parser.Write(chunk);
    if (!used) return Fail(used.error());
  }
  // Has to come before Finish, since a blank body holds no value to finish.
  if (!seen) return std::optional<json::Object>();
  Result<json::Value> v = parser.Finish();
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::optional<json::Object>();
  if (!v->is_object()) return Fail("not an object");
  return std::optional<json::Object>(std::move(*v->if_object()));
}

// Reads arguments by name without converting them. A null object, a missing member and a JSON null
// all give the empty value, "" or false; a value of another type is an error naming the argument.
// The object is borrowed and must outlive the reader.
class ArgReader {
 public:
  explicit ArgReader(const json::Object* args) : args_(args) {}

  Result<std::string> Text(const char* name) const {
    const json::Value* v = args_ != nullptr ? args_->Find(name) : nullptr;
    if (v == nullptr || v->is_null()) return std::string();
    if (const std::string* s = v->if_string()) return *s;
    return Fail(Sprintf("参数 %s 应为字符串", name));
  }

  // A missing flag reads as false, so SetAutoStart with "{}" switches autostart off.
  Result<bool> Bool(const char* name) const {
    const json::Value* v = args_ != nullptr ? args_->Find(name) : nullptr;
    if (v == nullptr || v->is_null()) return false;
    if (const bool* b = v->if_bool()) return *b;
    return Fail(Sprintf("参数 %s 应为布尔", name));
  }

 private:
  const json::Object* args_;
};

// Turns a method's result into the page's answer: the value as JSON, or the error as a 500.
template <typename T>
Reply Answer(const Result<T>& r) {
  if (!r) return FromError(r.error());
  return Ok(json::Value(*r));
}

Reply AnswerOk(const Result<void>& r) {
  if (!r) return FromError(r.error());
  return Ok(OkObject());
}

// Each method as the table has it: its arguments in order, then the call.
Reply Call(const Bridge& b, const std::string& method, const ArgReader& in) {
  // Fills `out` and returns nothing, or returns the reply to send. Callers return that reply at
  // once, so the first wrong argument decides the answer and no dialog has been opened by then.
  auto text = [&](const char* name, std::string& out) -> std::optional<Reply> {
    Result<std::string> v = in.Text(name);
    if (!v) return FromError(v.error());
    out = std::move(*v);
    return std::nullopt;
  };
  std::string a, c, d;
  // Names are compared exactly; "alert" is not "Alert" and ends in the 404 below.
  if (method == "Hello") {
    if (auto bad = text("msg", a)) return *bad;
    return Ok("ok");
  }
  if (method == "Alert") {
    if (auto bad = text("title", a)) return *bad;
    if (auto bad = text("message", c)) return *bad;
    return Answer(b.Alert(a, c));
  }
  if (method == "Confirm") {
    if (auto bad = text("title", a)) return *bad;
    if (auto bad = text("message", c)) return *bad;
    if (auto bad = text("okLabel", d)) return *bad;
    return Answer(b.Confirm(a, c, d));
  }
  if (method == "OpenURL") {
    if (auto bad = text("url", a)) return *bad;
    return AnswerOk(b.OpenURL(a));
  }
  if (method == "Platform") {
    debugLog("Platform 调用（绑定通道可用性探针）");
    // A constant, not a look at the running system.
    return Ok("darwin");
  }
  if (method == "ShowWindow") {
    // Without an App or a show callback nothing is shown, and the call still answers ok.
    if (b.app != nullptr && b.app->show) b.app->show();
    return Ok(OkObject());
  }
  if (method == "SaveTextFile") {
    if (auto bad = text("defaultFilename", a)) return *bad;
    if (auto bad = text("title", c)) return *bad;
    if (auto bad = text("content", d)) return *bad;
    return Answer(b.SaveTextFile(a, c, d));
  }
  if (method == "SelectFolder") {
    if (auto bad = text("title", a)) return *bad;
    return Answer(b.SelectFolder(a));
  }
  if (method == "GetAutoStart") return Answer(b.GetAutoStart());
  if (method == "SetAutoStart") {
    Result<bool> enable = in.Bool("enable");
    if (!enable) return FromError(enable.error());
    return AnswerOk(b.SetAutoStart(*enable));
  }
  if (method == "GetServerAddr") return Answer(b.GetServerAddr());
  if (method == "SetServerAddr") {
    if (auto bad = text("addr", a)) return *bad;
    return AnswerOk(b.SetServerAddr(a));
  }
  // Reached only with a body that parsed: a malformed one gets its 400 before the name is looked
  // at.
  return Failed(404, "未知桥方法 " + method);
}

NativeLayer* NativeOf(const Bridge& b) { return b.app != nullptr ? b.app->native : nullptr; }
// The pointer is loaded once per call and kept in a local, so the null check and the use that
// follows see the same framework.
Framework* FrameworkOf(const Bridge& b) { return b.app != nullptr ? b.app->app.load() : nullptr; }

}  // namespace

// Only exactly "1" counts; "true" leaves debugging off.
bool DebugEnabled() { return Environment::Process().Get("TAVIK_DESKTOP_DEBUG") == "1"; }

Result<std::string> Bridge::Alert(const std::string& title, const std::string& message) const {
  debugLog("Alert 调用: title=%q", title);
  if (NativeLayer* n = NativeOf(*this)) {
    // Any label from the native layer ends the call, even an empty one. Only no value at all moves
    // on to the framework's dialog.
    if (std::optional<std::string> label = platformAlert(*n, title, message)) return *label;
  }
  Framework* fw = FrameworkOf(*this);
  if (fw == nullptr) return Fail("桌面应用实例尚未就绪");
  // There is a single button, so the pressed label is dropped and only a failure matters.
  if (Result<std::string> shown = fw->Dialog("info", title, message, {"好"}, "好", ""); !shown) {
    return Fail(shown.error());
  }
  return std::string("好");
}

Result<bool> Bridge::Confirm(const std::string& title, const std::string& message,
                             const std::string& ok_label) const {
  debugLog("Confirm 调用: title=%q", title);
  // The label is settled once, because it names the button and is compared with the pressed one
  // afterwards.
  const std::string ok = ok_label.empty() ? "确定" : ok_label;
  if (NativeLayer* n = NativeOf(*this)) {
    if (std::optional<bool> yes = platformConfirm(*n, title, message, ok)) return *yes;
  }
  Framework* fw = FrameworkOf(*this);
  if (fw == nullptr) return Fail("桌面应用实例尚未就绪");
  Result<std::string> pressed = fw->Dialog("question", title, message, {"取消", ok}, ok, "取消");
  if (!pressed) return Fail(pressed.error());
  // The answer is a comparison of labels: any label other than the confirming one means no.
  return *pressed == ok;
}

Result<void> Bridge::OpenURL(const std::string& raw) const {
  const std::string url(strings::TrimSpace(raw));
  if (!url.starts_with("http://") && !url.starts_with("https://")) return Fail("仅支持打开 http/https 链接");
  Framework* fw = FrameworkOf(*this);
  if (fw == nullptr) return Fail("桌面应用未就绪");
  return fw->OpenURL(url);
}

Result<std::string> Bridge::SaveTextFile(const std::string& default_filename, const std::string& title,
                                         const std::string& content) const {
  debugLog("SaveTextFile 调用: file=%q", default_filename);
  NativeLayer* n = NativeOf(*this);
  std::optional<std::string> path;
  if (n != nullptr) {
    path = n->nativeSave(title.empty() ? "保存文件" : title, default_filename.empty() ? "导出.txt" : default_filename);
  }
  // No value means there was no dialog to show, which is an error. An empty path means the user
  // picked nothing: it is answered as "" and no file is written.
  if (!path) return Fail("本地保存对话框不可用");
  if (path->empty()) return std::string();
  if (Result<void> wrote = WriteFile(*path, content, 0644); !wrote) return Fail(wrote.error());
  return *path;
}

Result<std::string> Bridge::SelectFolder(const std::string& title) const {
  debugLog("SelectFolder 调用: title=%q", title);
  NativeLayer* n = NativeOf(*this);
  std::optional<std::string> path;
  if (n != nullptr) path = n->nativeOpenDir(title.empty() ? "选择目录" : title, true);
  if (!path) return Fail("本地目录选择器不可用");
  // An empty path goes back to the page as it is, without an error.
  return *path;
}

Result<bool> Bridge::GetAutoStart() const {
  debugLog("GetAutoStart 调用");
  // With no App there is no framework to ask, so the launch agent file decides.
  if (app == nullptr) return isAutoStartEnabled();
  return autoStartState(*app);
}

Result<void> Bridge::SetAutoStart(bool enable) const {
  debugLog("SetAutoStart 调用: %v", enable);
  if (app == nullptr) return setAutoStartEnabled(enable);
  return switchAutoStart(*app, enable);
}

Result<std::string> Bridge::GetServerAddr() const {
  // Tries the saved address, then the one in the options, then the default, and never fails. When
  // DaemonAddr is set the file is not read, even if the callback gives an empty string. A file
  // that cannot be loaded is passed over in the same way as one without an address.
  if (opts.DaemonAddr) {
    if (std::string saved = opts.DaemonAddr(); !saved.empty()) return saved;
  } else if (Result<daemoncfg::Config> cfg = daemoncfg::Load(ConfigPathOf(opts)); cfg && !cfg->Addr.empty()) {
    return cfg->Addr;
  }
  if (!opts.Addr.empty()) return opts.Addr;
  return std::string(kDefaultAddr);
}

Result<void> Bridge::SetServerAddr(const std::string& raw) const {
  const std::string addr(strings::TrimSpace(raw));
  // Only the form is checked. The host may be empty, so ":8765" is accepted, and the trimmed text
  // as a whole is saved, brackets included.
  Result<std::pair<std::string, std::string>> parts = SplitHostPort(addr);
  if (!parts) return Fail(Errorf("地址格式错误，应为 host:port（如 127.0.0.1:8765）: %w", parts.error()));
  Result<int64_t> port = strconv::Atoi(parts->second);
  // Covers text that is no number ("http") as well as numbers out of range ("0"); the failed parse
  // is tested first, so its value is not read.
  if (!port || *port < 1 || *port > 65535) return Fail(Sprintf("端口非法（1-65535）: %s", parts->second));
  if (opts.UpdateDaemonConfig) {
    // Through the mirror: the file and the running service's copy change
    // together, and a later save of other settings keeps this address.
    Result<void> saved = opts.UpdateDaemonConfig([&](daemoncfg::Config& c) { c.Addr = addr; });
    if (!saved) return Fail(Errorf("保存配置文件失败: %w", saved.error()));
  } else {
    const std::string path = ConfigPathOf(opts);
    // Loads before saving, so the other settings in the file survive. Only a file that does not
    // exist starts from a default Config.
    daemoncfg::Config cfg;
    if (Result<daemoncfg::Config> loaded = daemoncfg::Load(path); loaded) {
      cfg = std::move(*loaded);
    } else if (!IsNotExist(loaded.error())) {
      // A file that cannot be read or parsed keeps what it holds.
      return Fail(Errorf("保存配置文件失败: %w", loaded.error()));
    }
    cfg.Addr = addr;
    if (Result<void> saved = cfg.Save(path); !saved) return Fail(Errorf("保存配置文件失败: %w", saved.error()));
  }
  // Runs only after the save succeeded, so a refused or unsaved address is not announced.
  if (opts.OnAddrSaved) opts.OnAddrSaved(addr);
  return {};
}

void reconcileSchemeBody(http::Request& r) {
  const std::string raw(r.Header("X-JSON-Body"));
  // The request is left as it came, header included. The size is that of the header text, before
  // decoding.
  if (raw.empty() || raw.size() > kMaxJSONBodyHeader) return;
  std::string body = raw;
  // Query decoding turns "+" into a space, so text without "%" must skip it or a plain "a+b" would
  // change. With escapes present, "%2B+" becomes "+ ".
  if (raw.find('%') != std::string::npos) {
    Result<std::string> decoded = http::QueryUnescape(raw);
    if (decoded && !decoded->empty()) body = std::move(*decoded);
  }
  // Taken before the body is moved away, and after decoding, so it matches what will be read.
  const auto length = static_cast<int64_t>(body.size());
  r.ReplaceBody(std::make_unique<http::StringBody>(std::move(body)), length);
  r.headers().Del("X-JSON-Body");
}

void dispatchBridge(const Bridge& bridge, http::ResponseWriter& w, http::Request& r, const std::string& method) {
  Reply reply;
  // Nothing is written to the response inside the try block, so a throwing method still gets one
  // whole answer, a 500, and the exception does not leave the handler.
  try {
    Result<std::optional<json::Object>> args = ReadArgs(r);
    if (!args) {
      reply = Failed(400, "请求体格式错误");
    } else {
      // The reader points into `args`, which lives until Call has returned.
      reply = Call(bridge, method, ArgReader(*args ? &**args : nullptr));
    }
  } catch (const std::exception& e) {
    log::Printf("⚠️  原生能力桥 %s 调用异常: %v", method, e.what());
    reply = Failed(500, Sprintf("原生能力调用异常: %v", e.what()));
  } catch (...) {
    log::Printf("⚠️  原生能力桥 %s 调用异常: %v", method, "unknown exception");
    reply = Failed(500, "原生能力调用异常: unknown exception");
  }
  // Errors go out as plain text with their status; only a 200 carries JSON.
  if (reply.status != 200) {
    http::WriteError(w, reply.text, reply.status);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(reply.text + "\n");
}

http::Handler NewBridgeHandler(App& app, http::Handler proxy) {
  // Shared by copies of the handler and const, so calls running at once do not change it. Options
  // set on the App after this point are not seen.
  auto bridge = std::make_shared<const Bridge>(Bridge{app.opts, &app});
  return [bridge, proxy = std::move(proxy)](http::ResponseWriter& w, http::Request& r) {
    // Done before routing, so proxied requests get their body back too.
    reconcileSchemeBody(r);
    // The page may stop waiting; a dialog it opened still gets its answer.
    r.SetContext(Context::Background());
    const std::string& path = r.path();
    constexpr std::string_view prefix = kBridgePrefix;
    // The comparison is strict: "/desktop/bridge/" without a method name goes to the proxy.
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
      dispatchBridge(*bridge, w, r, path.substr(prefix.size()));
      return;
    }
    proxy(w, r);
  };
}

}  // namespace tavik::desktop
