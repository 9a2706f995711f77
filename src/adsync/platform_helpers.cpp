#include "adsync/internal/platform_helpers.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace tavik::adsync::internal {

std::string LocalDay(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

const json::Value* Member(const json::Value* v, std::string_view key) {
  if (!v) return nullptr;
  return v->Find(key);
}

std::string Text(const json::Value* v, std::string_view key) {
  const json::Value* m = Member(v, key);
  if (!m || !m->is_string()) return "";
  return *m->if_string();
}

const json::Array& Elements(const json::Value* v, std::string_view key) {
  static const json::Array kEmpty;
  const json::Value* m = Member(v, key);
  if (!m || !m->is_array()) return kEmpty;
  return *m->if_array();
}

std::string imageExt(std::string_view link) {
  const std::string lower = strings::AsciiLower(link);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    size_t at = lower.find(ext);
    if (at == std::string::npos) continue;
    size_t end = at + ext.size();
    if (end == lower.size() || lower[end] == '?') {
      return ext == ".jpeg" ? "jpg" : std::string(ext.substr(1));
    }
  }
  return "jpg";
}

}  // namespace tavik::adsync::internal
