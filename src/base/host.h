// The platform this program was built for, by Go's names, as release
// assets and download tables name it.
#pragma once

#include <string_view>

namespace tavik {

// "linux", "darwin", "windows"; "unknown" elsewhere.
[[nodiscard]] std::string_view HostOS();

// "amd64", "arm64", "386", "arm", "riscv64"; "unknown" elsewhere.
[[nodiscard]] std::string_view HostArch();

}  // namespace tavik
