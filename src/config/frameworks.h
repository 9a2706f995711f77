// Analysis frameworks for video source files: the three built-in ones, the
// lookup of the active one, and the limits of custom ones.
//
//   std::optional<DescribeFramework> f = ResolveFramework(cfg.DescribeFramework,
//                                                         cfg.DescribeFrameworks);
//   if (auto ok = ValidateFramework(custom); !ok) return Fail(ok.error());
//
// Pure functions; the built-in table is constant and handed out only as
// copies. Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace tavik::config {

// Custom ids may not begin with it, so they never hide a built-in one.
inline constexpr std::string_view kBuiltinFrameworkPrefix = "builtin-";

// Limits of a custom framework, in characters (code points).
inline constexpr size_t kMaxFrameworkIDChars = 64;
inline constexpr size_t kMaxFrameworkNameChars = 60;
inline constexpr size_t kMaxFrameworkDimensions = 16;
inline constexpr size_t kMaxDimensionKeyChars = 30;
inline constexpr size_t kMaxDimensionHintChars = 200;

// builtin-daihuo, builtin-general and builtin-game, in that order.
[[nodiscard]] std::vector<DescribeFramework> BuiltinFrameworks();

// The framework whose id equals the trimmed `id` exactly: the first of
// `custom`, else a built-in one; nothing for an empty or unknown id. The
// result is a copy the caller may change.
[[nodiscard]] std::optional<DescribeFramework> ResolveFramework(
    std::string_view id, std::span<const DescribeFramework> custom);

// The first limit `f` breaks, as the message the settings page shows. Does
// not look at other frameworks (repeated ids are the caller's check).
[[nodiscard]] Result<void> ValidateFramework(const DescribeFramework& f);

}  // namespace tavik::config
