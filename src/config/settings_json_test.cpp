/*
 * Shows that SettingsJSON covers the whole record: a change to one field alone must alter the
 * text, and the first and last names must stand where the declaration puts them. Fields are
 * reached by position, so a new field of a type that Disturb handles is tested without a change
 * here.
 */
#include "config/settings_json.h"

#include <gtest/gtest.h>

#include <boost/pfr.hpp>

#include <set>
#include <string>
#include <type_traits>

namespace tavik::config {
namespace {

// Gives field `i` of `cfg` a value other than its zero value.
void Disturb(Config& cfg, size_t target) {
  boost::pfr::for_each_field(cfg, [&](auto& field, size_t i) {
    if (i != target) return;
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      field = "x";
    } else if constexpr (std::is_same_v<T, bool>) {
      field = !field;
    } else if constexpr (std::is_arithmetic_v<T>) {
      // bool is arithmetic too, so its branch has to come first.
      field = field + 1;
    } else if constexpr (std::is_same_v<T, MCPAuth>) {
      field.Keys.push_back(MCPAPIKey{.ID = "k", .Name = {}, .Key = {}, .CreatedAt = {}});
    } else {
      // What remains is a vector; one empty element makes it differ from [].
      field.push_back({});
    }
  });
}

TEST(SettingsJSONTest, EveryFieldChangesTheText) {
  const std::string zero = SettingsJSON(Config{});
  // Starting with the zero text makes an unchanged text fail, as well as two fields that give the
  // same one.
  std::set<std::string> seen{zero};
  for (size_t i = 0; i < boost::pfr::tuple_size_v<Config>; ++i) {
    Config c;
    Disturb(c, i);
    const std::string text = SettingsJSON(c);
    EXPECT_TRUE(seen.insert(text).second) << "field " << i << " left the text as another's: " << text;
  }
}

TEST(SettingsJSONTest, NamesEachFieldAsDeclared) {
  Config c;
  c.Addr = "127.0.0.1:1";
  c.UpdateURL = "off";
  const std::string text = SettingsJSON(c);
  EXPECT_TRUE(text.starts_with(R"({"Addr":"127.0.0.1:1","AdminToken":"","MCPAuth":{)")) << text;
  EXPECT_TRUE(text.ends_with(R"("AdSyncGoogleVideo":"","UpdateURL":"off"})")) << text;
}

}  // namespace
}  // namespace tavik::config
