/*
 * Pins the catalogue's contents, its lookup rules, its JSON form and the paths and addresses built
 * from ids. The expected rows are written out again here, so a change to a published row must be
 * made in both places. Nothing is downloaded and no model directory is needed, because the
 * functions under test only read the table and build strings.
 */
#include "embedmodels/catalog.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "config/paths.h"

namespace tavik::embedmodels {
namespace {

TEST(CatalogTest, ListsTheFiveInstallableModelsInIdOrder) {
  struct Row {
    std::string id, name, family;
    int dim;
    std::vector<std::string> languages;
    int64_t size;
    std::string source;
  } const want[] = {
      {"fast-bge-base-en", "BGE base en（英文）", "bge", 768, {"en"}, 251896718, "BAAI/bge-base-en"},
      {"fast-bge-base-en-v1.5", "BGE base en v1.5（英文）", "bge", 768, {"en"}, 204430958,
       "BAAI/bge-base-en-v1.5"},
      {"fast-bge-small-en", "BGE small en（英文）", "bge", 384, {"en"}, 77657144, "BAAI/bge-small-en"},
      {"fast-bge-small-en-v1.5", "BGE small en v1.5（英文）", "bge", 384, {"en"}, 76692531,
       "BAAI/bge-small-en-v1.5"},
      {"fast-bge-small-zh-v1.5", "BGE small zh v1.5（中文）", "bge", 512, {"zh", "en"}, 54584282,
       "BAAI/bge-small-zh-v1.5"},
  };
  const std::vector<Model> list = List();
  // Fatal on purpose: the loop indexes `want` by the position in `list`, so a longer list would
  // read past its end.
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(list[i].id, want[i].id);
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].family, want[i].family);
    EXPECT_EQ(list[i].dim, want[i].dim);
    EXPECT_EQ(list[i].languages, want[i].languages);
    EXPECT_EQ(list[i].size, want[i].size);
    EXPECT_TRUE(list[i].source.starts_with("https://")) << list[i].source;
    // The expected value omits the host. The added "/" makes the whole owner name match, not just
    // the tail of a longer one.
    EXPECT_TRUE(list[i].source.ends_with("/" + want[i].source)) << list[i].source;
    EXPECT_FALSE(list[i].description.empty());
    EXPECT_EQ(list[i].unavailable_reason, "");
  }
  // Index 4 is the Chinese model: its id sorts last, as "z" follows "e" after "fast-bge-small-".
  EXPECT_EQ(list[4].description, "中文优化（默认），中英混合语料亦可");
}

// The misses cover an empty id, a row held back from publication, a different letter case and a
// trailing space.
TEST(CatalogTest, LookupFindsOnlyPublishedRowsByExactId) {
  struct {
    std::string id;
    bool found;
  } const cases[] = {
      {"fast-bge-small-zh-v1.5", true}, {"fast-bge-base-en", true},
      {"", false},                       {"fast-all-MiniLM-L6-v2", false},  // no archive to install
      {"FAST-BGE-SMALL-ZH-V1.5", false}, {"fast-bge-small-zh-v1.5 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto m = Lookup(c.id);
    ASSERT_EQ(m.has_value(), c.found);
    if (m) {
      EXPECT_EQ(m->id, c.id);
    }
  }
  // A copy: changing it changes nothing for the next caller.
  std::vector<Model> list = List();
  list[0].name = "changed";
  EXPECT_EQ(List()[0].name, "BGE base en（英文）");
}

TEST(CatalogTest, JsonLeavesOutEmptyFields) {
  // Lookup's result is dereferenced unchecked, so this id has to stay published.
  Model m = *Lookup("fast-bge-small-en");
  // Keys come in the order Model is described, and unavailable_reason disappears because it is
  // empty.
  EXPECT_EQ(*json::Marshal(m),
            R"({"id":"fast-bge-small-en","name":"BGE small en（英文）","family":"bge",)"
            R"("description":"英文通用小模型，速度快","dim":384,"size":77657144,"languages":["en"],)"
            R"("source":")" + m.source + R"("})");
  // Only fields marked omit_empty vanish: description, source and the zero size go, while the
  // empty name, family and languages are still written.
  EXPECT_EQ(*json::Marshal(Model{.id = "x", .dim = 1}),
            R"({"id":"x","name":"","family":"","dim":1,"languages":[]})");
}

TEST(CatalogTest, DirectoriesAndArchiveAddresses) {
  const std::string data = config::DefaultDataDir();
  EXPECT_EQ(DefaultCacheDir(), path::Join({data, "models", "embeddings"}));
  EXPECT_EQ(ResolveCacheDir(""), DefaultCacheDir());
  EXPECT_EQ(ResolveCacheDir("/srv/models"), "/srv/models");
  EXPECT_EQ(ModelDir("/srv/models", "fast-bge-small-en"), "/srv/models/fast-bge-small-en");
  // An empty root falls back to the default cache directory before the id is joined.
  EXPECT_EQ(ModelDir("", "fast-bge-small-en"),
            path::Join({data, "models", "embeddings", "fast-bge-small-en"}));
  EXPECT_EQ(internal::ArchiveURL("fast-bge-small-zh-v1.5"),
            "https://storage.googleapis.com/qdrant-fastembed/fast-bge-small-zh-v1.5.tar.gz");
  // A caller's base replaces the store address entirely, giving base + "m" + ".tar.gz".
  EXPECT_EQ(internal::ArchiveURL("m", "https://127.0.0.1:1/a/"), "https://127.0.0.1:1/a/m.tar.gz");
}

}  // namespace
}  // namespace tavik::embedmodels
