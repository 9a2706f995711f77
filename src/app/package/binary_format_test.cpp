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

// What objdump prints for the undefined dynamic symbols of `file`: the
// name, and the version it binds to ("" for none or "Base").
std::vector<ElfImport> ObjdumpImports(const std::string& file) {
  std::vector<ElfImport> out;
  for (std::string_view line : strings::Split(testsupport::MustRun("objdump", {"-T", "-w", file}), "\n")) {
    std::vector<std::string> f = strings::Fields(line);
    auto und = std::find(f.begin(), f.end(), "*UND*");
    // "<value> <flags> *UND* <size> [(VERSION)|Base] <name>"; the flags hold
    // "l" for a local symbol, which binds to nothing.
    if (und == f.end() || f.end() - und < 3 || std::find(f.begin(), und, "l") != und) continue;
    std::string version = f.end() - und == 4 ? *(und + 2) : "";
    if (version == "Base") version.clear();
    if (version.starts_with("(")) version = version.substr(1, version.size() - 2);
    out.push_back({f.back(), version});
  }
  return out;
}

// The undefined dynamic symbols with their versions, against binutils'
// reading: a program, a 64- and a 32-bit library that define versions of
// their own besides the ones they need, a large library, and a static
// program, which has none.
TEST(ReadElfImportsTest, AgreesWithObjdump) {
  const char* files[] = {"/usr/bin/curl", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/lib32/libc.so.6",
                         "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0", "/sbin/ldconfig"};
  for (const char* f : files) {
    auto imports = readElfImports(f);
    ASSERT_TRUE(imports) << f << ": " << imports.error().message();
    EXPECT_THAT(*imports, ElementsAreArray(ObjdumpImports(f))) << f;
  }
  EXPECT_GT(readElfImports("/usr/bin/curl")->size(), 20u);
  EXPECT_TRUE(readElfImports("/sbin/ldconfig")->empty());
}

// One section as readelf lists it.
struct SectionInfo {
  uint64_t index = 0, offset = 0, size = 0;
};
SectionInfo ReadelfSection(const std::string& file, std::string_view name) {
  for (std::string_view line : strings::Split(testsupport::MustRun("readelf", {"-S", "-W", file}), "\n")) {
    const size_t open = line.find('['), close = line.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    std::vector<std::string> f = strings::Fields(line.substr(close + 1));
    if (f.size() < 5 || f[0] != name) continue;
    return {std::stoull(std::string(strings::TrimSpace(line.substr(open + 1, close - open - 1)))),
            std::stoull(f[3], nullptr, 16), std::stoull(f[4], nullptr, 16)};
  }
  ADD_FAILURE() << "no section " << name << " in " << file;
  return {};
}

// A 64-bit little-endian ELF file whose tables point outside the file or
// at each other wrongly is refused with an error, never read past its
// bounds: each case is this machine's `true` with one field changed.
TEST(ReadElfImportsTest, RefusesTablesThatPointWrongly) {
  const std::string original = testsupport::ReadAll("/usr/bin/true");
  ASSERT_GT(original.size(), 4096u);
  const std::string head = testsupport::MustRun("readelf", {"-h", "/usr/bin/true"});
  const size_t at = head.find("Start of section headers:");
  ASSERT_NE(at, std::string::npos);
  const uint64_t shoff = std::stoull(head.substr(at + 25));
  const SectionInfo dynsym = ReadelfSection("/usr/bin/true", ".dynsym"),
                    versym = ReadelfSection("/usr/bin/true", ".gnu.version"),
                    verneed = ReadelfSection("/usr/bin/true", ".gnu.version_r");
  ASSERT_NE(testsupport::MustRun("readelf", {"--dyn-syms", "-W", "/usr/bin/true"}).find("     1: 0000000000000000"),
            std::string::npos)
      << "symbol 1 is no undefined one";
  auto header = [&](const SectionInfo& s, size_t field) { return shoff + s.index * 64 + field; };
  struct Case {
    std::string name;
    uint64_t offset, value;
    size_t width;
    std::string message;  // what the error ends with
  };
  const Case cases[] = {
      {"section headers past the end", 40, original.size(), 8, "ELF 头指向文件之外"},
      {"section header size too small", 58, 16, 2, "ELF 节头大小不对"},
      {"section count past the end", 60, 0xffff, 2, "ELF 头指向文件之外"},
      {"symbol table past the end", header(dynsym, 32), 1ull << 40, 8, "ELF 头指向文件之外"},
      {"symbol entry size wrong", header(dynsym, 56), 7, 8, "ELF 动态符号表的条目大小不对"},
      {"symbol strings in no section", header(dynsym, 40), 0xffff, 4, "ELF 节的链接指向不存在的节"},
      {"symbol name past its strings", dynsym.offset + 24, 0xffffffff, 4, "ELF 符号指向字符串表之外"},
      {"version table shorter than the symbols", header(versym, 32), 2, 8, "ELF 符号版本表比动态符号表短"},
      {"version index in no table", versym.offset + 2, 0x7ffe, 2, "的版本索引 32766 不在版本表中"},
      {"version need outside its section", verneed.offset + 8, 0xfffffff0, 4, "ELF 版本表的条目指向节之外"},
      {"version name past its strings", verneed.offset + 16 + 8, 0xfffffff, 4, "ELF 符号指向字符串表之外"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = original;
    ASSERT_LE(c.offset + c.width, bytes.size());
    for (size_t i = 0; i < c.width; ++i) bytes[c.offset + i] = static_cast<char>((c.value >> (8 * i)) & 0xff);
    const std::string file = dir.Join("true");
    ASSERT_TRUE(WriteFile(file, bytes));
    auto imports = readElfImports(file);
    ASSERT_FALSE(imports);
    EXPECT_THAT(imports.error().message(), testing::EndsWith(c.message));
  }
  ASSERT_TRUE(WriteFile(dir.Join("cut"), original.substr(0, shoff + 100)));
  EXPECT_FALSE(readElfImports(dir.Join("cut")));
  ASSERT_TRUE(WriteFile(dir.Join("script"), "#!/bin/sh\n"));
  EXPECT_FALSE(readElfImports(dir.Join("script")));
}

// Only a program of the architecture --arch names goes into a Debian
// package as the program: a PIE (with an interpreter, or a static one), a
// fixed-address program; not a shared library, an object file, another
// machine's build, or an architecture Debian does not have.
TEST(RequireElfProgramForTest, ProgramsOfTheNamedArchitectureOnly) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("main.c"), "int main(void){return 0;}\n"));
  const std::string fixed = dir.Join("fixed");
  testsupport::MustRun("gcc", {"-no-pie", "-o", fixed, dir.Join("main.c")});
  std::string sparc = testsupport::ReadAll("/usr/bin/true"), arm = testsupport::ReadAll("/lib32/libc.so.6");
  sparc[18] = 43;  // EM_SPARCV9
  sparc[19] = 0;
  arm[18] = 40;  // EM_ARM
  arm[19] = 0;
  ASSERT_TRUE(WriteFile(dir.Join("sparc"), sparc));
  ASSERT_TRUE(WriteFile(dir.Join("arm"), arm));
  const std::string lib = "/usr/lib/x86_64-linux-gnu/libfmt.so.9", obj = "/usr/lib/x86_64-linux-gnu/crt1.o";
  const std::string tail = "：deb 目标需要 Linux 版构建的 tavik，用 --bin 指定";
  struct Case {
    std::string file, arch, message;  // message empty: accepted
  };
  const Case cases[] = {
      {"/usr/bin/true", "amd64", ""},
      {fixed, "amd64", ""},
      {"/sbin/ldconfig", "amd64", ""},
      {"/lib32/libc.so.6", "i386", ""},
      {dir.Join("arm"), "armhf", ""},
      {lib, "amd64", lib + " 是共享库（ELF ET_DYN，无程序解释器）而不是可执行程序" + tail},
      {obj, "amd64", obj + " 是可重定位目标文件（ELF ET_REL）而不是可执行程序" + tail},
      {"/usr/bin/true", "arm64",
       "/usr/bin/true 是 amd64 架构的程序，与 --arch arm64 不符：deb 目标需要 arm64 版构建的 tavik，用 --bin 指定或改 --arch"},
      {"/lib32/libc.so.6", "amd64",
       "/lib32/libc.so.6 是 i386 架构的程序，与 --arch amd64 不符：deb 目标需要 amd64 版构建的 tavik，用 --bin 指定或改 --arch"},
      {dir.Join("arm"), "arm64",
       dir.Join("arm") + " 是 armel/armhf 架构的程序，与 --arch arm64 不符：deb 目标需要 arm64 版构建的 tavik，用 --bin 指定或改 --arch"},
      {dir.Join("sparc"), "amd64",
       dir.Join("sparc") + " 是 ELF 机器码 43（64 位）的程序，与 --arch amd64 不符：deb 目标需要 amd64 版构建的 tavik，用 --bin 指定或改 --arch"},
      {"/usr/bin/true", "x86_64",
       "--arch x86_64 不是 deb 目标认识的 Debian 架构（可选 amd64|arm64|armel|armhf|i386|loong64|mips64el|ppc64el|riscv64|s390x|x32）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.arch);
    const std::string bytes = testsupport::ReadAll(c.file);
    ASSERT_FALSE(bytes.empty());
    auto r = requireElfProgramFor(c.file, bytes, c.arch, "deb 目标");
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Headers cut short are no ELF file to judge.
  EXPECT_FALSE(requireElfProgramFor("cut", testsupport::ReadAll("/usr/bin/true").substr(0, 40), "amd64", "deb 目标"));
}

}  // namespace
}  // namespace tavik::package
