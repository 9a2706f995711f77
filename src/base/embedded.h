// Files compiled into the executable by tavik_embed (cmake/Tavik.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace tavik::embedded {

struct File {
  std::string_view name;  // path relative to the embedding directory
  std::string_view data;
};

}  // namespace tavik::embedded
