// Helpers for this component's tests: a scratch folder with an open
// catalogue, results that must succeed, and a Store decorator that counts
// what reaches the store it wraps.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/simulated_clock.h"
#include "db/db.h"
#include "vstore/store.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::vstore::testing {

using testsupport::Must;

inline std::string Video(uint64_t n) { return Sprintf("%064x", n); }

// A fresh folder under TMPDIR with its catalogue open, removed afterwards.
// The catalogue's clock starts an hour ahead, so the first vector write of
// a test raises the embedding version.
class Folder {
 public:
  Folder() {
    db_ = Must(db::DB::Open(db::IndexDBPath(dir_.path())));
    db_->SetClockForTesting(clock_);
    Advance(std::chrono::hours(1));
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& path() const { return dir_.path(); }
  db::DB& catalogue() { return *db_; }
  // Moves the catalogue's clock on, past the embedding version's 5 seconds.
  void Advance(std::chrono::seconds by) { clock_.Advance(by); }

 private:
  testsupport::TempDir dir_;  // first: outlives the catalogue it holds
  SimulatedClock clock_{std::chrono::system_clock::now()};  // outlives the catalogue that reads it
  std::unique_ptr<db::DB> db_;
};

// Passes every call to `inner` and counts the row reads, the upserts and
// the removals of a model; the upsert numbered `fail_upsert` (from 0) fails
// instead of reaching `inner`.
class Counting final : public Store {
 public:
  explicit Counting(Store& inner) : inner_(inner) {}

  int row_reads = 0;
  std::vector<std::size_t> upserts;  // the size of each batch
  int model_deletions = 0;
  std::size_t fail_upsert = static_cast<std::size_t>(-1);

  Result<void> Close() override { return inner_.Close(); }
  Result<void> DeleteEmbeddingsByKind(std::string_view v, std::string_view k) override {
    return inner_.DeleteEmbeddingsByKind(v, k);
  }
  Result<void> DeleteEmbeddingsByKinds(std::string_view v, const Kinds& k) override {
    return inner_.DeleteEmbeddingsByKinds(v, k);
  }
  Result<void> DeleteEmbeddingsByVideo(std::string_view v) override { return inner_.DeleteEmbeddingsByVideo(v); }
  Result<int64_t> EmbeddingCount(std::string_view m) override { return inner_.EmbeddingCount(m); }
  Result<std::map<db::EmbedKind, int64_t>> EmbeddingCountsForVideo(std::string_view m, std::string_view v) override {
    return inner_.EmbeddingCountsForVideo(m, v);
  }
  Result<db::EmbedCountsByVideo> EmbeddingCountsByVideo(std::string_view m) override {
    return inner_.EmbeddingCountsByVideo(m);
  }
  Result<Rows> EmbeddingsForModel(std::string_view m, const Kinds& k) override {
    ++row_reads;
    return inner_.EmbeddingsForModel(m, k);
  }
  Result<std::vector<db::EmbedRow>> EmbeddingsForVideo(std::string_view m, std::string_view v) override {
    return inner_.EmbeddingsForVideo(m, v);
  }
  Result<std::vector<vsearch::VectorHit>> Search(std::string_view m, std::span<const float> q, int64_t k,
                                                 const Kinds& kinds) override {
    return inner_.Search(m, q, k, kinds);
  }
  Result<void> UpsertEmbeddings(std::string_view m, std::span<const db::EmbedItem> items) override {
    upserts.push_back(items.size());
    if (upserts.size() - 1 == fail_upsert) return Fail("injected upsert failure");
    return inner_.UpsertEmbeddings(m, items);
  }
  Result<std::vector<std::string>> EmbedModels() override { return inner_.EmbedModels(); }
  Result<void> DeleteEmbeddingsByModel(std::string_view m) override {
    ++model_deletions;
    return inner_.DeleteEmbeddingsByModel(m);
  }

 private:
  Store& inner_;
};

}  // namespace tavik::vstore::testing
