// The MCP client installer on seeded client files in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/json/parse.h"
#include "platform/process/process.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

namespace fs = std::filesystem;

// Gives each test a service whose HOME and PATH point into a fresh temporary directory. Client
// files are thus looked up under home_, and npx is found only when a test puts it into bin_, which
// starts empty. A test seeds files, installs through the HTTP endpoint and then reads the results
// back from disk. A failed start in SetUp is fatal, so test bodies may use svc_ unchecked.
class MCPInstallTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    bin_ = dir_.Join("bin");
    fs::create_directories(home_);
    fs::create_directories(bin_);
    svc_ = Start({{"HOME", home_}, {"PATH", bin_}});
    ASSERT_TRUE(svc_);
  }

  // On failure it records the error and returns null, so callers must check the pointer before
  // using it. The environment given has to name what the service needs: leaving out HOME means
  // having none.
  std::unique_ptr<Service> Start(Environment env) {
    auto svc = Service::Start({.env = std::move(env)});
    EXPECT_TRUE(svc.has_value()) << (svc ? "" : svc.error().message());
    return svc ? std::move(*svc) : nullptr;
  }

  // Fills in the Host from the service asked, as tests may run a second one beside svc_.
  WireReply Do(Service& svc, WireRequest q) {
    q.host = svc.addr();
    return Exchange({.from = "", .to = "127.0.0.1", .port = svc.port()}, Format(q));
  }

  // Installs into the clients named and answers the reply's results.
  json::Value Install(Service& svc, const std::vector<std::string>& ids) {
    // The reply is 200 even when clients fail, since each failure is reported in its own result.
    // An unreadable reply gives a null value.
    json::Array list;
    for (const std::string& id : ids) list.push_back(id);
    std::string body = *json::Serialize(json::Object{{"target_ids", std::move(list)}});
    WireReply r = Do(svc, {.method = "POST", .target = "/api/mcp/install", .body = body});
    EXPECT_EQ(r.status, 200) << r.body;
    Result<json::Value> v = json::Parse(r.body);
    return v ? *v : json::Value();
  }
  // A missing member and one that is not a string both give "", so an expected "" also accepts an
  // absent member.
  static std::string Text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.Find(key);
    return f && f->is_string() ? std::string(f->AsString()) : "";
  }
  // A missing member counts as false, so EXPECT_FALSE on this does not prove that the member is
  // there.
  static bool Flag(const json::Value& v, std::string_view key) {
    const json::Value* f = v.Find(key);
    return f && f->if_bool() && *f->if_bool();
  }
  // Results come in the order of the ids sent. Nothing is checked here: the reply must have a
  // results array longer than i and must outlive the reference returned.
  static const json::Value& Item(const json::Value& reply, size_t i) { return (*reply.Find("results")->if_array())[i]; }

  // The mode is set after writing, so the umask has no say in it. A failed write ends only this
  // helper, and the test goes on with its own checks.
  void Seed(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const std::string p = home_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    ASSERT_TRUE(WriteFile(p, text).has_value());
    ::chmod(p.c_str(), mode);
  }
  // The placeholder keeps a missing file apart from an empty one, which one of the tests seeds on
  // purpose.
  std::string Read(const std::string& rel) {
    Result<std::string> t = ReadFile(home_ + "/" + rel);
    return t ? *t : "<missing>";
  }
  // Gives 0 when the file is missing, which matches no mode the tests expect.
  static mode_t Mode(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Stores a key of the test's choosing directly in the settings, so its text is known in advance
  // and the written entries can be compared with it. The list is replaced, not extended.
  void EnableAuth(Service& svc, std::string key) {
    svc.server().Settings().Update([&](config::Config& c) {
      c.MCPAuth.Enabled = true;
      c.MCPAuth.Keys = {{"0123abcd", "test", key, "2026-01-01T00:00:00Z"}};
    });
  }

  // Declared before svc_, so the service is destroyed first and the directory it works in
  // afterwards.
  testsupport::TempDir dir_;
  std::string home_, bin_;
  std::unique_ptr<Service> svc_;
};

TEST_F(MCPInstallTest, LocalURLsFromTheListenAddress) {
  struct Case {
    const char* addr;
    const char* url;
  };
  for (const Case& c : {Case{":8765", "http://127.0.0.1:8765/mcp"}, Case{"0.0.0.0:9000", "http://127.0.0.1:9000/mcp"},
                        Case{"[::]:8765", "http://127.0.0.1:8765/mcp"}, Case{"localhost", "http://localhost:8765/mcp"},
                        Case{"[::1]:9000", "http://[::1]:9000/mcp"}, Case{"", "http://127.0.0.1:8765/mcp"}}) {
    SCOPED_TRACE(c.addr);
    // Only the setting changes. The socket bound at the start stays, so the request below still
    // goes to svc_->port().
    svc_->server().Settings().Update([&](config::Config& cfg) { cfg.Addr = c.addr; });
    // The Host guard of the admin check follows the listen address too, so
    // ask with a loopback name.
    WireReply r = Exchange({.from = "", .to = "127.0.0.1", .port = svc_->port()},
                           Format({.target = "/api/mcp/targets", .host = "localhost"}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Text(*json::Parse(r.body), "url"), c.url);
  }
}

TEST_F(MCPInstallTest, TargetsAndTheSnippet) {
  // The three seeds differ in what they prove: an entry in the right container, the name in the
  // wrong place, and a file that holds no object at all.
  Seed(".cursor/mcp.json", R"({"mcpServers":{"tavik":{"url":"x"}}})");
  Seed(".gemini/settings.json", R"({"tavik":{"url":"x"}})");  // a top-level key does not count
  Seed(".trae/mcp.json", "null");
  json::Value v = *json::Parse(Do(*svc_, {.target = "/api/mcp/targets"}).body);
  // Refers into v, so it must not be used once v is assigned again below.
  const json::Array& targets = *v.Find("targets")->if_array();
  ASSERT_EQ(targets.size(), 11u);
  std::vector<std::string> ids;
  for (const json::Value& t : targets) ids.push_back(Text(t, "id"));
  // The order is fixed, and the checks that follow depend on it: 2 is cursor, 3 windsurf, 4
  // gemini-cli, 6 cline and 9 trae.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "claude-desktop", "cursor", "windsurf", "gemini-cli",
                                           "copilot", "cline", "roo", "zcode", "trae", "workbuddy"}));
  EXPECT_EQ(Text(targets[2], "config_path"), home_ + "/.cursor/mcp.json");
  EXPECT_TRUE(Flag(targets[2], "env_detected"));
  EXPECT_TRUE(Flag(targets[2], "installed"));
  // Detected and installed are separate: the seeded folder shows that the client is there, though
  // its file has no entry in the container. Index 3 has no folder and is not detected.
  EXPECT_TRUE(Flag(targets[4], "env_detected"));
  EXPECT_FALSE(Flag(targets[4], "installed"));
  EXPECT_FALSE(Flag(targets[9], "installed"));
  EXPECT_FALSE(Flag(targets[3], "env_detected"));
  // No candidate folder exists: the file this platform's client reads.
  EXPECT_EQ(Text(targets[6], "config_path"),
            home_ + "/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json");
  EXPECT_FALSE(Flag(v, "auth_enabled"));
  // Without a key in force the hint is left out of the reply, not sent empty.
  EXPECT_EQ(v.Find("auth_key_hint"), nullptr);

  // Switched on without keys: still no headers.
  svc_->server().Settings().Update([](config::Config& c) { c.MCPAuth.Enabled = true; });
  v = *json::Parse(Do(*svc_, {.target = "/api/mcp/targets"}).body);
  EXPECT_FALSE(Flag(v, "auth_enabled"));

  // The prefix and 43 letters give the same length of 52 as a generated key. The hint shows the
  // prefix and the last four characters only.
  const std::string key = "sk-tavik-" + std::string(43, 'k');
  EnableAuth(*svc_, key);
  v = *json::Parse(Do(*svc_, {.target = "/api/mcp/targets"}).body);
  EXPECT_TRUE(Flag(v, "auth_enabled"));
  EXPECT_EQ(Text(v, "auth_key_hint"), "sk-tavik-…kkkk");
  // Unlike the hint, the snippet holds the whole key, since it is meant to be pasted into a
  // client. Members are sorted by name, so headers comes before url.
  EXPECT_EQ(Text(v, "snippet"), Sprintf("{\n  \"mcpServers\": {\n    \"tavik\": {\n      \"headers\": {\n        "
                                        "\"Authorization\": \"Bearer %s\"\n      },\n      \"url\": \"%s\"\n    }\n  }\n}",
                                        key, Text(v, "url")));
}

TEST_F(MCPInstallTest, MergesKeepingEverythingElse) {
  // The numbers show whether their text is kept: read as doubles, 1.10 would become 1.1, 1e2 would
  // become 100, and the 30-digit integer would lose its last digits.
  const std::string old = R"({"zeta":1.10,"alpha":1e2,"big":123456789012345678901234567890,"html":"<&>",)"
                          R"("mcpServers":{"other":{"command":"x"}}})";
  Seed(".cursor/mcp.json", old, 0640);
  // Spaces around an id are ignored, and an unknown id fails alone without stopping the others:
  // total 2, installed 1, failed 1.
  json::Value reply = Install(*svc_, {" cursor ", "nobody"});
  EXPECT_EQ(reply.Find("total")->ToInt64(), 2);
  EXPECT_EQ(reply.Find("installed")->ToInt64(), 1);
  EXPECT_EQ(reply.Find("failed")->ToInt64(), 1);
  EXPECT_EQ(Text(Item(reply, 0), "target_id"), "cursor");
  EXPECT_TRUE(Flag(Item(reply, 0), "success"));
  // Not an update, because the file had another server but no entry of ours yet.
  EXPECT_FALSE(Flag(Item(reply, 0), "updated"));
  EXPECT_EQ(Text(Item(reply, 1), "target_id"), "nobody");
  EXPECT_EQ(Text(Item(reply, 1), "error"), "未知客户端: nobody");

  const std::string url = svc_->base_url() + "/mcp";
  const std::string first = Read(".cursor/mcp.json");
  // The whole file is compared: members sorted by name at each level, two spaces of indentation
  // and a final newline. The escapes in "html" are another spelling of the same JSON string.
  EXPECT_EQ(first, Sprintf(R"({
  "alpha": 1e2,
  "big": 123456789012345678901234567890,
  "html": "\u003c\u0026\u003e",
  "mcpServers": {
    "other": {
      "command": "x"
    },
    "tavik": {
      "url": "%s"
    }
  },
  "zeta": 1.10
}
)", url));
  // The backup is the former file byte for byte, not a reformatted copy of it.
  EXPECT_EQ(Read(".cursor/mcp.json.tavik-bak"), old);
  EXPECT_EQ(Mode(home_ + "/.cursor/mcp.json"), 0640u);
  // The backup takes over the mode too, so it is no more readable than the file it came from.
  EXPECT_EQ(Mode(home_ + "/.cursor/mcp.json.tavik-bak"), 0640u);

  reply = Install(*svc_, {"cursor"});
  EXPECT_TRUE(Flag(Item(reply, 0), "updated"));
  // There is one backup, and each install replaces it. It now holds the result of the first
  // install, and the text seeded at the start is gone.
  EXPECT_EQ(Read(".cursor/mcp.json.tavik-bak"), first);
  // No file with the temporary prefix may remain beside the configuration after a successful
  // install.
  for (const auto& entry : fs::directory_iterator(home_ + "/.cursor")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavik-mcp-")) << entry.path();
  }
}

// Covers two kinds of refusal: a file that does not parse to an object, and an object whose
// container for servers has the wrong type. In both the file must keep its exact text.
TEST_F(MCPInstallTest, FilesThatAreNotPlainJSONObjectsStayUntouched) {
  struct Case {
    const char* client;
    const char* rel;
    std::string text;
    std::string error_start;
    // Only the start and end of the message are fixed here, as the parser's own words may stand
    // between them.
    std::string error_end;
  };
  // "null" is valid JSON, yet it is refused like a syntax error because an entry can be merged
  // only into an object. The first ending is the tail of the snippet, closing the entry, the
  // container and the root. Messages about a container end with the file's path in full-width
  // brackets.
  const std::vector<Case> cases = {
      {"cursor", ".cursor/mcp.json", "// mine\n{}", "配置文件不是合法的 JSON（可能含注释）: ", "\n    }\n  }\n}"},
      {"windsurf", ".codeium/windsurf/mcp_config.json", "", "配置文件不是合法的 JSON（可能含注释）: ", "}"},
      {"gemini-cli", ".gemini/settings.json", "null", "配置文件不是合法的 JSON（可能含注释）: ", "}"},
      {"copilot", ".copilot/mcp-config.json", R"({"mcpServers":[]})", "配置里已有的 \"mcpServers\" 不是对象（array）",
       "（" + home_ + "/.copilot/mcp-config.json）"},
      {"zcode", ".zcode/cli/config.json", R"({"mcp":{"servers":"no"}})", "配置里已有的 \"mcp.servers\" 不是对象（string）",
       "）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    Seed(c.rel, c.text);
    json::Value reply = Install(*svc_, {c.client});
    const std::string error = Text(Item(reply, 0), "error");
    EXPECT_FALSE(Flag(Item(reply, 0), "success"));
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_TRUE(error.ends_with(c.error_end)) << error;
    // Only a file that could not be read as an object gets the entry to add by hand. The messages
    // about a container begin differently and skip these checks.
    if (error.starts_with("配置文件")) {
      EXPECT_NE(error.find("，未做任何改动；请手动编辑 " + home_ + "/" + c.rel + " 添加以下配置：\n{\n  \""), std::string::npos)
          << error;
      EXPECT_NE(error.find("\"tavik\": {"), std::string::npos) << error;
    }
    EXPECT_EQ(Read(c.rel), c.text);
  }
}

TEST_F(MCPInstallTest, NewFilesContainersAndRefusals) {
  Seed(".zcode/cli/config.json", R"({"theme":"dark"})");
  const std::string key = "sk-tavik-" + std::string(43, 'q');
  EnableAuth(*svc_, key);
  // Four outcomes from one request, with the check on: a merge into a file that has no container
  // yet, a new file, a client that cannot carry a key, and a client whose helper command is
  // missing.
  json::Value reply = Install(*svc_, {"zcode", "windsurf", "trae", "claude-desktop"});
  EXPECT_TRUE(Flag(Item(reply, 0), "success")) << Text(Item(reply, 0), "error");
  Result<json::Value> parsed = json::Parse(Read(".zcode/cli/config.json"));
  ASSERT_TRUE(parsed.has_value()) << Read(".zcode/cli/config.json");
  const json::Value& z = *parsed;
  // Both levels, "mcp" and "servers" within it, had to be created here, as the seeded file had
  // only "theme".
  EXPECT_EQ(Text(*z.Find("mcp")->Find("servers")->Find("tavik"), "type"), "http");
  EXPECT_EQ(Text(*z.Find("mcp")->Find("servers")->Find("tavik")->Find("headers"), "Authorization"), "Bearer " + key);
  // A new file holds the key: its owner's alone.
  EXPECT_TRUE(Flag(Item(reply, 1), "success"));
  EXPECT_EQ(Mode(home_ + "/.codeium/windsurf/mcp_config.json"), 0600u);
  EXPECT_EQ(Text(Item(reply, 2), "error"),
            "Trae 的 MCP 配置只支持 url 字段，无法携带访问密钥；请先在 Tavik「访问密钥」页关闭校验，或手动配置");
  // The refusal comes without a path.
  EXPECT_EQ(Text(Item(reply, 2), "path"), "");
  // bin_ is still empty at this point, so npx cannot be found.
  EXPECT_TRUE(Text(Item(reply, 3), "error").starts_with("未检测到 Node.js（npx 命令）。"));
  EXPECT_TRUE(Text(Item(reply, 3), "error").ends_with(svc_->base_url() + "/mcp"));

  // With npx on the search path the key goes into the environment, never
  // into the arguments.
  ASSERT_TRUE(WriteFile(bin_ + "/npx", "#!/bin/sh\n").has_value());
  ::chmod((bin_ + "/npx").c_str(), 0755);
  // The same service is asked again without a restart, so the search path has to be looked through
  // at each install and not once at the start.
  reply = Install(*svc_, {"claude-desktop"});
  ASSERT_TRUE(Flag(Item(reply, 0), "success")) << Text(Item(reply, 0), "error");
  // No candidate folder exists: the one this platform's client reads is made.
  EXPECT_EQ(Text(Item(reply, 0), "path"), home_ + "/.config/Claude/claude_desktop_config.json");
  // The folder that macOS would use must not be created on this platform.
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
  Result<json::Value> desktop = json::Parse(Read(".config/Claude/claude_desktop_config.json"));
  ASSERT_TRUE(desktop.has_value());
  const json::Value& d = *desktop;
  const json::Value& entry = *d.Find("mcpServers")->Find("tavik");
  // The argument names only the variable, and the key is in the environment entry checked next.
  // "Bearer " with its space is part of the variable's value, so no argument contains a space.
  EXPECT_EQ(*json::Serialize(*entry.Find("args")),
            Sprintf(R"(["-y","mcp-remote","%s/mcp","--header","Authorization:${TAVIK_MCP_AUTH}"])", svc_->base_url()));
  EXPECT_EQ(Text(*entry.Find("env"), "TAVIK_MCP_AUTH"), "Bearer " + key);
}

TEST_F(MCPInstallTest, NoHomeDirectoryFailsTheItem) {
  // Started without HOME. Install still expects status 200, as the missing directory is an error
  // of the single item.
  auto svc = Start({{"PATH", bin_}});
  ASSERT_TRUE(svc);
  json::Value reply = Install(*svc, {"cursor"});
  EXPECT_EQ(Text(Item(reply, 0), "error"), "无法确定用户主目录");
  // A folder named "~" in the working directory would mean that an unexpanded path had been used
  // as it stands.
  EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
}

// The entries work for real clients: the cursor entry's URL and header
// drive the SDK client with the check on.
TEST_F(MCPInstallTest, TheCursorEntryDrivesTheSDKClient) {
  struct stat st;
  ASSERT_EQ(::stat((kNodeDir + "/node").c_str(), &st), 0) << "the node test tools are missing: run scripts/setup";
  // The key is made by the service and its text is never read here, so the entry written below is
  // the only source of it for the client.
  WireReply created = Do(*svc_, {.method = "POST", .target = "/api/mcpauth/keys", .body = R"({"name":"cursor"})"});
  ASSERT_EQ(created.status, 200);
  ASSERT_EQ(Do(*svc_, {.method = "PUT", .target = "/api/mcpauth", .body = R"({"enabled":true})"}).status, 200);
  json::Value reply = Install(*svc_, {"cursor"});
  ASSERT_TRUE(Flag(Item(reply, 0), "success"));
  Result<json::Value> parsed = json::Parse(Read(".cursor/mcp.json"));
  ASSERT_TRUE(parsed.has_value());
  const json::Value& cfg = *parsed;
  const json::Value& entry = *cfg.Find("mcpServers")->Find("tavik");
  // The URL and header are taken from the file on disk, as a client would read them, and not from
  // the install reply.
  process::Command cmd{.program = kNodeDir + "/node",
                       .args = {"service/list_tools.mjs", Text(entry, "url"),
                                "Authorization: " + Text(*entry.Find("headers"), "Authorization")},
                       .dir = kTests,
                       .output = process::Output::kCombined};
  process::Outcome out = process::Run(cmd, Context().WithTimeout(testsupport::Limit(std::chrono::minutes(2))));
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_EQ(out.stdout_text, ServiceToolLines());
}

// The Claude Desktop entry runs as written: npx finds the pinned local
// mcp-remote, which carries the key from its environment.
TEST_F(MCPInstallTest, TheClaudeDesktopEntryRunsThroughMcpRemote) {
  struct stat st;
  ASSERT_EQ(::stat((kNodeDir + "/node").c_str(), &st), 0) << "the node test tools are missing: run scripts/setup";
  ASSERT_EQ(::stat((kTests + "/node_modules/.bin/mcp-remote").c_str(), &st), 0) << "mcp-remote is missing: run scripts/setup";
  // Looked up on the search path of the test process, since the service in the fixture has only
  // the empty bin_.
  Result<std::string> npx = process::LookPath("npx");
  ASSERT_TRUE(npx.has_value()) << "npx is missing";
  // The service finds npx on the search path the entry will use.
  auto svc = Start({{"HOME", home_}, {"PATH", kNodeDir + ":" + path::Dir(*npx)}});
  ASSERT_TRUE(svc);
  // Requests go to this second service and not to svc_, which cannot find npx. Both share home_,
  // but each is asked by its own port.
  ASSERT_EQ(Do(*svc, {.method = "POST", .target = "/api/mcpauth/keys", .body = R"({"name":"desktop"})"}).status, 200);
  ASSERT_EQ(Do(*svc, {.method = "PUT", .target = "/api/mcpauth", .body = R"({"enabled":true})"}).status, 200);
  json::Value reply = Install(*svc, {"claude-desktop"});
  ASSERT_TRUE(Flag(Item(reply, 0), "success")) << Text(Item(reply, 0), "error");
  Result<json::Value> cfg = json::Parse(*ReadFile(Text(Item(reply, 0), "path")));
  ASSERT_TRUE(cfg.has_value());
  // The whole entry goes to the script as a single JSON argument, so command, arguments and
  // environment are the ones that were installed.
  const std::string entry = *json::Serialize(*cfg->Find("mcpServers")->Find("tavik"));
  // Gives the child the same search path and home as the service had, so that npx resolves to the
  // same program it found.
  process::Command cmd{.program = kNodeDir + "/node",
                       .args = {"service/stdio_list_tools.mjs", entry},
                       .dir = kTests,
                       .env = {{"PATH", kNodeDir + ":" + path::Dir(*npx)}, {"HOME", home_},
                               // Offline, and without npm's check for a newer npm,
                               // nothing asks the registry.
                               {"npm_config_offline", "true"}, {"npm_config_update_notifier", "false"},
                               {"NO_COLOR", "1"}},
                       .output = process::Output::kCombined};
  process::Outcome out = process::Run(cmd, Context().WithTimeout(testsupport::Limit(std::chrono::minutes(2))));
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  // The same list as over direct HTTP, so going through the helper process must neither lose a
  // tool nor add output.
  EXPECT_EQ(out.stdout_text, ServiceToolLines());
}

}  // namespace
}  // namespace tavik::testservice
