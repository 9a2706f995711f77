#include "app/package/binary_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "tests/support/programs.h"

namespace tavik::package {
namespace {

using testing::ElementsAreArray;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A DOS header whose pointer at 0x3c names `at`, and "PE\0\0" at 0x40.
std::string PeStub(int at = 0x40) {
  std::string b(0x80, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3c] = static_cast<char>(at);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  return b;
}

TEST(BinaryFormatTest, TellsTheSystemByTheFirstBytes) {
  struct Case {
    std::string name, bytes;
    BinaryFormat want;
  };
  const Case cases[] = {
      {"this machine's ELF program", testsupport::ReadAll("/usr/bin/true"), BinaryFormat::kELF},
      {"Mach-O 64-bit, little-endian", Bytes({0xcf, 0xfa, 0xed, 0xfe, 7, 0, 0, 1}), BinaryFormat::kMachO},
      {"Mach-O 32-bit, little-endian", Bytes({0xce, 0xfa, 0xed, 0xfe, 7, 0, 0, 0}), BinaryFormat::kMachO},
      {"Mach-O 64-bit, big-endian", Bytes({0xfe, 0xed, 0xfa, 0xcf, 0, 0, 0, 18}), BinaryFormat::kMachO},
      {"universal binary of two", Bytes({0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 2}), BinaryFormat::kMachO},
      // Java 8's class file: the same magic, its version where the count is.
      {"Java class file", Bytes({0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 52}), BinaryFormat::kOther},
      {"Windows executable", PeStub(), BinaryFormat::kPE},
      {"DOS header pointing past the end", PeStub(0x7e), BinaryFormat::kOther},
      {"DOS header cut short", PeStub().substr(0, 0x42), BinaryFormat::kOther},
      {"shell script", "#!/bin/sh\necho hi\n", BinaryFormat::kOther},
      {"empty", "", BinaryFormat::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(binaryFormatOf(c.bytes), c.want) << c.name;
}

TEST(BinaryFormatTest, RefusalsNameTheFileAndTheSystemWanted) {
  testsupport::TempDir dir;
  const std::string script = dir.Join("tavik"), macho = dir.Join("vec0.so");
  ASSERT_TRUE(WriteFile(script, "#!/bin/sh\n"));
  ASSERT_TRUE(WriteFile(macho, Bytes({0xcf, 0xfa, 0xed, 0xfe, 7, 0, 0, 1})));
  struct Case {
    BinaryFormat want;
    std::string_view needed_by, message;
  };
  const Case cases[] = {
      {BinaryFormat::kELF, "deb 目标", "不是 Linux 可执行文件（ELF）：deb 目标需要 Linux 版构建的 tavik，用 --bin 指定"},
      {BinaryFormat::kMachO, "应用包", "不是 macOS 可执行文件（Mach-O）：应用包需要 macOS 版构建的 tavik，用 --bin 指定"},
      {BinaryFormat::kPE, "exe/zip 目标",
       "不是 Windows 可执行文件（PE）：exe/zip 目标需要 Windows 版构建的 tavik.exe，用 --bin 指定"},
  };
  for (const Case& c : cases) {
    auto r = requireBuiltFor(script, "#!/bin/sh\n", c.want, c.needed_by);
    ASSERT_FALSE(r) << c.needed_by;
    EXPECT_EQ(r.error().message(), script + " " + std::string(c.message));
  }
  EXPECT_TRUE(requireBuiltFor(script, testsupport::ReadAll("/usr/bin/true"), BinaryFormat::kELF, "deb 目标"));

  EXPECT_TRUE(requireModuleBuiltFor(macho, BinaryFormat::kMachO, "应用包"));
  auto r = requireModuleBuiltFor(macho, BinaryFormat::kELF, "Debian 包");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), macho + " 不是 Linux 版构建的模块（ELF），Debian 包不能带它");
  // A module that cannot be read is of no system.
  EXPECT_FALSE(requireModuleBuiltFor(dir.Join("none.so"), BinaryFormat::kELF, "Debian 包"));
}

// What readelf prints for one tag kind: "Shared library: [x]" and
// "Library runpath: [a:b]" give x and a, b.
std::vector<std::string> ReadelfValues(const std::string& dump, std::string_view tag) {
  std::vector<std::string> out;
  for (std::string_view line : strings::Split(dump, "\n")) {
    if (line.find("(" + std::string(tag) + ")") == std::string_view::npos) continue;
    const size_t open = line.find('['), close = line.rfind(']');
    for (std::string& v : strings::Split(line.substr(open + 1, close - open - 1), ":")) out.push_back(std::move(v));
  }
  return out;
}

// The dynamic entries as the loader reads them, against binutils' reading:
// programs and libraries, 64 and 32 bits, with a run path, and a static
// program with a dynamic segment that needs nothing.
TEST(ReadElfDynamicTest, AgreesWithReadelf) {
  const char* files[] = {"/usr/bin/curl", "/usr/bin/busctl", "/lib32/libc.so.6", "/sbin/ldconfig",
                         "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0"};
  for (const char* f : files) {
    const std::string dump = testsupport::MustRun("readelf", {"-d", "--wide", f});
    auto dyn = readElfDynamic(f);
    ASSERT_TRUE(dyn) << f << ": " << dyn.error().message();
    EXPECT_THAT(dyn->needed, ElementsAreArray(ReadelfValues(dump, "NEEDED"))) << f;
    std::vector<std::string> runpath = ReadelfValues(dump, "RUNPATH");
    if (runpath.empty()) runpath = ReadelfValues(dump, "RPATH");
    EXPECT_THAT(dyn->runpath, ElementsAreArray(runpath)) << f;
    const std::string header = testsupport::MustRun("readelf", {"-h", f});
    EXPECT_EQ(dyn->is64, header.find("ELF64") != std::string::npos) << f;
  }
  EXPECT_FALSE(readElfDynamic("/sbin/ldconfig")->needed.size());
  EXPECT_EQ(readElfDynamic("/lib32/libc.so.6")->machine, 3);  // i386
  EXPECT_EQ(readElfDynamic("/usr/bin/curl")->machine, 62);    // x86-64

  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("script"), "#!/bin/sh\n"));
  ASSERT_TRUE(WriteFile(dir.Join("cut"), testsupport::ReadAll("/usr/bin/curl").substr(0, 1000)));
  for (const std::string& bad : {dir.Join("script"), dir.Join("cut"), dir.Join("missing")}) {
    EXPECT_FALSE(readElfDynamic(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavik::package
