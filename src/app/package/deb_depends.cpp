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
  std::set<std::string> seen;
  for (const std::string& f : elf_files) {
    auto dyn = readElfDynamic(f);
    if (!dyn) return Fail(dyn.error());
    for (const std::string& soname : dyn->needed) {
      if (packed.contains(soname) || !seen.insert(soname).second) continue;
      auto at = FindLibrary(soname, *dyn, system.library_dirs);
      if (!at) {
        return Fail(Errorf("%s 链接的 %s 在本机的库目录中找不到，无法写出 Depends", path::Base(f), soname));
      }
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

  std::vector<std::string> out;
  for (size_t i = 0; i < linked.size(); ++i) {
    if (owner[i].empty()) {
      return Fail(Errorf("%s 链接的 %s（%s）不属于任何已安装的 Debian 包，无法写出 Depends", linked[i].by,
                         linked[i].soname, linked[i].file));
    }
    std::string entry = owner[i].substr(0, owner[i].find(':'));
    if (auto line = ShlibsEntry(path::Join(info, owner[i] + ".shlibs"), linked[i].soname)) entry = *line;
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tavik::package
