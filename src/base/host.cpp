/*
 * Chooses both names at compile time from predefined compiler macros, so they cost nothing at run
 * time and cannot change.
 */
#include "base/host.h"

namespace tavik {

std::string_view HostOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  // A 32-bit RISC-V target falls through to "unknown".
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace tavik
