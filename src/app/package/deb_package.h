// The Debian binary package, written without outside tools: an ar archive of
// "debian-binary", "control.tar.gz" and "data.tar.gz", laid out byte for byte
// so dpkg, dpkg-deb and lintian read it as one of their own.
//
//   std::vector<debData> files = {{"/usr/local/bin/tavik", exe, 0755}, ...};
//   auto r = writeDebPackage("dist/tavik_0.1.4_amd64.deb", files, "tavik", "0.1.4",
//                            "amd64", "Tavik <dev@example.com>", "", "ffmpeg", "text\nmore");
//
// Nothing is printed; the caller reports. The output is written as
// writeOutputFile writes through a link: on failure what was there stays as
// it was. Thread-compatible: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/archive/writer.h"

namespace tavik::package {

// One file to install.
struct debData {
  std::string dest = "";  // absolute path on the installed system
  std::string src = "";   // local file whose bytes are packed
  int64_t mode = 0644;
};

// One tar entry.
struct tarFile {
  std::string name = "";  // path inside the archive
  std::string body = "";  // empty for a directory
  int64_t mode = 0644;
  bool dir = false;
};

// The archive name of a destination: one leading "/" removed.
std::string debArchiveName(std::string_view dest);

// The control file's text. Every line of the description after the first
// is a continuation line; an empty one (a trailing line break included) is
// written " .", since dpkg refuses a line of one space.
std::string debControl(std::string_view package, std::string_view version, std::string_view arch,
                       std::string_view maintainer, std::string_view depends,
                       std::string_view recommends, std::string_view description);

// The directory entries the data archive opens with: every ancestor of every
// destination, each after its parent (dpkg creates no missing parents), the
// ancestors a file brings in the order of the files.
std::vector<std::string> debDataDirs(const std::vector<debData>& files);

// The postrm script of a package whose files lie below /usr/local. Once a
// directory the package lists is empty dpkg removes it on removal, the
// /usr/local directories base-files made for the system among them; the
// script puts those back as base-files makes them (root:staff 2775 where
// /etc/staff-group-for-usr-local asks for it). It honours DPKG_ROOT. Empty
// when the files reach none of those directories.
std::string debPostrm(const std::vector<debData>& files);

// The control archive holds "control", "md5sums" and, when debPostrm gives
// one, "postrm".
[[nodiscard]] Result<void> writeDebPackage(const std::string& output, const std::vector<debData>& files,
                                           std::string_view package, std::string_view version,
                                           std::string_view arch, std::string_view maintainer,
                                           std::string_view depends, std::string_view recommends,
                                           std::string_view description);

// The entries as a gzip-compressed tar, all with one time: the moment of the
// call, in whole seconds.
[[nodiscard]] Result<std::string> tarGz(const std::vector<tarFile>& entries);

// One ar member: the 60-byte header, the bytes and a padding "\n" after an
// odd length. A name over 16 bytes is refused with "ar 成员名过长: %s".
[[nodiscard]] Result<void> writeAr(const archive::WriteSink& w, std::string_view name, std::string_view data,
                                   int64_t unix_time);

// The file's MD5 as 32 lower-case hexadecimal characters.
[[nodiscard]] Result<std::string> md5File(const std::string& path);

}  // namespace tavik::package
