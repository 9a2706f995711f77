/*
 * Builds the package in memory: writeOutputFile is called only once both compressed archives
 * exist, so a source that can't be read leaves the output untouched. writeDebPackage reads each
 * source twice, through md5File for the checksum list and then again for the tar body.
 * debArchiveName gives checksum lines, directory entries and file entries the same relative form.
 * debPostrm filters the list debDataDirs returns and so keeps its parent-first order. The first
 * step that fails ends the call with its error.
 */
#include "app/package/deb_package.h"

#include <chrono>
#include <set>

#include "app/package/output_file.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::package {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts `text` at `offset` of the header, left-aligned, within `width`.
void PutField(std::string& header, size_t offset, size_t width, std::string_view text) {
  // Only the text's own bytes are replaced, so the caller's spaces stay as padding: "0" in a
  // six-byte field leaves five of them. A longer text is cut, which keeps the header's length
  // fixed.
  header.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

}  // namespace

std::string debArchiveName(std::string_view dest) {
  if (!dest.empty() && dest.front() == '/') dest.remove_prefix(1);
  return std::string(dest);
}

std::string debControl(std::string_view package, std::string_view version, std::string_view arch,
                       std::string_view maintainer, std::string_view depends,
                       std::string_view recommends, std::string_view description) {
  std::string c;
  c += Sprintf("Package: %s\n", package);
  c += Sprintf("Version: %s\n", version);
  c += "Section: video\n";
  c += "Priority: optional\n";
  c += Sprintf("Architecture: %s\n", arch);
  c += Sprintf("Maintainer: %s\n", maintainer);
  if (!depends.empty()) c += Sprintf("Depends: %s\n", depends);
  if (!recommends.empty()) c += Sprintf("Recommends: %s\n", recommends);
  // With no line break nl is npos: substr then takes the whole text and the loop is skipped.
  size_t nl = description.find('\n');
  c += Sprintf("Description: %s\n", description.substr(0, nl));
  // Each pass drops the text up to the last break found and emits the next line. "Short\nLong\n"
  // gives " Long", then an empty rest written as " .", and ends there because no break follows.
  while (nl != std::string_view::npos) {
    description.remove_prefix(nl + 1);
    nl = description.find('\n');
    std::string_view line = description.substr(0, nl);
    // dpkg refuses the whole package over a continuation line of white
    // space alone ("blank line in value of field"); " ." is how a control
    // file writes an empty line.
    c += line.empty() ? std::string(" .\n") : Sprintf(" %s\n", line);
  }
  return c;
}

std::vector<std::string> debDataDirs(const std::vector<debData>& files) {
  std::set<std::string> seen;
  std::vector<std::string> dirs;
  for (const debData& f : files) {
    // This file's new ancestors, deepest first, up to the top or to one an
    // earlier file brought in; emitted shallowest first so every directory
    // follows its parent.
    std::vector<std::string> fresh;
    // Stopping at the first known directory is enough, since a directory enters `seen` together
    // with its ancestors. After /opt/x, the file /opt/a/b/c adds opt/a/b and opt/a and stops at
    // opt.
    for (std::string d = path::Dir(debArchiveName(f.dest)); d != "." && d != "/" && !seen.contains(d);
         d = path::Dir(d)) {
      seen.insert(d);
      fresh.push_back(d);
    }
    dirs.insert(dirs.end(), fresh.rbegin(), fresh.rend());
  }
  return dirs;
}

std::string debPostrm(const std::vector<debData>& files) {
  // The directories base-files' postinst creates below /usr/local.
  static const std::set<std::string, std::less<>> kBaseFiles = {
      "usr/local",         "usr/local/share", "usr/local/share/man", "usr/local/bin", "usr/local/games",
      "usr/local/lib",     "usr/local/include", "usr/local/sbin",    "usr/local/src", "usr/local/etc"};
  std::string dirs;
  for (const std::string& d : debDataDirs(files)) {
    // Names are compared without the leading "/" and get it back here, because the script appends
    // them to $DPKG_ROOT. Parents must come first: the script's mkdir has no -p.
    if (kBaseFiles.contains(d)) dirs += " /" + d;
  }
  if (dirs.empty()) return "";
  // A directory that still exists keeps its owner and mode. Under set -e a failed mkdir ends the
  // script, while chown and chmod may fail without effect on the exit status.
  return "#!/bin/sh\n"
         "# dpkg removes the package's directories once they are empty, and with them\n"
         "# these, which base-files made for the system: they are put back as it makes them.\n"
         "set -e\n"
         "for d in" + dirs + "; do\n"
         "  if [ ! -d \"$DPKG_ROOT$d\" ]; then\n"
         "    mkdir -m 755 \"$DPKG_ROOT$d\"\n"
         "    if [ -f \"$DPKG_ROOT/etc/staff-group-for-usr-local\" ]; then\n"
         "      chown root:staff \"$DPKG_ROOT$d\" 2>/dev/null || true\n"
         "      chmod 2775 \"$DPKG_ROOT$d\" 2>/dev/null || true\n"
         "    fi\n"
         "  fi\n"
         "done\n";
}

Result<std::string> tarGz(const std::vector<tarFile>& entries) {
  std::string out;
  archive::GzipWriter gz(archive::StringSink(out));
  // The lambda holds gz by reference, so gz must be declared before tar and outlive it.
  archive::TarWriter tar([&gz](std::string_view data) { return gz.Write(data); });
  const int64_t now = NowSeconds();
  for (const tarFile& e : entries) {
    archive::TarEntry h{.name = e.name,
                        .mode = static_cast<uint32_t>(e.mode),
                        .size = e.dir ? 0 : static_cast<int64_t>(e.body.size()),
                        .dir = e.dir,
                        .mtime = now};
    // A tar header states the length of the body that follows, so Add comes before Write and gets
    // the exact size; a directory has size 0 and no body.
    if (auto r = tar.Add(h); !r) return Fail(r.error());
    if (!e.dir) {
      if (auto r = tar.Write(e.body); !r) return Fail(r.error());
    }
  }
  // The order matters: the end of the tar still has to pass through gz, and `out` is a complete
  // stream only after gz is closed.
  if (auto r = tar.Close(); !r) return Fail(r.error());
  if (auto r = gz.Close(); !r) return Fail(r.error());
  return out;
}

Result<void> writeAr(const archive::WriteSink& w, std::string_view name, std::string_view data,
                     int64_t unix_time) {
  // Checked before the first write, so a refused name leaves the sink untouched.
  if (name.size() > 16) return Fail(Errorf("ar 成员名过长: %s", name));
  // The spaces are the padding of each field. Name, time, owner, group, mode, size and end mark
  // start at 0, 16, 28, 34, 40, 48 and 58.
  std::string h(60, ' ');
  // A 16-byte name's "/" falls on the time field and is overwritten by it.
  PutField(h, 0, 17, std::string(name) + "/");
  PutField(h, 16, 12, std::to_string(unix_time));
  PutField(h, 28, 6, "0");
  PutField(h, 34, 6, "0");
  PutField(h, 40, 8, "100644");
  PutField(h, 48, 10, std::to_string(data.size()));
  PutField(h, 58, 2, "`\n");
  if (auto r = w(h); !r) return r;
  if (auto r = w(data); !r) return r;
  // Members start at even offsets. The padding isn't counted in the size field: three bytes of
  // data still say 3.
  if (data.size() % 2 == 1) return w("\n");
  return {};
}

Result<std::string> md5File(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return Md5Hex(*data);
}

Result<void> writeDebPackage(const std::string& output, const std::vector<debData>& files,
                             std::string_view package, std::string_view version, std::string_view arch,
                             std::string_view maintainer, std::string_view depends,
                             std::string_view recommends, std::string_view description) {
  std::string control = debControl(package, version, arch, maintainer, depends, recommends, description);
  std::string md5sums;
  for (const debData& f : files) {
    auto sum = md5File(f.src);
    if (!sum) return Fail(sum.error());
    // Sum, two spaces and a relative name is the form md5sum -c reads from the root of the
    // installed tree.
    md5sums += Sprintf("%s  %s\n", *sum, debArchiveName(f.dest));
  }
  std::vector<tarFile> control_files = {{.name = "control", .body = std::move(control), .mode = 0644},
                                        {.name = "md5sums", .body = std::move(md5sums), .mode = 0644}};
  if (std::string postrm = debPostrm(files); !postrm.empty()) {
    control_files.push_back({.name = "postrm", .body = std::move(postrm), .mode = 0755});
  }
  auto control_tar = tarGz(control_files);
  if (!control_tar) return Fail(control_tar.error());

  std::vector<tarFile> data;
  // Directories go in ahead of the files, so a file's parents exist when it is unpacked.
  for (std::string& d : debDataDirs(files)) data.push_back({.name = std::move(d), .mode = 0755, .dir = true});
  for (const debData& f : files) {
    auto body = ReadFile(f.src);
    if (!body) return Fail(body.error());
    data.push_back({.name = debArchiveName(f.dest), .body = std::move(*body), .mode = f.mode});
  }
  auto data_tar = tarGz(data);
  if (!data_tar) return Fail(data_tar.error());
  // The file bodies are now held compressed in data_tar, so their memory is released before the
  // output is written.
  data.clear();

  const int64_t now = NowSeconds();
  // The umask narrows 0666: with 022 the package gets 0644.
  return writeOutputFile(output, 0666, OutputReplace::kThrough, [&](const archive::WriteSink& w) -> Result<void> {
    if (auto r = w("!<arch>\n"); !r) return r;
    // dpkg expects this member first, then the control archive, then the data archive.
    if (auto r = writeAr(w, "debian-binary", "2.0\n", now); !r) return r;
    if (auto r = writeAr(w, "control.tar.gz", *control_tar, now); !r) return r;
    return writeAr(w, "data.tar.gz", *data_tar, now);
  });
}

}  // namespace tavik::package
