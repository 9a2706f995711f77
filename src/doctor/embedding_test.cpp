/*
 * Checks how the doctor judges semantic search: the rows CheckEmbedding prints, the single error
 * EmbedReady gives, and the HTTP probe behind the http backend. The first two tests point HOME at
 * a temporary directory, inject a small catalogue and step one config through the backends, so
 * files made for an earlier step still count in the later ones. The probe tests start servers on
 * the loopback interface, call internal::probeHTTP and then read back the requests those servers
 * recorded, which is how the key and the redirects are verified.
 */
#include "doctor/embedding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "doctor/test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/time_limits.h"

namespace tavik::doctor {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testsupport::CannedReply;
using testsupport::FakeService;
using testsupport::RecordedRequest;
using ::testing::ElementsAre;

// A catalogue of two models whose check is that model.onnx is a file.
EmbedCatalog TestCatalog(const std::string& default_root) {
  // The root is captured by value, so the catalogue stays usable after the caller's string is
  // gone.
  return {
      .default_cache_dir = [default_root] { return default_root; },
      .known = [](std::string_view id) { return id == kDefaultEmbedModel || id == "fast-bge-small-en"; },
      .validate = [](const std::string& dir) -> Result<void> {
        // This text comes back as the tail of EmbedReady's "模型尚未就绪" message below. One byte in the
        // file is enough to pass, so the tests write just "m".
        if (!nonemptyFile(path::Join(dir, "model.onnx"))) return Fail("缺少 model.onnx");
        return {};
      },
  };
}

TEST(CheckEmbeddingTest, RowsByBackend) {
  TempDir home, cache;
  // The managed library path hangs off HOME, so without this override a library installed on the
  // developer's machine would change the rows.
  ScopedEnv env{{"HOME", home.path()}};
  const EmbedCatalog catalog = TestCatalog(cache.path());
  const std::string managed = path::Join(home.path(), ".tavik/tools/onnxruntime/libonnxruntime.so");

  config::Config cfg;
  // Not being switched on counts as a passing row, and ElementsAre also proves that no library or
  // model row comes with it.
  for (const char* off : {"", "off"}) {
    cfg.EmbedBackend = off;
    EXPECT_THAT(CheckEmbedding(cfg, catalog),
                ElementsAre(Status{"语义搜索", true, "未启用（TAVIK_EMBED_BACKEND=local/http 开启）"}));
  }
  cfg.EmbedBackend = "onnx";
  EXPECT_THAT(CheckEmbedding(cfg, catalog), ElementsAre(Status{"语义搜索", false, "未知后端 \"onnx\""}));

  // Nothing installed: the library row fails, the model row never does.
  cfg.EmbedBackend = "local";
  EXPECT_THAT(CheckEmbedding(cfg, catalog),
              ElementsAre(Status{"推理库（onnxruntime）", false, "未找到（--fix 自动下载）"},
                          Status{"语义搜索模型", true, "fast-bge-small-zh-v1.5（默认）（首次使用自动下载，可在面板预下载）"}));
  // The content is not a real library, so the row that turns true below rests on the file and not
  // on loading it.
  ASSERT_TRUE(MakeDirs(path::Dir(managed)).has_value());
  ASSERT_TRUE(WriteFile(managed, "lib").has_value());
  ASSERT_TRUE(MakeDirs(cache.Join(kDefaultEmbedModel)).has_value());
  ASSERT_TRUE(WriteFile(path::Join(cache.Join(kDefaultEmbedModel), "model.onnx"), "m").has_value());
  // Same config as the check before; what changed is on disk, and the passing library row now
  // shows the path instead of the hint.
  EXPECT_THAT(CheckEmbedding(cfg, catalog),
              ElementsAre(Status{"推理库（onnxruntime）", true, managed},
                          Status{"语义搜索模型", true, "fast-bge-small-zh-v1.5（默认）（已就绪）"}));
  // A model directory elsewhere, by the settings.
  cfg.EmbedModel = "fast-bge-small-en";
  // With EmbedCacheDir set, the model is looked for in <cache dir>/<model id>, here
  // elsewhere/fast-bge-small-en. The default model installed above therefore does not help, and
  // the first answer is false.
  cfg.EmbedCacheDir = home.Join("elsewhere");
  EXPECT_FALSE(EmbedModelInstalled(cfg, catalog));
  ASSERT_TRUE(MakeDirs(home.Join("elsewhere/fast-bge-small-en")).has_value());
  ASSERT_TRUE(WriteFile(home.Join("elsewhere/fast-bge-small-en/model.onnx"), "m").has_value());
  EXPECT_TRUE(EmbedModelInstalled(cfg, catalog));
  // Row 0 is the library, row 1 the model. The label carries no "（默认）" for this model.
  EXPECT_EQ(CheckEmbedding(cfg, catalog)[1], (Status{"语义搜索模型", true, "fast-bge-small-en（已就绪）"}));

  FakeService svc([](const RecordedRequest&) { return CannedReply{.body = R"({"data":[]})"}; });
  cfg.EmbedBackend = "http";
  // The trailing slash is there to be trimmed: "/v1/" goes in and the row shows "/v1".
  cfg.EmbedBaseURL = svc.url() + "/v1/";
  EXPECT_THAT(CheckEmbedding(cfg, catalog), ElementsAre(Status{"语义搜索服务", true, svc.url() + "/v1"}));
}

TEST(EmbedReadyTest, WhatTheModelManagerWaitsFor) {
  TempDir home, cache;
  ScopedEnv env{{"HOME", home.path()}};
  const EmbedCatalog catalog = TestCatalog(cache.path());
  const std::string managed = path::Join(home.path(), ".tavik/tools/onnxruntime/libonnxruntime.so");
  config::Config cfg;
  // None of the three needs the library or a model on disk, and http counts as ready although this
  // test starts no service.
  for (const char* ready : {"", "off", "http"}) {
    cfg.EmbedBackend = ready;
    EXPECT_TRUE(EmbedReady(cfg, catalog).has_value()) << ready;
  }
  cfg.EmbedBackend = "onnx";
  EXPECT_EQ(EmbedReady(cfg, catalog).error().message(), "语义搜索: 未知后端 \"onnx\"（可选 off/local/http）");

  cfg.EmbedBackend = "local";
  // Library and model are both missing here, and the library is the one reported. The steps below
  // then remove one obstacle at a time, so each message shows which check comes next.
  EXPECT_EQ(EmbedReady(cfg, catalog).error().message(),
            "缺少 AI 推理库 onnxruntime（" + managed + "）：下载模型时自动安装，或运行 tavik doctor --fix");
  ASSERT_TRUE(MakeDirs(path::Dir(managed)).has_value());
  ASSERT_TRUE(WriteFile(managed, "lib").has_value());
  const std::string dir = cache.Join(kDefaultEmbedModel);
  EXPECT_EQ(EmbedReady(cfg, catalog).error().message(), "模型尚未就绪（" + dir + "）: 缺少 model.onnx");
  ASSERT_TRUE(MakeDirs(dir).has_value());
  ASSERT_TRUE(WriteFile(path::Join(dir, "model.onnx"), "m").has_value());
  EXPECT_TRUE(EmbedReady(cfg, catalog).has_value());
  // Library and default model are in place by now, which leaves the id unknown to the catalogue as
  // the reason to fail.
  cfg.EmbedModel = "fast-all-MiniLM-L6-v2";
  EXPECT_EQ(EmbedReady(cfg, catalog).error().message(), "未知的语义搜索模型 \"fast-all-MiniLM-L6-v2\"");
}

TEST(ProbeHTTPTest, AnswersOfTheService) {
  FakeService svc([](const RecordedRequest& r) {
    // Answering just this one target proves how the address is built: "/ok///" loses its slashes,
    // becomes "/ok", and "/models" is appended.
    if (r.target == "/ok/models") return CannedReply{.body = "{}"};
    return CannedReply{.status = 404, .body = "no"};
  });
  auto ok = internal::probeHTTP(svc.url() + "/ok///", "");
  EXPECT_EQ(ok, (std::pair<bool, std::string>{true, svc.url() + "/ok"}));
  auto bad = internal::probeHTTP(svc.url() + "/other", "k");
  EXPECT_EQ(bad, (std::pair<bool, std::string>{false, "HTTP 404（服务可达但模型列表接口异常，部分服务可忽略）"}));
  auto requests = svc.requests();
  // The size is asserted first because the indexing below would run past the end if a probe had
  // sent nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/ok/models");
  EXPECT_FALSE(requests[0].headers.Has("Authorization"));  // an empty key sends none
  EXPECT_EQ(requests[1].headers.Get("Authorization"), "Bearer k");

  // Trimming the slashes leaves an empty base, which is treated the same as no address being
  // configured.
  EXPECT_EQ(internal::probeHTTP("///", "k"), (std::pair<bool, std::string>{false, "未配置 TAVIK_EMBED_BASE_URL"}));
  auto down = internal::probeHTTP(Sprintf("http://127.0.0.1:%d", testsupport::FreeLoopbackPort()), "");
  EXPECT_FALSE(down.first);
  EXPECT_TRUE(down.second.starts_with("无法连接: ")) << down.second;
}

TEST(ProbeHTTPTest, TheKeyNeverFollowsARedirectToAnotherHost) {
  FakeService other([](const RecordedRequest&) { return CannedReply{.body = "{}"}; });
  // "localhost" and 127.0.0.1 are the same machine but not the same host.
  const std::string elsewhere = Sprintf("http://localhost:%d/v1/models", other.port());
  // The handler uses elsewhere by reference, and elsewhere needs the port of the other service, so
  // both have to exist before this server starts.
  FakeService svc([&](const RecordedRequest& r) {
    http::Headers h;
    if (r.target == "/moved/models") {
      // A relative Location stays on the same host and port, so the key is expected to go along.
      h.Set("Location", "/v1/models");
    } else if (r.target == "/away/models") {
      h.Set("Location", elsewhere);
    } else {
      return CannedReply{.body = "{}"};
    }
    return CannedReply{.status = 302, .headers = h};
  });
  EXPECT_TRUE(internal::probeHTTP(svc.url() + "/moved", "secret").first);
  auto same = svc.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].target, "/v1/models");
  EXPECT_EQ(same[1].headers.Get("Authorization"), "Bearer secret");

  auto away = internal::probeHTTP(svc.url() + "/away", "secret");
  // The address reported is the base that was asked for, not the one the redirect ended at.
  EXPECT_EQ(away, (std::pair<bool, std::string>{true, svc.url() + "/away"}));
  // Two requests came from the /moved probe and one from /away, so index 2 is the first hop of
  // /away; its second hop went to the other service.
  ASSERT_EQ(svc.requests().size(), 3u);
  EXPECT_EQ(svc.requests()[2].headers.Get("Authorization"), "Bearer secret");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].headers.Has("Authorization"));
}

// The reply's status is the answer: a service that answers at once and
// then holds the rest of its body back is judged by that status, long
// before the probe's time limit.
TEST(ProbeHTTPTest, ABodyThatIsSlowToComeIsNeverWaitedFor) {
  const struct {
    const char* path;
    int status;
    std::pair<bool, std::string> want;
  } cases[] = {
      {"/up", 200, {true, ""}},
      {"/odd", 404, {false, "HTTP 404（服务可达但模型列表接口异常，部分服务可忽略）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing_support::MirrorServer svc([&](const std::string&) {
      return testing_support::Reply().Status(c.status).Body(R"({"data": [{"id": "m"}]})").HoldAfter(2);
    });
    const std::string base = svc.Url(c.path);
    auto want = c.want;
    // A success reports the base address, whose port is known once the server runs, so the table
    // leaves that text empty and it is filled in here.
    if (want.first) want.second = base;
    EXPECT_EQ(internal::probeHTTP(base, "k"), want);
    EXPECT_EQ(svc.Requests(std::string(c.path) + "/models"), 1);
    EXPECT_NE(svc.LastHead(std::string(c.path) + "/models").find("Authorization: Bearer k\r\n"), std::string::npos);
    // Released after the checks, so the rest of the body was still held back while the probe gave
    // its answer.
    svc.Release();
  }
}

TEST(ProbeHTTPTest, ASilentServiceRunsOutOfTime) {
  FakeService svc([](const RecordedRequest&) { return CannedReply{.hang = true}; });
  auto start = std::chrono::steady_clock::now();
  auto got = internal::probeHTTP(svc.url(), "", std::chrono::milliseconds(300));
  // The probe is given 300 ms, while the bound is based on 3 s: wide enough for a slow machine,
  // yet it still catches a probe that ignores its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(std::chrono::seconds(3)));
  EXPECT_FALSE(got.first);
  EXPECT_TRUE(got.second.starts_with("无法连接: ")) << got.second;

  FakeService loop([&](const RecordedRequest& r) {
    http::Headers h;
    // Each hop leads to a new path (/models, /modelsx, /modelsxx), so a check for repeated
    // addresses would not end this; the hop count has to.
    h.Set("Location", r.target + "x");
    return CannedReply{.status = 302, .headers = h};
  });
  auto looping = internal::probeHTTP(loop.url(), "");
  EXPECT_FALSE(looping.first);
  EXPECT_TRUE(looping.second.ends_with("stopped after 10 redirects")) << looping.second;
  // The first request and nine followed redirects make ten; the tenth 302 is not followed.
  EXPECT_EQ(loop.requests().size(), 10u);
}

}  // namespace
}  // namespace tavik::doctor
