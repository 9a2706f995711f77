// The first-run set-up routes through the assembled service, with the
// process's HOME (so the data directory) and PATH of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "doctor/test_support.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {
namespace {

namespace fs = std::filesystem;
using doctor::testing_support::Mirror;
using doctor::testing_support::ScopedEnv;
using http::testing::Reply;

// Checks the set-up status, completion and tool-install routes against a machine state that each
// test builds itself. The fixture points HOME at a temporary directory and PATH at a place without
// tools before the service starts; tests then add files under the tools directory, change PATH or
// the live settings, and compare the JSON that comes back. Rows of a table share one service and
// several build on the rows before them, so their order matters. Chunked, empty and abandoned
// requests are written to the socket by hand.
const std::string kNpmOrt = TAVIK_SOURCE_DIR "/.deps/libonnxruntime.so.1";
// Compared to the byte as part of the encoded tool rows. This text and the next are a whole
// detail, while kOrtMissing is appended to a library path.
const std::string kFFmpegMissing =
    "未安装（可一键自动安装，也可手动：macOS: brew install ffmpeg；Debian/Ubuntu: apt install ffmpeg）";
const std::string kFFprobeMissing = "未安装（随 ffmpeg 一同自动安装）";
const std::string kOrtMissing = "（未安装或版本过旧；可一键自动安装，也会随模型自动安装）";

// A POST whose body comes chunked, so its length is not declared.
WireReply PostChunked(Service& svc, const std::string& target, const std::string& body) {
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: " + svc.addr() +
                    "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // A chunk is its size in hexadecimal, CRLF, the data and CRLF: the 14 bytes of {"skip":false} go
  // out as "e" followed by the object. An empty body must add no chunk here, because a chunk of
  // size 0 is already the end marker written below.
  if (!body.empty()) req += Sprintf("%x\r\n", static_cast<int>(body.size())) + body + "\r\n";
  req += "0\r\n\r\n";
  return Exchange({.from = "", .to = "127.0.0.1", .port = svc.port()}, req);
}

// The counterpart with a declared length of 0. The install route answers the two kinds of empty
// body differently, so both are needed.
WireReply PostEmpty(Service& svc, const std::string& target) {
  return Exchange({.from = "", .to = "127.0.0.1", .port = svc.port()},
                  "POST " + target + " HTTP/1.1\r\nHost: " + svc.addr() +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}


// A test's own data directory and search path; the system's PATH when
// `with_path` is true, else one that holds nothing.
class SetupTest : public ::testing::Test {
 protected:
  // home_ is declared before env_ and tools_, so its path exists when they are initialised from
  // it. The variables are set here, before any service runs.
  SetupTest()
      : env_({{"HOME", home_.path()}, {"PATH", "/nonexistent-bin"}}),
        tools_(home_.path() + "/.tavik/tools") {}

  // Kept apart from the constructor so that a test can change PATH first. It returns void because
  // the fatal ASSERT needs that.
  void Start(ServiceOptions options = {}) {
    auto svc = Service::Start(std::move(options));
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
  }
  // Asks anew on each call, so the answer reflects files, variables and settings changed since the
  // last one.
  json::Value Status() { return Parsed(Do(*svc_, {.target = "/api/setup/status"})); }

  // Members are destroyed in reverse order: the service goes first, while the directory it works
  // in is still there.
  testsupport::TempDir home_;
  ScopedEnv env_;
  std::string tools_;
  std::unique_ptr<Service> svc_;
};

// Creates missing parent directories too, so a test can name a file deep in the tools tree
// straight away.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(WriteFile(path, text).has_value());
}

// ffmpeg on PATH is preferred to the managed copy under the data directory. The rows build on one
// another, since each arrange step changes only part of what earlier rows left.
TEST_F(SetupTest, ToolRowsFollowThePathAndTheDataDirectory) {
  Start();
  const std::string ort = tools_ + "/onnxruntime/libonnxruntime.so";
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string tools;  // the "tools" object
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", [] {},
       R"({"ffmpeg":{"ok":false,"detail":")" + kFFmpegMissing + R"("},"ffprobe":{"ok":false,"detail":")" +
           kFFprobeMissing + R"("},"onnxruntime":{"ok":false,"detail":")" + ort + kOrtMissing + R"("}})"},
      {"managed ffmpeg and an old managed library",
       [&] {
         // Only ffmpeg is put there, so ffprobe stays missing: the two are judged separately.
         Put(tools_ + "/ffmpeg/bin/ffmpeg", "#!/bin/sh\n");
         Put(ort, "lib");
         // The library file holds just "lib", so the verdict rests on this VERSION file. With
         // 1.20.0 the library counts as too old, and the next row flips the result by writing
         // 1.30.0 alone.
         Put(tools_ + "/onnxruntime/VERSION", "1.20.0\n");
       },
       R"({"ffmpeg":{"ok":true,"detail":")" + tools_ + R"(/ffmpeg/bin/ffmpeg"},"ffprobe":{"ok":false,"detail":")" +
           kFFprobeMissing + R"("},"onnxruntime":{"ok":false,"detail":")" + ort + kOrtMissing + R"("}})"},
      {"a current managed library", [&] { Put(tools_ + "/onnxruntime/VERSION", "1.30.0\n"); },
       R"({"ffmpeg":{"ok":true,"detail":")" + tools_ + R"(/ffmpeg/bin/ffmpeg"},"ffprobe":{"ok":false,"detail":")" +
           kFFprobeMissing + R"("},"onnxruntime":{"ok":true,"detail":")" + ort + R"("}})"},
      {"the search path wins; a custom library beats an old managed copy",
       [&] {
         // Set while the service is running, and the next status must already see it. The managed
         // ffmpeg is still in place, yet the detail turns from its path into the bare "ffmpeg".
         ASSERT_TRUE(SetProcessVariable("PATH", system_path));
         // Makes the managed copy old again, so the ok can only come from the configured library.
         Put(tools_ + "/onnxruntime/VERSION", "1.20.0\n");
         svc_->server().Settings().Update([](config::Config& c) { c.EmbedOnnxLib = kNpmOrt; });
       },
       R"({"ffmpeg":{"ok":true,"detail":"ffmpeg"},"ffprobe":{"ok":true,"detail":"ffprobe"},"onnxruntime":{"ok":true,"detail":")" +
           kNpmOrt + R"("}})"},
      {"a custom library that is missing",
       [&] { svc_->server().Settings().Update([](config::Config& c) { c.EmbedOnnxLib = "/nonexistent/libort.so"; }); },
       R"({"ffmpeg":{"ok":true,"detail":"ffmpeg"},"ffprobe":{"ok":true,"detail":"ffprobe"},"onnxruntime":{"ok":false,"detail":"/nonexistent/libort.so)" +
           kOrtMissing + R"("}})"},
  };
  // The fourth row needs this library; without the check its absence would look like a detection
  // error.
  ASSERT_TRUE(fs::exists(kNpmOrt)) << "run scripts/setup";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    json::Value v = Status();
    EXPECT_EQ(Enc(v.Find("tools")), c.tools);
  }
}

// Settings pile up from row to row. Switching vision off gives configured false although the base
// URL and model of the row before are still set, and gemma reports "multimodal" although the http
// embedding backend remains. Nothing in the test serves port 1, so a remote speech engine counts
// as ready on its settings.
TEST_F(SetupTest, ReadinessRowsAndInitialized) {
  Start();
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    std::string asr, vlm, search;
  };
  const std::vector<Case> cases = {
      {"unknown speech backend, nothing configured",
       [](config::Config& c) { c.ASRBackend = "bogus"; },
       R"({"backend":"bogus","ready":false,"error":"asr: 未知引擎 \"bogus\"（可选 local/openai）"})",
       R"({"configured":false})", R"({"mode":"off"})"},
      {"remote speech, vision, CLIP",
       [](config::Config& c) {
         c.ASRBackend = "openai";
         c.ASRBaseURL = "http://127.0.0.1:1/v1";
         c.ASRModel = "whisper-1";
         c.VLMBaseURL = "http://127.0.0.1:1/v1";
         c.VLMModel = "vl";
         c.ClipBackend = "local";
       },
       R"({"backend":"openai","ready":true})", R"({"configured":true})", R"({"mode":"traditional"})"},
      {"vision switched off, remote text embedding",
       [](config::Config& c) {
         c.NoVLM = true;
         c.ClipBackend = "off";
         c.EmbedBackend = "http";
       },
       R"({"backend":"openai","ready":true})", R"({"configured":false})", R"({"mode":"traditional"})"},
      {"gemma", [](config::Config& c) { c.MultimodalBackend = "gemma"; }, R"({"backend":"openai","ready":true})",
       R"({"configured":false})", R"({"mode":"multimodal"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->server().Settings().Update(c.set);
    json::Value v = Status();
    EXPECT_EQ(Enc(v.Find("asr")), c.asr);
    EXPECT_EQ(Enc(v.Find("vlm")), c.vlm);
    EXPECT_EQ(Enc(v.Find("search")), c.search);
  }
  // An empty backend is reported as "local", the engine it stands for.
  svc_->server().Settings().Update([](config::Config& c) { c.ASRBackend = ""; });
  EXPECT_EQ(Status().Find("asr")->Find("backend")->AsString(), "local");

  // Keys in order; a folder counts as set-up done until it goes.
  WireReply r = Do(*svc_, {.target = "/api/setup/status"});
  // Checked on the raw text, because a lookup by name would not show the order of the keys.
  EXPECT_TRUE(r.body.starts_with(R"({"initialized":false,"folders":0,"tools":{"ffmpeg":)")) << r.body;
  testsupport::TempDir folder;
  ASSERT_FALSE(svc_->server().GetFolders().Attach(folder.path()).error);
  // One attached folder is enough for initialized, and detaching it takes that back. The stored
  // Setup.Done is still false at the end, so the answer is worked out from the folders as well as
  // the flag.
  EXPECT_EQ(Enc(Status().Find("initialized")), "true");
  EXPECT_EQ(Status().Find("folders")->ToInt64(), 1);
  ASSERT_FALSE(svc_->server().GetFolders().Detach(folder.path(), false).error);
  EXPECT_EQ(Enc(Status().Find("initialized")), "false");
  EXPECT_FALSE(svc_->daemon().Setup.Done);
}

// The bad bodies go first, because a good one sets the flag for the rest of the test and each
// refusal must find initialized still false.
TEST_F(SetupTest, CompleteBodies) {
  Start();
  // 9 bytes before the letters and 2 after them make 5011, which is past 4096.
  const std::string big = R"({"skip":")" + std::string(5000, 'a') + R"("})";
  struct Bad {
    const char* name;
    std::function<WireReply()> send;
  };
  const std::vector<Bad> bad = {
      {"not JSON", [&] { return Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = "skip"}); }},
      {"a wrong type", [&] { return Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = R"({"skip":"yes"})"}); }},
      {"a value past 4096 bytes", [&] { return Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = big}); }},
      {"chunked, not JSON", [&] { return PostChunked(*svc_, "/api/setup/complete", "{"); }},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    WireReply r = c.send();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "请求体格式错误\n");
    EXPECT_EQ(Enc(Status().Find("initialized")), "false");
  }
  EXPECT_FALSE(svc_->daemon().Setup.Done);

  // Only the first JSON value counts: "{} " followed by the big text passes although the body is
  // 5014 bytes long. null, an empty object and an empty body of either kind complete the set-up,
  // and so does skip false, so the value of skip does not decide it.
  const std::vector<Bad> good = {
      {"skip", [&] { return Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = R"({"skip":true})"}); }},
      {"an empty object", [&] { return Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = "{}"}); }},
      {"null", [&] { return Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = "null"}); }},
      {"a value then anything", [&] { return Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = "{} " + big}); }},
      {"a declared 0", [&] { return PostEmpty(*svc_, "/api/setup/complete"); }},
      {"chunked and empty", [&] { return PostChunked(*svc_, "/api/setup/complete", ""); }},
      {"chunked object", [&] { return PostChunked(*svc_, "/api/setup/complete", R"({"skip":false})"); }},
  };
  for (const Bad& c : good) {
    SCOPED_TRACE(c.name);
    WireReply r = c.send();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"initialized":true,"folders":0,)")) << r.body;
  }
  EXPECT_TRUE(svc_->daemon().Setup.Done);
  // The flag must reach the file as well as the running service, or the set-up would come back
  // after a restart.
  toml::table file = toml::parse_file(svc_->config_path());
  EXPECT_EQ(file["setup"]["done"].value_or(false), true);
}

TEST_F(SetupTest, ASaverFailureKeepsTheFlag) {
  Start();
  const std::string dir = svc_->dir();
  const std::string tmp = svc_->config_path() + ".tmp";
  fs::create_directories(tmp + "/keep");  // the saver's temporary file cannot be made
  // The body is a good one, so the 500 can only come from the blocked save.
  WireReply r = Do(*svc_, {.method = "POST", .target = "/api/setup/complete", .body = "{}"});
  fs::remove_all(tmp);
  EXPECT_EQ(r.status, 500);
  // The general text is followed by the step that failed and then by a reason, which is left
  // unchecked.
  EXPECT_TRUE(r.body.starts_with("保存失败，原配置保持不变: 初始化引导标记保存失败: ")) << r.body;
  EXPECT_EQ(Enc(Status().Find("initialized")), "false");
  // A flag that went live without being saved would make this run disagree with the next one.
  EXPECT_FALSE(svc_->daemon().Setup.Done);
}

TEST_F(SetupTest, InstallToolBodiesAndNames) {
  // Set before Start so that ffmpeg counts as present; the install request then answers with the
  // status instead of fetching a copy.
  ASSERT_TRUE(SetProcessVariable("PATH", "/usr/local/bin:/usr/bin:/bin"));
  Start();
  struct Case {
    const char* name;
    std::function<WireReply()> send;
    int status;
    std::string body;  // a prefix for 200
  };
  auto post = [&](std::string body) {
    return Do(*svc_, {.method = "POST", .target = "/api/setup/install-tool", .body = std::move(body)});
  };
  // Names are matched exactly: " ffmpeg" with a leading blank is unknown, and the reply shows two
  // blanks after the colon. A declared length of 0 is treated like a body without a name, whereas
  // an empty chunked body is reported as malformed.
  const std::vector<Case> cases = {
      {"a declared 0", [&] { return PostEmpty(*svc_, "/api/setup/install-tool"); }, 400, "未知的组件: \n"},
      {"chunked and empty", [&] { return PostChunked(*svc_, "/api/setup/install-tool", ""); }, 400, "请求体格式错误\n"},
      {"not JSON", [&] { return post("ffmpeg"); }, 400, "请求体格式错误\n"},
      {"no name", [&] { return post("{}"); }, 400, "未知的组件: \n"},
      {"unknown", [&] { return post(R"({"name":" ffmpeg"})"); }, 400, "未知的组件:  ffmpeg\n"},
      {"ffmpeg already on the path", [&] { return post(R"({"name":"ffmpeg"})"); }, 200,
       R"({"initialized":false,"folders":0,"tools":{"ffmpeg":{"ok":true,"detail":"ffmpeg"},)"},
      {"chunked ffmpeg", [&] { return PostChunked(*svc_, "/api/setup/install-tool", R"({"name":"ffmpeg"})"); }, 200,
       R"({"initialized":false,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    // A success is compared by its start only, since the rest of the status depends on the
    // machine's other tools.
    if (c.status == 200) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // No managed copy may appear beside the ffmpeg found on PATH.
  EXPECT_FALSE(fs::exists(tools_ + "/ffmpeg"));
}

// An install whose client has left must stop and let go of the settings lock, or later changes
// would wait behind a download that nobody wants.
TEST_F(SetupTest, AClientGoingAwayCancelsTheInstallAndFreesTheSettingsLock) {
  ASSERT_TRUE(SetProcessVariable("PATH", "/usr/local/bin:/usr/bin:/bin"));  // openssl makes the certificate
  // The library download sends a little, then holds until released.
  Mirror mirror([](const std::string&) {
    // Declares 64 << 20 = 67108864 bytes but holds after 4096, so the download cannot finish by
    // itself.
    return Reply().Body(std::string(8192, 'x')).Length(64 << 20).HoldAfter(4096);
  });
  doctor::Fetcher fetcher = mirror.MakeFetcher();
  Start();
  // Sends the download to the mirror, so it has to be in place before the install request goes
  // out.
  svc_->server().Admin().SetToolFetcherForTesting(&fetcher);

  const std::string body = R"({"name":"onnxruntime"})";
  // A bare connection, since this client has to leave without waiting for a reply.
  OwnedFd fd = ConnectFrom({.from = "", .to = "127.0.0.1", .port = svc_->port()});
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(SendAll(fd.get(), "POST /api/setup/install-tool HTTP/1.1\r\nHost: " + svc_->addr() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  // Waits until the download has really stalled. Closing the connection earlier could come before
  // the install had begun, and the test would prove nothing about cancelling it.
  mirror.server().WaitHeld();
  fd.reset();

  // Not held up behind the cancelled install: answered, and saved.
  WireReply r = Do(*svc_, {.method = "PUT", .target = "/api/admin-token", .body = R"({"token":"after"})"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(svc_->server().Settings().Snapshot().AdminToken, "after");
  // A cancelled download must not leave a partial library where the status looks for the managed
  // one.
  EXPECT_FALSE(fs::exists(tools_ + "/onnxruntime/libonnxruntime.so"));
  // Released only after the checks, so the token change cannot have gone through because the
  // download ended.
  mirror.server().Release();
}

}  // namespace
}  // namespace tavik::testservice
