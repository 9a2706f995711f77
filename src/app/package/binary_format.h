// Which system an executable or module was built for, told by its first
// bytes, and what an ELF file asks the dynamic loader for.
//
//   if (auto r = requireBuiltFor(path, bytes, BinaryFormat::kELF, "deb 目标"); !r) return r;
//   auto dyn = readElfDynamic("/usr/bin/curl");   // dyn->needed: "libcurl.so.4", ...
//
// The packaging refuses to put one system's program into another's package:
// a Linux ELF in a macOS bundle or a Mach-O file in a Debian package cannot
// start. Thread-safe: no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::package {

enum class BinaryFormat { kOther, kELF, kMachO, kPE };

// By the magic numbers. A PE file is told by the signature its DOS header
// points at, so `bytes` must reach that far (the whole file does).
BinaryFormat binaryFormatOf(std::string_view bytes);

// The format of the file at `path` by its first 4 KiB; kOther when it
// cannot be read.
BinaryFormat binaryFormatOfFile(const std::string& path);

// Nothing when `bytes` are of `want`; else "<path> 不是 Linux 可执行文件
// （ELF）：<needed_by>需要 Linux 版构建的 tavik，用 --bin 指定" and its
// macOS and Windows forms. `needed_by` names what asks ("deb 目标").
[[nodiscard]] Result<void> requireBuiltFor(const std::string& path, std::string_view bytes, BinaryFormat want,
                                           std::string_view needed_by);

// Nothing when the module at `path` is of `want`; else "<path> 不是 macOS
// 版构建的模块（Mach-O），<package>不能带它".
[[nodiscard]] Result<void> requireModuleBuiltFor(const std::string& path, BinaryFormat want,
                                                 std::string_view package);

// Nothing when `bytes` (an ELF file) are a program built for the Debian
// architecture `arch`: ET_EXEC, or ET_DYN that is position-independent
// (it names a program interpreter, or is marked PIE, as a static PIE is),
// with the machine, class and byte order of `arch`. Else an error naming
// `path`: a shared object would be packed as the program and could not
// start, nor could another machine's build.
[[nodiscard]] Result<void> requireElfProgramFor(const std::string& path, std::string_view bytes,
                                                std::string_view arch, std::string_view needed_by);

// The parts of an ELF file's dynamic section the loader acts on.
struct ElfDynamic {
  bool is64 = false;
  bool big_endian = false;
  uint16_t type = 0;                  // e_type: 2 ET_EXEC, 3 ET_DYN, ...
  uint16_t machine = 0;               // e_machine: 62 x86-64, 183 AArch64, ...
  bool interpreter = false;           // has a PT_INTERP program header
  uint64_t flags_1 = 0;               // DT_FLAGS_1
  std::vector<std::string> needed = {};   // DT_NEEDED, in the file's order
  std::vector<std::string> runpath = {};  // DT_RUNPATH (else DT_RPATH), split at ':'
};

// Read through the program headers, as the loader reads them, so a file
// without section headers is read as well. A file without a dynamic
// segment (linked statically) has no entries. Errors: unreadable, not ELF,
// or headers pointing outside the file.
[[nodiscard]] Result<ElfDynamic> readElfDynamic(const std::string& path);

// One symbol an ELF file takes from the libraries it links, and the
// version it binds to ("memcpy", "GLIBC_2.14"); the version is empty for a
// reference bound to none.
struct ElfImport {
  std::string name;
  std::string version;
  bool operator==(const ElfImport&) const = default;
};

// The undefined global and weak symbols of the dynamic symbol table
// (.dynsym, with .gnu.version and .gnu.version_r naming their versions),
// in table order. Found through the section headers; a file without a
// dynamic symbol table has none. Errors: unreadable, not ELF, or tables
// pointing outside the file or at each other wrongly.
[[nodiscard]] Result<std::vector<ElfImport>> readElfImports(const std::string& path);

}  // namespace tavik::package
