// Guards shared by the paged reads of the token-rotating platforms.
#pragma once

#include <set>
#include <string>

#include "base/error.h"

namespace tavik::adsync::internal {

// A paged read stops with an error rather than loop: after this many pages,
// or when a request it already sent would be sent again.
inline constexpr int kMaxListPages = 10000;

class PageGuard {
 public:
  // Fails when `request` was sent before or the page limit is reached.
  [[nodiscard]] Result<void> Next(const std::string& request) {
    if (++pages_ > kMaxListPages) return Fail(Error("分页超过 10000 页仍未结束，已停止读取"));
    if (!seen_.insert(request).second) return Fail(Error("分页请求重复（页码或游标未前进），已停止读取"));
    return {};
  }

 private:
  int pages_ = 0;
  std::set<std::string> seen_;
};

}  // namespace tavik::adsync::internal
