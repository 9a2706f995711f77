/*
 * Builds the handler that serves an embedded file tree as the panel. HandlerFor sorts the files
 * under one root into a Tree once, and the closure it returns shares that Tree. For each request
 * the closure strips "/ui/", sets the cache header, then tries in order the index page for an
 * unknown page address, a 404 for another path outside "/ui/", and ServeTree for the rest. The
 * Tree is not changed once the handler exists, so requests read it without a lock.
 */
#include "adminui/panel.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/path.h"
#include "platform/http/file_server.h"
#include "platform/http/request.h"
#include "platform/http/status.h"

namespace tavik::embedded {
extern const std::vector<File> adminui_panel;
}  // namespace tavik::embedded

namespace tavik::adminui {
namespace {

constexpr std::string_view kPrefix = "/ui/";
constexpr std::string_view kIndex = "index.html";

// The tree as relative names: files with their bytes, and every folder
// that holds one ("" is the root).
struct Tree {
  // The values are views into the caller's files, which is why those must outlive the handler.
  std::map<std::string, std::string_view, std::less<>> files;
  std::set<std::string, std::less<>> dirs;

  // True only for the exact spelling of a file or folder: "assets" matches, "assets/" and "a//b"
  // do not.
  bool Names(std::string_view rel) const {
    if (rel.empty() || rel.back() == '/' || rel.front() == '/' || rel.find("//") != std::string_view::npos) {
      return false;
    }
    return files.contains(rel) || dirs.contains(rel);
  }
};

// The file server over the tree, for a path already stripped of "/ui/":
// the root serves index.html, a folder without its "/" and a name ending
// in "index.html" are redirected, and a folder is never listed.
void ServeTree(const Tree& tree, http::ResponseWriter& w, http::Request& r, std::string_view rel) {
  const std::string url = "/" + std::string(rel);
  if (url.ends_with("/index.html")) {
    http::Redirect(w, r, r.raw_query().empty() ? "./" : "./?" + r.raw_query(), http::kStatusMovedPermanently);
    return;
  }
  // The cleaned name has no "/" at its end, so "/assets/" and "/assets" both look up "assets";
  // only url still tells them apart. "/" becomes "", the root's key in dirs.
  std::string name = path::Clean(url).substr(1);
  auto serve = [&](std::string_view file_name, std::string_view data) {
    http::StringContent content(data);
    http::ServeContent(w, r, file_name, std::nullopt, content);
  };
  auto with_query = [&](std::string to) {
    if (!r.raw_query().empty()) to += "?" + r.raw_query();
    return to;
  };
  if (tree.dirs.contains(name)) {
    if (url.back() != '/') {
      http::Redirect(w, r, with_query(path::Base(url) + "/"), http::kStatusMovedPermanently);
      return;
    }
    const std::string index = name.empty() ? std::string(kIndex) : name + "/" + std::string(kIndex);
    if (auto it = tree.files.find(index); it != tree.files.end()) {
      serve(kIndex, it->second);
      return;
    }
    http::NotFound(w, r);
    return;
  }
  auto it = tree.files.find(name);
  if (it == tree.files.end()) {
    http::NotFound(w, r);
    return;
  }
  // For "/ui/assets/a.js/" the target "../a.js" leads back to "/ui/assets/a.js".
  if (url.back() == '/') {
    http::Redirect(w, r, with_query("../" + path::Base(url)), http::kStatusMovedPermanently);
    return;
  }
  serve(path::Base(name), it->second);
}

}  // namespace

Result<http::Handler> HandlerFor(std::span<const embedded::File> files, std::string_view root) {
  auto tree = std::make_shared<Tree>();
  const std::string prefix = std::string(root) + "/";
  for (const embedded::File& f : files) {
    if (!f.name.starts_with(prefix) || f.name.size() == prefix.size()) continue;
    std::string rel(f.name.substr(prefix.size()));
    tree->files.emplace(rel, f.data);
    tree->dirs.insert("");
    // Adds each parent folder: "assets/img/a.png" gives "assets" and "assets/img".
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      tree->dirs.insert(rel.substr(0, slash));
    }
  }
  if (tree->files.empty()) return Fail("打开嵌入的面板文件 " + std::string(root) + ": 没有文件");
  std::optional<std::string_view> index;
  if (auto it = tree->files.find(kIndex); it != tree->files.end()) index = it->second;

  return http::Handler([tree, index](http::ResponseWriter& w, http::Request& r) {
    std::string_view rel = r.path();
    if (rel.size() > 3 && rel.starts_with(kPrefix)) rel.remove_prefix(kPrefix.size());
    const bool page = rel.find('.') == std::string_view::npos;
    w.header().Set("Cache-Control", rel.empty() || rel == kIndex || page ? "no-store" : "private, max-age=3600");
    // An empty rel goes on to ServeTree, which finds the index page through the root folder.
    // "assets" names a folder and goes there too, to be redirected.
    if (index && !rel.empty() && page && !tree->Names(rel)) {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(http::kStatusOK);
      if (r.method() != "HEAD") (void)w.Write(*index);
      return;
    }
    // Tests the full path, since rel is left unstripped when the prefix is absent. The cache
    // header is already set, so this 404 carries it too.
    if (!r.path().starts_with(kPrefix)) {
      http::NotFound(w, r);
      return;
    }
    ServeTree(*tree, w, r, rel);
  });
}

Result<http::Handler> Handler() { return HandlerFor(embedded::adminui_panel, "ui"); }

}  // namespace tavik::adminui
