/*
 * Works on path text alone, except that making a relative path absolute asks the system for the
 * working directory. Clean is the core: joining, taking the directory and the containment test
 * pass their text through it, so they share one normal form.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavik::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot = 0;  // leading ".." elements that cannot be removed
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a real name can be removed. "../a/../.." drops "a", then finds just the leading ".."
      // left and keeps the second one too, giving "../..".
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++dotdot;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    // Skipped, or an empty first part would turn "a" into the rooted "/a".
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash is kept so that "/a" yields "/" and not ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string Ext(std::string_view p) {
  // Scans from the end, so "a.tar.gz" gives ".gz"; stopping at a slash keeps "a.b/c" without an
  // extension.
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::FromErrno("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer's unused tail, which would otherwise end up in the joined path.
  cwd.resize(cwd.find('\0'));
  return Join(cwd, p);
}

bool IsWithin(std::string_view root, std::string_view p) {
  std::string r = Clean(root);
  std::string c = Clean(p);
  if (c == r) return true;
  // The root already ends in its slash, so the boundary check below would fail for "/a".
  if (r == "/") return IsAbs(c);
  // The slash after the prefix keeps "/a/bc" from counting as inside "/a/b".
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

}  // namespace tavik::path
