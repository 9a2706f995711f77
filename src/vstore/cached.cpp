#include "vstore/cached.h"

#include <utility>

#include "base/strconv.h"

namespace tavik::vstore {
namespace {

std::string cacheKey(std::string_view model, const Kinds& kinds) {
  std::string key(model);
  key += '|';
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) key += ',';
    key += kinds[i];
  }
  return key;
}

}  // namespace

Cached::Cached(std::unique_ptr<Store> inner, VersionFn version)
    : inner_(std::move(inner)), version_(std::move(version)) {}

Result<Rows> Cached::EmbeddingsForModel(std::string_view model, const Kinds& kinds) {
  if (closed_.load()) return Fail(ErrClosed);
  const int64_t version = version_();
  if (version < 0) return inner_->EmbeddingsForModel(model, kinds);
  const std::string key = cacheKey(model, kinds);
  {
    std::lock_guard lock(mu_);
    if (version != ver_) {
      cache_.clear();
      ver_ = version;
    }
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  auto rows = inner_->EmbeddingsForModel(model, kinds);
  if (!rows) return Fail(rows.error());
  if ((*rows)->size() <= kMaxCachedRows) {
    // Built once per version, outside the lock; every search over the
    // cached list scans it.
    (*rows)->Pack();
    std::lock_guard lock(mu_);
    // Rows read while another caller moved the cache to a newer version
    // belong to the older one: they are handed out but not kept.
    if (ver_ == version) cache_[key] = *rows;
  }
  return rows;
}

std::unique_ptr<Store> NewCached(std::unique_ptr<Store> inner, VersionFn version) {
  return std::make_unique<Cached>(std::move(inner), std::move(version));
}

VersionFn KVVersion(db::DB& catalogue) {
  return [&catalogue]() -> int64_t {
    auto value = catalogue.KVGet("embedding_version");
    if (!value) return -1;
    if (!value->has_value()) return 0;
    auto n = strconv::Atoi(**value);
    return n ? *n : -1;
  };
}

}  // namespace tavik::vstore
