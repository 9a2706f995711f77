/*
 * Drives the installer's two handlers directly, with made-up requests and a recorder for the
 * reply, against real files in a temporary home. The fixture hands the installer an environment
 * that holds just HOME and PATH, so what it finds depends on the folders and programs a test puts
 * there. Installs go through the POST handler, and the tests then compare both the JSON reply and
 * the file left on disk. Settings and home are shared by the steps within a test, so the order of
 * steps counts: a key switched on or a folder made early affects what follows.
 */
#include "server/admin/mcp_install.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

constexpr std::string_view kURL = "http://127.0.0.1:9911/mcp";

// The installer over a home and a search path of the test's own.
class MCPInstallAPITest : public ::testing::Test {
 protected:
  // Starts with an empty home and an empty search path: no client folder exists and no npx can be
  // found until a test adds them. The temporary path is made canonical first because the tests
  // compare whole paths as text.
  void SetUp() override {
    home_ = fs::canonical(dir_.path()).string() + "/home";
    bin_ = fs::canonical(dir_.path()).string() + "/bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    settings_.Update([](config::Config& c) { c.Addr = "0.0.0.0:9911"; });
  }

  // Turns the key check on with one key. Nothing in the fixture turns it off again, so steps that
  // expect entries without a header must run before this call.
  void EnableAuth() {
    settings_.Update([&](config::Config& c) {
      c.MCPAuth.Enabled = true;
      c.MCPAuth.Keys = {{"0123abcd", "test", key_, "2026-01-01T00:00:00Z"}};
    });
  }
  // Calls the handler directly, so no route or server takes part. The method is a parameter just
  // so that a refused one can be tried.
  Recorder Install(std::string body, std::string method = "POST") {
    Recorder w;
    api_.Install(w, *MakeRequest({.method = std::move(method), .target = "/api/mcp/install", .body = std::move(body),
                                  .json = true}));
    return w;
  }
  // The reply's one result of installing into `id`.
  json::Value InstallOne(const std::string& id) {
    // The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
    Recorder w = Install(R"({"target_ids":[")" + id + R"("]})");
    // A refused target still answers 200: the outcome is told per target by `success` in its
    // result. The refusal tests rely on this as well.
    EXPECT_EQ(w.status(), 200) << w.body;
    json::Value v = Must(json::Parse(w.body));
    // Returned by value, since the parsed reply it is taken from ends with this function.
    return (*v.Find("results")->if_array())[0];
  }
  json::Value Targets() {
    Recorder w;
    api_.Targets(w, *MakeRequest({.target = "/api/mcp/targets"}));
    EXPECT_EQ(w.status(), 200) << w.body;
    return Must(json::Parse(w.body));
  }
  // An unreadable file gives a marker text instead of an empty one, so a file that was never made
  // can't pass for an empty file.
  std::string Read(const std::string& rel) { return ReadFile(home_ + "/" + rel).value_or("<missing>"); }

  testsupport::TempDir dir_;
  std::string home_, bin_;
  const std::string key_ = "sk-tavik-" + std::string(43, 'k');
  LiveSettings settings_;
  // The lambda reads `home_` and `bin_` when it is called, not when it is built. That matters
  // because this member is initialised before SetUp runs, while both strings are still empty. It
  // stands after `settings_`, which it borrows.
  MCPInstallAPI api_{settings_, [this] { return Environment{{"HOME", home_}, {"PATH", bin_}}; }};
};

TEST_F(MCPInstallAPITest, RefusesOtherMethodsAndBodiesWithoutTargets) {
  Recorder get = Install("", "GET");
  EXPECT_EQ(get.status(), 405);
  EXPECT_EQ(get.body, "不支持的请求方式\n");
  Recorder post;
  api_.Targets(post, *MakeRequest({.method = "POST", .target = "/api/mcp/targets"}));
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body, "不支持的请求方式\n");

  struct Case {
    std::string body;
    std::string want_body;
  };
  // A missing list and an empty list get the same refusal.
  const std::vector<Case> cases = {
      {"{}", "未选择任何安装目标（target_ids）\n"},
      {R"({"target_ids":[]})", "未选择任何安装目标（target_ids）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Recorder w = Install(c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, c.want_body);
  }
  // A body that is no JSON object is refused before anything is written.
  for (const std::string body : {"{not json", R"({"target_ids":"cursor"})"}) {
    SCOPED_TRACE(body);
    Recorder w = Install(body);
    EXPECT_EQ(w.status(), 400);
    // Just the prefix is compared, as the rest depends on which parse error came up. The second
    // body is a valid object whose `target_ids` is a text where a list is needed.
    EXPECT_TRUE(w.body.starts_with("请求体解析失败: ")) << w.body;
  }
  // An empty home shows that not even a client's folder was made by the refused requests above.
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(MCPInstallAPITest, EachClientGetsItsOwnEntryInItsOwnFile) {
  // The key is on, so the expected entries below carry the Authorization header. This is why trae
  // has no case here: with a key it is refused.
  EnableAuth();
  // The claude-desktop entry runs the npx command, and its install is refused when none is found
  // on PATH. This stub, made executable by the next line, stands in for it.
  ASSERT_TRUE(WriteFile(bin_ + "/npx", "#!/bin/sh\n").has_value());
  ::chmod((bin_ + "/npx").c_str(), 0755);
  const std::string url(kURL);
  const std::string auth = R"("headers":{"Authorization":"Bearer )" + key_ + R"("})";
  struct Case {
    std::string id;
    std::string file;       // below the home
    std::string container;  // the keys down to the servers, dotted
    std::string entry;      // the "tavik" entry, keys sorted
  };
  // The clients differ in the file, the container, the name of the URL field (`url`, `serverUrl`,
  // `httpUrl`) and the spelling of `type`, where they have one. The claude-desktop entry has no
  // URL field: it starts mcp-remote with the URL as an argument, and the key goes into `env`, with
  // the argument merely naming the variable.
  const std::vector<Case> cases = {
      {"claude-code", ".claude.json", "mcpServers", "{" + auth + R"(,"type":"http","url":")" + url + "\"}"},
      {"copilot", ".copilot/mcp-config.json", "mcpServers",
       "{" + auth + R"(,"type":"http","url":")" + url + "\"}"},
      {"zcode", ".zcode/cli/config.json", "mcp.servers", "{" + auth + R"(,"type":"http","url":")" + url + "\"}"},
      {"cursor", ".cursor/mcp.json", "mcpServers", "{" + auth + R"(,"url":")" + url + "\"}"},
      {"workbuddy", ".workbuddy/mcp.json", "mcpServers", "{" + auth + R"(,"url":")" + url + "\"}"},
      {"roo", ".config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json", "mcpServers",
       "{" + auth + R"(,"type":"streamable-http","url":")" + url + "\"}"},
      {"cline", ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
       "mcpServers", "{" + auth + R"(,"type":"streamableHttp","url":")" + url + "\"}"},
      {"windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers", "{" + auth + R"(,"serverUrl":")" + url + "\"}"},
      {"gemini-cli", ".gemini/settings.json", "mcpServers", "{" + auth + R"(,"httpUrl":")" + url + "\"}"},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", "mcpServers",
       R"({"args":["-y","mcp-remote",")" + url + R"(","--header","Authorization:${TAVIK_MCP_AUTH}"],)"
       R"("command":"npx","env":{"TAVIK_MCP_AUTH":"Bearer )" + key_ + R"("}})"},
  };
  // The Linux folders exist, so those candidates are taken over the
  // first ones.
  fs::create_directories(home_ + "/.config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings");
  fs::create_directories(home_ + "/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings");
  fs::create_directories(home_ + "/.config/Claude");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    json::Value item = InstallOne(c.id);
    ASSERT_EQ(*item.Find("success"), json::Value(true)) << Must(json::Serialize(item));
    EXPECT_EQ(item.Find("path")->AsString(), home_ + "/" + c.file);
    // No "tavik" entry was there before, so this counts as a new install and not as an update.
    EXPECT_EQ(*item.Find("updated"), json::Value(false));
    json::Value written = Must(json::Parse(Read(c.file)));
    const json::Value* at = &written;
    // Splits the container at its first dot: "mcp.servers" gives "mcp" and "servers", while
    // "mcpServers" gives itself and an empty text that the loop skips. A container nested deeper
    // than two levels would need another way to split.
    for (const std::string& key : {c.container.substr(0, c.container.find('.')),
                                   c.container.find('.') == std::string::npos
                                       ? std::string()
                                       : c.container.substr(c.container.find('.') + 1)}) {
      if (key.empty()) continue;
      at = at->Find(key);
      // Must stop the test here, as the next step down would go through a null pointer.
      ASSERT_NE(at, nullptr) << Read(c.file);
    }
    ASSERT_NE(at->Find("tavik"), nullptr) << Read(c.file);
    // Sorting the keys makes the comparison independent of the order in which the installer writes
    // them.
    EXPECT_EQ(Must(json::Serialize(*at->Find("tavik"), {.sort_keys = true})), c.entry);
    struct stat st {};
    ASSERT_EQ(::stat((home_ + "/" + c.file).c_str(), &st), 0);
    // The file now holds the access key, so its owner alone may read it. The mask drops the file
    // type bits that `st_mode` also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Every client is now installed, and a second run updates.
  const json::Value after = Targets();
  // The loop walks into `after` through a pointer, so the reply needs a name of its own: a
  // temporary would be gone before the first round.
  for (const json::Value& t : *after.Find("targets")->if_array()) {
    SCOPED_TRACE(t.Find("id")->AsString());
    // trae is the one listed client that was not installed above, so neither its entry nor its
    // folder exists. The other ten now have both.
    const bool trae = t.Find("id")->AsString() == "trae";
    EXPECT_EQ(*t.Find("installed"), json::Value(!trae));
    EXPECT_EQ(*t.Find("env_detected"), json::Value(!trae));
  }
  // The loop above already wrote cursor's entry, so this install replaces it and reports an
  // update.
  EXPECT_EQ(*InstallOne("cursor").Find("updated"), json::Value(true));
}

// On a fresh home no candidate's folder exists: each platform gets the file
// its own client reads, never another platform's.
TEST_F(MCPInstallAPITest, AFreshHomeGetsThePlatformsOwnFile) {
  // The part of the path that is the same on the three platforms. With ".config" in front it gives
  // the Linux file, with "AppData/Roaming" the Windows one.
  const std::string cline = "/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json";
  const std::string roo = "/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json";
  struct Case {
    std::string client, os, file;  // file below the home
  };
  const std::vector<Case> cases = {
      {"claude-desktop", "linux", ".config/Claude/claude_desktop_config.json"},
      {"claude-desktop", "darwin", "Library/Application Support/Claude/claude_desktop_config.json"},
      {"claude-desktop", "windows", "AppData/Roaming/Claude/claude_desktop_config.json"},
      {"cline", "linux", ".config" + cline},
      {"cline", "darwin", "Library/Application Support" + cline},
      {"cline", "windows", "AppData/Roaming" + cline},
      {"roo", "linux", ".config" + roo},
      {"roo", "darwin", "Library/Application Support" + roo},
      {"roo", "windows", "AppData/Roaming" + roo},
      {"trae", "linux", ".trae/mcp.json"},
      {"cursor", "darwin", ".cursor/mcp.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " on " + c.os);
    // The platform is passed in, so the macOS and Windows choices can be checked on any machine.
    // The lookup runs for each case in the same home and must create nothing, or a later case
    // would find a folder and take it.
    EXPECT_EQ(Must(MCPConfigPathFor(c.client, home_, c.os)), home_ + "/" + c.file);
  }
  // Where a candidate's folder exists, it is taken whatever the platform.
  fs::create_directories(home_ + "/Library/Application Support/Claude");
  fs::create_directories(home_ + "/.trae-cn");
  EXPECT_EQ(Must(MCPConfigPathFor("claude-desktop", home_, "linux")),
            home_ + "/Library/Application Support/Claude/claude_desktop_config.json");
  // Without any folder trae got .trae/mcp.json above; now .trae-cn exists and .trae does not, so
  // the existing one wins.
  EXPECT_EQ(Must(MCPConfigPathFor("trae", home_, "linux")), home_ + "/.trae-cn/mcp.json");
}

// The service here lists and writes the Linux files on a fresh home.
TEST_F(MCPInstallAPITest, AFreshHomeListsAndInstallsTheLinuxFiles) {
  ASSERT_TRUE(WriteFile(bin_ + "/npx", "#!/bin/sh\n").has_value());
  ::chmod((bin_ + "/npx").c_str(), 0755);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-desktop", ".config/Claude/claude_desktop_config.json"},
      {"cline", ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json"},
      {"roo", ".config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json"},
  };
  // Listed before the first install, so the paths are those chosen while no client folder exists.
  // The installs below must then write to these same paths.
  const json::Value targets = Targets();
  for (const auto& [id, file] : cases) {
    SCOPED_TRACE(id);
    const json::Value* listed = nullptr;
    for (const json::Value& t : *targets.Find("targets")->if_array()) {
      if (t.Find("id")->AsString() == id) listed = &t;
    }
    // Ends the test when the id is not listed, since the pointer is followed right after.
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->Find("config_path")->AsString(), home_ + "/" + file);
    json::Value item = InstallOne(id);
    ASSERT_EQ(*item.Find("success"), json::Value(true)) << Must(json::Serialize(item));
    EXPECT_EQ(item.Find("path")->AsString(), home_ + "/" + file);
    EXPECT_NE(Read(file), "<missing>");
  }
  EXPECT_FALSE(fs::exists(home_ + "/Library")) << "a macOS folder was made";
  EXPECT_FALSE(fs::exists(home_ + "/AppData"));
}

TEST_F(MCPInstallAPITest, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    std::string id;
    std::string file, text;  // seeded below the home; empty for none
    bool auth;
    std::string want_error;
  };
  const std::string cursor = home_ + "/.cursor/mcp.json";
  // The cases share one home and run in order. The second cursor case overwrites the file of the
  // first, and claude-desktop is refused because this test puts no npx on the search path. The
  // texts are compared in full, including the file's path and the entry offered for adding by
  // hand.
  const std::vector<Case> cases = {
      {"nobody", "", "", false, "未知客户端: nobody"},
      {"claude-desktop", "", "", false,
       "未检测到 Node.js（npx 命令）。Claude Desktop 需经 mcp-remote 桥接，请先安装 Node.js 后重试；或在 Claude Desktop「设置 → 连接器」手动添加远程服务：" +
           std::string(kURL)},
      {"cursor", ".cursor/mcp.json", R"({"mcpServers":[1]})", false,
       "配置里已有的 \"mcpServers\" 不是对象（array），无法安全合并，请手动编辑（" + cursor + "）"},
      {"cursor", ".cursor/mcp.json", "null", false,
       "配置文件不是合法的 JSON（可能含注释）: 顶层是 null，不是对象，未做任何改动；请手动编辑 " + cursor +
           " 添加以下配置：\n{\n  \"mcpServers\": {\n    \"tavik\": {\n      \"url\": \"" + std::string(kURL) +
           "\"\n    }\n  }\n}"},
      // Last: the key stays on from here.
      {"trae", "", "", true,
       "Trae 的 MCP 配置只支持 url 字段，无法携带访问密钥；请先在 Tavik「访问密钥」页关闭校验，或手动配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.text);
    // The entry in the "null" case above is expected without a header, so the key may go on after
    // it and not before.
    if (c.auth) EnableAuth();
    if (!c.file.empty()) {
      fs::create_directories(fs::path(home_ + "/" + c.file).parent_path());
      ASSERT_TRUE(WriteFile(home_ + "/" + c.file, c.text).has_value());
    }
    json::Value item = InstallOne(c.id);
    EXPECT_EQ(*item.Find("success"), json::Value(false));
    EXPECT_EQ(item.Find("error")->AsString(), c.want_error);
    // The refusal must leave the seeded text byte for byte as it was. Cases that seed nothing have
    // no file to compare.
    if (!c.file.empty()) {
      EXPECT_EQ(Read(c.file), c.text);
    }
  }
}

TEST_F(MCPInstallAPITest, TargetsShowTheLocalURLAndAMaskedKey) {
  json::Value plain = Targets();
  EXPECT_EQ(plain.Find("url")->AsString(), kURL);
  EXPECT_EQ(*plain.Find("auth_enabled"), json::Value(false));
  // Without a key the hint is left out of the reply altogether; it is not sent as an empty text.
  EXPECT_EQ(plain.Find("auth_key_hint"), nullptr);
  const json::Array& targets = *plain.Find("targets")->if_array();
  // The ten clients installed in the test above and trae. A client added to the installer changes
  // this number.
  ASSERT_EQ(targets.size(), 11u);
  for (const json::Value& t : targets) {
    EXPECT_EQ(*t.Find("installed"), json::Value(false));
    EXPECT_EQ(*t.Find("env_detected"), json::Value(false));
  }

  EnableAuth();
  json::Value keyed = Targets();
  EXPECT_EQ(*keyed.Find("auth_enabled"), json::Value(true));
  // The hint keeps the first nine characters, "sk-tavik-", and the last four of the key's 52.
  EXPECT_EQ(keyed.Find("auth_key_hint")->AsString(), "sk-tavik-…kkkk");
  // The snippet, unlike the hint, carries the whole key, because a client configured with it by
  // hand must send the real one.
  EXPECT_EQ(keyed.Find("snippet")->AsString(),
            "{\n  \"mcpServers\": {\n    \"tavik\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer " +
                key_ + "\"\n      },\n      \"url\": \"" + std::string(kURL) + "\"\n    }\n  }\n}");
}

}  // namespace
}  // namespace tavik::server
