/*
 * Prepares the process environment in two steps: it extends PATH with missing program folders,
 * then turns the system's proxy settings into proxy variables. The deciding is done by functions
 * that work on their arguments alone, while mergePath and mergeSystemProxy read and write the
 * process's own variables. bootstrapEnv extends PATH first, so scutil and later programs are
 * started with the longer one.
 */
#include "desktop/env.h"

#include "base/strings.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"

namespace tavik::desktop {

namespace {

// The value of `key`: the rest of the first line that begins with two
// blanks, the key and " : ".
std::string_view KeyValue(const std::vector<std::string>& lines, std::string_view key, size_t* line_index) {
  // The blanks and " : " are part of the match, so "HTTPPort" finds "  HTTPPort : 7890" but not an
  // "HTTPSPort" line or one indented deeper.
  const std::string prefix = "  " + std::string(key) + " : ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) {
      if (line_index != nullptr) *line_index = i;
      // The view points into `lines`, so the vector must stay alive and unchanged while the result
      // is in use.
      return strings::TrimSpace(std::string_view(lines[i]).substr(prefix.size()));
    }
  }
  return {};
}

std::string ProxyURL(const std::vector<std::string>& lines, std::string_view kind, std::string_view scheme) {
  const std::string k(kind);
  // A missing key gives an empty value here, which counts as switched off just like "0".
  if (KeyValue(lines, k + "Enable", nullptr) != "1") return "";
  std::string_view host = KeyValue(lines, k + "Proxy", nullptr);
  std::string_view port = KeyValue(lines, k + "Port", nullptr);
  // No default port is assumed: a proxy with either half missing is dropped.
  if (host.empty() || port.empty()) return "";
  return std::string(scheme) + "://" + std::string(host) + ":" + std::string(port);
}

}  // namespace

const std::vector<std::string>& pathCandidates(std::string_view os) {
  static const std::vector<std::string> mac = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin",
                                               "/usr/local/sbin"};
  static const std::vector<std::string> other = {"/usr/local/bin", "/usr/local/sbin"};
  return os == "darwin" ? mac : other;
}

bool pathInList(std::string_view list, std::string_view dir) {
  for (const std::string& e : strings::Split(list, ":")) {
    if (e == dir) return true;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> mergedPath(std::string_view path, std::string_view os) {
  std::vector<std::string> missing;
  for (const std::string& c : pathCandidates(os)) {
    if (!pathInList(path, c)) missing.push_back(c);
  }
  if (missing.empty()) return std::nullopt;
  std::string added = strings::Join(missing, ":");
  // An empty PATH gets no ":" after the added folders, since a trailing colon makes an empty
  // element, which POSIX reads as the current directory.
  return std::pair{path.empty() ? added : added + ":" + std::string(path), added};
}

void mergePath() {
  std::string path(Environment::Process().Get("PATH"));
  std::optional<std::pair<std::string, std::string>> merged = mergedPath(path);
  if (!merged) return;
  if (SetProcessVariable("PATH", merged->first)) log::Printf("桌面环境 PATH 补齐: +%s", merged->second);
}

ScutilProxy parseScutilProxy(std::string_view output) {
  std::vector<std::string> lines = strings::Split(output, "\n");
  for (std::string& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  ScutilProxy p;
  // The scheme says how to talk to the proxy itself, not which traffic it carries, so the HTTPS
  // proxy gets "http" too.
  p.https = ProxyURL(lines, "HTTPS", "http");
  p.http = ProxyURL(lines, "HTTP", "http");
  p.socks = ProxyURL(lines, "SOCKS", "socks5");
  size_t at = 0;
  std::string_view raw = KeyValue(lines, "ExceptionsList", &at);
  std::vector<std::string> parts;
  if (raw == "<array> {") {
    // scutil prints the list as an array, one "N : entry" line per element.
    for (size_t i = at + 1; i < lines.size(); ++i) {
      std::string_view line = strings::TrimSpace(lines[i]);
      // Without this stop, the keys after the array would be taken for entries, because they hold
      // " : " as well.
      if (line == "}") break;
      size_t colon = line.find(" : ");
      if (colon != std::string_view::npos) parts.emplace_back(strings::TrimSpace(line.substr(colon + 3)));
    }
  } else {
    parts = strings::Split(raw, ", ");
  }
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    std::string_view t = strings::TrimSpace(part);
    if (!t.empty()) kept.emplace_back(t);
  }
  p.exceptions = strings::Join(kept, ",");
  return p;
}

EnvAssignments proxyAssignments(const ScutilProxy& proxy, const Environment& env) {
  EnvAssignments out;
  auto pair = [&](const std::string& value, const char* upper, const char* lower) {
    if (value.empty()) return;
    for (const char* name : {upper, lower}) {
      // Upper and lower case are looked up separately, so a user's `http_proxy` stays while a
      // missing `HTTP_PROXY` is still filled in.
      if (!env.Lookup(name)) out.emplace_back(name, value);
    }
  };
  pair(proxy.https, "HTTPS_PROXY", "https_proxy");
  pair(proxy.http, "HTTP_PROXY", "http_proxy");
  pair(proxy.socks, "ALL_PROXY", "all_proxy");
  pair(proxy.exceptions, "NO_PROXY", "no_proxy");
  return out;
}

void mergeSystemProxy() {
  process::Outcome out = process::Run({.program = "scutil", .args = {"--proxy"}}, Context::Background());
  if (!out.ok()) return;
  for (const auto& [name, value] : proxyAssignments(parseScutilProxy(out.stdout_text), Environment::Process())) {
    (void)SetProcessVariable(name, value);
  }
}

void bootstrapEnv() {
  mergePath();
  mergeSystemProxy();
}

void ensureStartMenuShortcut(const std::string&) {}

}  // namespace tavik::desktop
