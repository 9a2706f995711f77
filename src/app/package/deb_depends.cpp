#include "app/package/deb_depends.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "app/package/binary_format.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::package {
namespace {

namespace fs = std::filesystem;

// The multiarch directory names of the machines Debian builds for.
constexpr std::string_view kTriplets[] = {"x86_64-linux-gnu", "aarch64-linux-gnu", "i386-linux-gnu",
                                          "arm-linux-gnueabihf", "riscv64-linux-gnu", "powerpc64le-linux-gnu",
                                          "s390x-linux-gnu"};

void ReadLoaderConf(const std::string& conf, int depth, std::vector<std::string>& dirs) {
  auto text = ReadFile(conf);
  if (!text || depth > 8) return;
  for (std::string_view line : strings::Split(*text, "\n")) {
    line = strings::TrimSpace(line.substr(0, line.find('#')));
    std::vector<std::string> words = strings::Fields(line);
    if (words.empty() || words[0] == "hwcap") continue;
    if (words[0] == "include") {
      for (size_t i = 1; i < words.size(); ++i) {
        std::string pattern = path::IsAbs(words[i]) ? words[i] : path::Join(path::Dir(conf), words[i]);
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
          for (size_t k = 0; k < found.gl_pathc; ++k) ReadLoaderConf(found.gl_pathv[k], depth + 1, dirs);
        }
        ::globfree(&found);
      }
      continue;
    }
    for (std::string& w : words) dirs.push_back(std::move(w));
  }
}

// The same file under merged /usr: "/lib/x/libc.so.6" is also
// "/usr/lib/x/libc.so.6", and the dpkg database may list either.
std::vector<std::string> PathForms(const std::string& file) {
  std::vector<std::string> forms = {file};
  std::error_code ec;
  const std::string real = fs::canonical(file, ec).string();
  if (!ec && real != file) forms.push_back(real);
  for (size_t i = 0, n = forms.size(); i < n; ++i) {
    const std::string f = forms[i];
    for (std::string_view top : {"/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin"}) {
      const std::string usr = "/usr" + std::string(top);
      if (f.starts_with(usr + "/")) forms.push_back(f.substr(4));
      if (f.starts_with(std::string(top) + "/")) forms.push_back("/usr" + f);
    }
  }
  return forms;
}

// "libfoo.so.6" is library "libfoo" of version "6", "libfoo-1.2.so" is
// "libfoo" of "1.2": the two forms a shlibs file names libraries by.
std::optional<std::pair<std::string, std::string>> ShlibsKey(std::string_view soname) {
  if (size_t at = soname.find(".so."); at != std::string_view::npos) {
    return std::pair{std::string(soname.substr(0, at)), std::string(soname.substr(at + 4))};
  }
  if (soname.ends_with(".so")) {
    std::string_view stem = soname.substr(0, soname.size() - 3);
    if (size_t dash = stem.rfind('-'); dash != std::string_view::npos && dash + 1 < stem.size() &&
                                       std::isdigit(static_cast<unsigned char>(stem[dash + 1]))) {
      return std::pair{std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 1))};
    }
  }
  return std::nullopt;
}

// The dependency a package's shlibs file gives for `soname`, if any.
std::optional<std::string> ShlibsEntry(const std::string& shlibs_file, std::string_view soname) {
  auto key = ShlibsKey(soname);
  auto text = ReadFile(shlibs_file);
  if (!key || !text) return std::nullopt;
  for (std::string_view line : strings::Split(*text, "\n")) {
    line = strings::TrimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    std::vector<std::string> w = strings::Fields(line);
    // Lines for another package type ("udeb: libfoo 1 libfoo1-udeb").
    if (!w.empty() && w[0].ends_with(":")) continue;
    if (w.size() < 3 || w[0] != key->first || w[1] != key->second) continue;
    // The rest of the line is the dependency.
    return strings::Join(std::vector<std::string>(w.begin() + 2, w.end()), " ");
  }
  return std::nullopt;
}

// Debian version order (deb-version(5)): epoch, then upstream version and
// revision, each compared as alternating runs of non-digits (letters
// before other characters, "~" before anything, even the end) and numbers.
int CompareVersionPart(std::string_view a, std::string_view b) {
  auto order = [](std::string_view s, size_t i) -> int {
    if (i >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '~') return -1;
    if (std::isdigit(c)) return 0;
    if (std::isalpha(c)) return c;
    return c + 256;
  };
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !std::isdigit(static_cast<unsigned char>(a[i]))) ||
           (j < b.size() && !std::isdigit(static_cast<unsigned char>(b[j])))) {
      const int ca = order(a, i), cb = order(b, j);
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first = 0;
    while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])) && j < b.size() &&
           std::isdigit(static_cast<unsigned char>(b[j]))) {
      if (first == 0) first = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) return 1;
    if (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) return -1;
    if (first != 0) return first < 0 ? -1 : 1;
  }
  return 0;
}

struct DebVersion {
  uint64_t epoch = 0;
  std::string_view upstream, revision;
};

// The version's parts when it is one dpkg accepts: a numeric epoch, an
// upstream version that starts with a digit, and only the characters
// deb-version(5) allows.
std::optional<DebVersion> ParseDebVersion(std::string_view v) {
  DebVersion out;
  if (size_t colon = v.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = v.substr(0, colon);
    if (epoch.empty() || epoch.size() > 9 ||
        !std::all_of(epoch.begin(), epoch.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    out.epoch = std::stoull(std::string(epoch));
    v.remove_prefix(colon + 1);
  }
  out.upstream = v;
  if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    out.upstream = v.substr(0, dash);
    out.revision = v.substr(dash + 1);
    if (out.revision.empty()) return std::nullopt;
  }
  if (out.upstream.empty() || !std::isdigit(static_cast<unsigned char>(out.upstream[0]))) return std::nullopt;
  auto allowed = [](std::string_view s, std::string_view extra) {
    return std::all_of(s.begin(), s.end(), [&](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
  };
  if (!allowed(out.upstream, ".+~-:") || !allowed(out.revision, ".+~")) return std::nullopt;
  return out;
}

// Both versions valid (ParseDebVersion).
int CompareDebVersions(std::string_view a, std::string_view b) {
  const DebVersion x = *ParseDebVersion(a), y = *ParseDebVersion(b);
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  if (int c = CompareVersionPart(x.upstream, y.upstream); c != 0) return c;
  return CompareVersionPart(x.revision, y.revision);
}

// A dependency written as dpkg writes one: "name (op version)" with single
// spaces, alternatives joined by " | ".
std::string NormalizeDependency(std::string_view dep) {
  std::vector<std::string> alternatives;
  for (const std::string& alt : strings::Split(dep, "|")) {
    std::string_view a = strings::TrimSpace(alt);
    const size_t name_end = std::min(a.find_first_of(" \t([<"), a.size());
    std::string out(a.substr(0, name_end));
    std::string_view rest = strings::TrimSpace(a.substr(name_end));
    if (rest.starts_with("(")) {
      const size_t close = std::min(rest.find(')'), rest.size());
      std::string_view rel = strings::TrimSpace(rest.substr(1, close - 1));
      const size_t op_end = std::min(rel.find_first_not_of("<>="), rel.size());
      out += " (" + std::string(rel.substr(0, op_end)) + " " + std::string(strings::TrimSpace(rel.substr(op_end))) + ")";
      rest = strings::TrimSpace(rest.substr(std::min(close + 1, rest.size())));
    }
    if (!rest.empty()) out += " " + strings::Join(strings::Fields(rest), " ");
    alternatives.push_back(std::move(out));
  }
  return strings::Join(alternatives, " | ");
}

// One library's block of a package's symbols file (deb-symbols(5)).
struct SymbolsBlock {
  // The block's dependency template, then its "| " alternatives: the
  // templates a symbol's id names, 0 the first.
  std::vector<std::string> templates;
  struct Symbol {
    std::string minver;
    size_t template_id = 0;
  };
  std::map<std::string, Symbol, std::less<>> symbols;  // "name@version"
  // The smallest minimal version of the symbols of template 0, listed or
  // no longer provided; empty when it has none.
  std::string smallest;
};

struct SymbolLine {
  std::string name, minver;
  size_t template_id = 0;
  bool pattern = false;
};

// " name@version minver [id]", each column after exactly one space. A
// name may carry tags ("(optional)name", "(c++)\"quoted name\""); one
// tagged symver, regex or c++, and the old "*@version" wildcard, are
// patterns of a source package's template, which dpkg-shlibdeps does not
// match against a program's symbols. Nothing for a line it cannot read.
std::optional<SymbolLine> ParseSymbolLine(std::string_view line) {
  SymbolLine out;
  if (line.starts_with("(")) {
    const size_t close = line.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    for (const std::string& tag : strings::Split(line.substr(1, close - 1), "|")) {
      const std::string_view t = std::string_view(tag).substr(0, tag.find('='));
      if (t == "symver" || t == "regex" || t == "c++") out.pattern = true;
    }
    line.remove_prefix(close + 1);
    if (line.starts_with("\"")) {
      const size_t end = line.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.name = std::string(line.substr(1, end - 1));
      line.remove_prefix(end + 1);
    }
  }
  if (out.name.empty()) {
    const size_t end = std::min(line.find(' '), line.size());
    out.name = std::string(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (out.name.starts_with("*@")) out.pattern = true;
  // Then " minver" and " id"; white space after the last is tolerated.
  if (out.name.empty() || !line.starts_with(" ")) return std::nullopt;
  line.remove_prefix(1);
  if (line.empty() || std::isspace(static_cast<unsigned char>(line.front()))) return std::nullopt;
  const std::vector<std::string> cols = strings::Split(strings::TrimSpace(line), " ");
  if (cols.size() > 2 || std::any_of(cols.begin(), cols.end(), [](const std::string& c) { return c.empty(); })) {
    return std::nullopt;
  }
  out.minver = cols[0];
  if (cols.size() == 2) {
    const std::string& id = cols[1];
    if (id.size() > 6 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    out.template_id = std::stoul(id);
  }
  return out;
}

// The block for `soname` in the symbols file `file`; nothing when the file
// does not exist or has no block for it. A later block for the same
// library replaces an earlier one. A minimal version dpkg would refuse is
// an error naming the file.
Result<std::optional<SymbolsBlock>> ReadSymbolsBlock(const std::string& file, std::string_view soname) {
  auto text = ReadFile(file);
  if (!text) return std::optional<SymbolsBlock>{};
  std::optional<SymbolsBlock> found;
  bool in_block = false;
  auto add = [&](const SymbolLine& sym, bool provided) -> Result<void> {
    if (sym.pattern) return {};
    if (!ParseDebVersion(sym.minver)) {
      return Fail(Errorf("%s 中 %s 的最低版本 %s 不是有效的 Debian 版本，无法写出 Depends", file, sym.name,
                         sym.minver));
    }
    SymbolsBlock& b = *found;
    if (sym.template_id == 0 && (b.smallest.empty() || CompareDebVersions(sym.minver, b.smallest) < 0)) {
      b.smallest = sym.minver;
    }
    // Symbols no longer provided count for the smallest version only.
    if (provided) b.symbols[sym.name] = {sym.minver, sym.template_id};
    return {};
  };
  for (std::string_view line : strings::Split(*text, "\n")) {
    if (line.empty()) continue;
    if (line.front() == ' ') {
      if (!in_block) continue;
      if (auto sym = ParseSymbolLine(line.substr(1))) {
        if (auto r = add(*sym, true); !r) return Fail(r.error());
      }
    } else if (line.front() == '#') {
      // "#MISSING: 1.2-1# name@version minver": the symbol is gone from the
      // library since that version.
      if (!in_block || !(line.starts_with("#MISSING: ") || line.starts_with("#DEPRECATED: "))) continue;
      const size_t end = line.find("# ", 1);
      if (end == std::string_view::npos) continue;
      if (auto sym = ParseSymbolLine(line.substr(end + 2))) {
        if (auto r = add(*sym, false); !r) return Fail(r.error());
      }
    } else if (line.front() == '|') {
      if (in_block) found->templates.emplace_back(strings::TrimSpace(line.substr(1)));
    } else if (line.front() == '*') {
      continue;  // a field of meta-information ("* Build-Depends-Package: libfoo-dev")
    } else {
      const size_t space = line.find(' ');
      const std::string_view dep = space == std::string_view::npos ? "" : strings::TrimSpace(line.substr(space + 1));
      in_block = !dep.empty() && line.substr(0, space) == soname;
      if (in_block) found = SymbolsBlock{.templates = {std::string(dep)}, .symbols = {}, .smallest = ""};
    }
  }
  return found;
}

// Where the loader finds `soname` for `file`: a file of the same class and
// machine in the first directory that has one.
std::optional<std::string> FindLibrary(std::string_view soname, const ElfDynamic& file,
                                       const std::vector<std::string>& dirs) {
  std::vector<std::string> search;
  for (const std::string& d : file.runpath) {
    if (d.find('$') == std::string::npos) search.push_back(d);
  }
  search.insert(search.end(), dirs.begin(), dirs.end());
  for (const std::string& d : search) {
    const std::string candidate = path::Join(d, soname);
    if (!ExistsNotDir(candidate)) continue;
    auto lib = readElfDynamic(candidate);
    if (lib && lib->is64 == file.is64 && lib->machine == file.machine) return candidate;
  }
  return std::nullopt;
}

struct Linked {
  std::string soname, by, file;  // the library, the packed file that links it, where it was found
};

// The dependencies as dpkg-shlibdeps gathers them: each template (one
// piece between commas) once, with the highest minimal version a library
// or a symbol asked of it, "" for none. Templates are kept apart even when
// they name the same package, as dpkg-shlibdeps keeps them.
class Gathered {
 public:
  void Raise(std::string_view templ, const std::string& minver) {
    for (const std::string& piece : strings::Split(templ, ",")) {
      std::string key(strings::TrimSpace(piece));
      if (key.empty()) continue;
      auto [it, fresh] = versions_.try_emplace(key, minver);
      if (fresh) {
        order_.push_back(std::move(key));
      } else if (!minver.empty() && (it->second.empty() || CompareDebVersions(minver, it->second) > 0)) {
        it->second = minver;
      }
    }
  }

  // Each "#MINVER#" becomes "(>= version)", or goes when the version is
  // none or "0"; every entry once.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const std::string& key : order_) {
      const std::string& v = versions_.at(key);
      const std::string with = v.empty() || v == "0" ? "" : " (>= " + v + ")";
      std::string text = key;
      for (size_t at; (at = text.find("#MINVER#")) != std::string::npos;) text.replace(at, 8, with);
      std::string entry = NormalizeDependency(text);
      if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  std::map<std::string, std::string, std::less<>> versions_;
  std::vector<std::string> order_;
};

}  // namespace

std::vector<std::string> loaderLibraryDirs(const std::string& ld_so_conf) {
  std::vector<std::string> dirs;
  ReadLoaderConf(ld_so_conf, 0, dirs);
  for (std::string_view t : kTriplets) {
    dirs.push_back("/lib/" + std::string(t));
    dirs.push_back("/usr/lib/" + std::string(t));
  }
  dirs.insert(dirs.end(), {"/lib", "/usr/lib"});
  return dirs;
}

Result<std::vector<std::string>> dependsFromDpkg(const std::vector<std::string>& elf_files,
                                                 const DpkgLibraries& system) {
  std::set<std::string> packed;
  for (const std::string& f : elf_files) packed.insert(path::Base(f));
  std::vector<Linked> linked;
  std::map<std::string, size_t> by_soname;            // -> index into linked
  std::vector<std::vector<size_t>> links(elf_files.size());  // per file, its libraries in DT_NEEDED order
  for (size_t n = 0; n < elf_files.size(); ++n) {
    const std::string& f = elf_files[n];
    auto dyn = readElfDynamic(f);
    if (!dyn) return Fail(dyn.error());
    for (const std::string& soname : dyn->needed) {
      if (packed.contains(soname)) continue;
      if (auto it = by_soname.find(soname); it != by_soname.end()) {
        links[n].push_back(it->second);
        continue;
      }
      auto at = FindLibrary(soname, *dyn, system.library_dirs);
      if (!at) {
        return Fail(Errorf("%s 链接的 %s 在本机的库目录中找不到，无法写出 Depends", path::Base(f), soname));
      }
      by_soname.emplace(soname, linked.size());
      links[n].push_back(linked.size());
      linked.push_back({soname, path::Base(f), *at});
    }
  }
  if (linked.empty()) return std::vector<std::string>{};

  const std::string info = path::Join(system.dpkg_dir, "info");
  if (!IsDirectory(info)) {
    return Fail(Errorf("读不到 dpkg 数据库 %s，无法写出 Depends（本机需是 Debian 系统，或装上 dpkg-dev 再打包）",
                       system.dpkg_dir));
  }
  // One pass over the file lists of all installed packages.
  std::map<std::string, size_t, std::less<>> wanted;  // path form -> index into linked
  for (size_t i = 0; i < linked.size(); ++i) {
    for (std::string& form : PathForms(linked[i].file)) wanted.emplace(std::move(form), i);
  }
  std::vector<std::string> owner(linked.size());  // the .list file's stem, "libc6:amd64"
  std::vector<std::string> lists;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(info, ec)) {
    if (e.path().extension() == ".list") lists.push_back(e.path().string());
  }
  std::sort(lists.begin(), lists.end());
  for (const std::string& list : lists) {
    auto text = ReadFile(list);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t nl = std::min(rest.find('\n'), rest.size());
      auto it = wanted.find(rest.substr(0, nl));
      if (it != wanted.end() && owner[it->second].empty()) owner[it->second] = fs::path(list).stem().string();
      rest.remove_prefix(std::min(nl + 1, rest.size()));
    }
  }

  // A library whose package has a symbols file with a block for it starts
  // at the smallest version of that block; the symbols the files take
  // from it raise that. Else its package's shlibs line, else its bare name.
  Gathered deps;
  std::vector<std::optional<SymbolsBlock>> blocks(linked.size());
  for (size_t i = 0; i < linked.size(); ++i) {
    if (owner[i].empty()) {
      return Fail(Errorf("%s 链接的 %s（%s）不属于任何已安装的 Debian 包，无法写出 Depends", linked[i].by,
                         linked[i].soname, linked[i].file));
    }
    auto block = ReadSymbolsBlock(path::Join(info, owner[i] + ".symbols"), linked[i].soname);
    if (!block) return Fail(block.error());
    if (*block) {
      deps.Raise((*block)->templates[0], (*block)->smallest);
      blocks[i] = std::move(*block);
    } else if (auto line = ShlibsEntry(path::Join(info, owner[i] + ".shlibs"), linked[i].soname)) {
      deps.Raise(*line, "");
    } else {
      deps.Raise(owner[i].substr(0, owner[i].find(':')), "");
    }
  }
  // A symbol is the first of the file's libraries whose block lists it,
  // as the file names them; one in no block moves nothing.
  for (size_t n = 0; n < elf_files.size(); ++n) {
    if (links[n].empty()) continue;
    auto imports = readElfImports(elf_files[n]);
    if (!imports) return Fail(imports.error());
    for (const ElfImport& imp : *imports) {
      const std::string key = imp.name + "@" + (imp.version.empty() ? "Base" : imp.version);
      for (size_t i : links[n]) {
        if (!blocks[i]) continue;
        auto it = blocks[i]->symbols.find(key);
        if (it == blocks[i]->symbols.end()) continue;
        // An id naming no template names nothing to raise.
        if (it->second.template_id < blocks[i]->templates.size()) {
          deps.Raise(blocks[i]->templates[it->second.template_id], it->second.minver);
        }
        break;
      }
    }
  }
  return deps.Entries();
}

}  // namespace tavik::package
