// Version arithmetic of the self-updater: release versions as lists of
// non-negative integers, their order, the words that switch the update
// address off, and the numeric build number an app bundle's Info.plist wants.
//
//   CompareVersions("1.9", "1.10")   // -1
//   CompareVersions("dev", "1.0")    // 0: a development build compares equal
//   BundleBuildVersion("v0.1.4")     // "0.1.4"
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::update {

// The parts of a version: white space trimmed, one leading lower-case "v"
// dropped, then "."-separated decimal integers (an optional sign, a value
// that fits 64 bits and is not negative). Nothing for anything else
// ("", "dev", "1..2", "1.2.3-beta", "V1.2").
std::optional<std::vector<int64_t>> ParseVersion(std::string_view text);
// True when ParseVersion succeeds: a release build's version.
bool ComparableVersion(std::string_view text);
// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`, missing
// positions counting as 0 (1.2 equals 1.2.0). 0 when either does not parse.
int CompareVersions(std::string_view a, std::string_view b);

// True for an update address that switches the updater off: "off", "none"
// or "disabled", in any case, white space around it ignored. An empty
// address is not one of them: it stands for the default endpoint.
bool IsDisabledURL(std::string_view text);

// CFBundleVersion for `version`: the version itself (one leading "v", then
// one "V", removed) when it is at most three dotted integers; otherwise
// "1.0.N", N being the first eight digits, read as hexadecimal, of the first
// run of six or more hexadecimal digits (a commit id in a development
// version), or the current Unix time in seconds when there is no such run.
std::string BundleBuildVersion(std::string_view version);

namespace internal {
// At most three "."-separated parts, each one or more ASCII digits.
bool DottedInts(std::string_view text);
}  // namespace internal

}  // namespace tavik::update
