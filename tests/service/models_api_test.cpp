// The model endpoints through the assembled service: catalogue lists with
// each row's installation, download bodies, and real installations from a
// loopback HTTPS mirror.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "asrmodels/catalog.h"
#include "clipmodels/install.h"
#include "embedmodels/install.h"
#include "platform/http/testing/mirror_server.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "server/admin/env_locks.h"
#include "server/models/model_manager.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

using namespace std::chrono_literals;
using http::testing::MirrorServer;
using http::testing::Reply;

// A body that is not JSON records a failure with its text but does not stop the test: the caller
// gets a default Value and its next expectation runs against that.
json::Value MustJSON(const WireReply& r) {
  Result<json::Value> v = json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}


// The installation of row `id` in a list reply.
json::Value Installation(const json::Value& list, std::string_view id) {
  // A reply without a "models" array and a list without the id both give a default Value, so
  // callers cannot tell the two apart from the result alone.
  const json::Value* models = list.Find("models");
  if (!models || !models->if_array()) return json::Value();
  for (const json::Value& row : *models->if_array()) {
    // The matching row must carry an "installation" key, because the pointer is dereferenced
    // without a check. With duplicate ids the first row would win.
    if (Str(row.Find("id")) == id) return *row.Find("installation");
  }
  return json::Value();
}

// Polls `done` every 10 ms until it holds or the limit passes. The condition is tried before the
// clock is read, so one that already holds returns true without a sleep, and the limit is looked
// at only after a failed try. The result has to be asserted by the caller, since a timeout only
// returns false.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(120s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Settings whose model directories are the test's own and whose ONNX
// Runtime library is the one the build fetched, so nothing reaches the
// user's data directory or the network.
void OwnDirs(Service& svc) {
  // The paths hang off the running service's own directory, so this is called after MustStart and
  // before the first request of a test. Tests later look for installed files under the same
  // subdirectories, such as "/clip" and "/embed".
  const std::string root = svc.dir();
  svc.server().Settings().Update([&](config::Config& c) {
    c.EmbedCacheDir = root + "/embed";
    c.ClipCacheDir = root + "/clip";
    c.MultimodalModelDir = root + "/mm";
    c.ASRModelDir = root + "/asr";
    c.EmbedOnnxLib = std::string(TAVIK_SERVICE_TEST_BIN_DIR) + "/libonnxruntime.so.1";
  });
}

TEST(ModelsAPITest, DownloadBodiesOfTheStrictRoutes) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  // The three refusals mark how far a body got: `only` for a wrong shape or an object that is too
  // long, `single` for anything after the object, and `unknown` for a body that was accepted but
  // names no model.
  const std::string only = "请求仅接受模型 id\n";
  const std::string single = "请求体必须为单个 JSON 对象\n";
  const std::string unknown = "未知模型 id\n";
  // `{"id":"` + filler + `"}` of exactly n bytes.
  auto objectOf = [](size_t n) { return "{\"id\":\"" + std::string(n - 9, 'a') + "\"}"; };
  // The fixed parts of objectOf take 7 + 2 = 9 bytes, so objectOf(4096) holds 4087 letters and n
  // must be at least 9. That object is still read whole and fails only on its id, while one byte
  // more is refused for its form. In "blanks past 4096" the object itself is complete after 10
  // bytes, so the refusal is the one for trailing content. Blanks within the limit are accepted.
  struct Case {
    std::string name, body, want;
  } const cases[] = {
      {"empty", "", only},
      {"no id", "{}", unknown},
      {"number id", R"({"id":1})", only},
      {"another key", R"({"id":"x","n":1})", only},
      {"array", "[]", only},
      {"two objects", R"({"id":"a"} {})", single},
      {"stray text", R"({"id":"a"} x)", single},
      {"5000 bytes", objectOf(5000), only},
      {"ends at byte 4097", objectOf(4097), only},
      {"ends at byte 4096", objectOf(4096), unknown},
      {"blanks past 4096", R"({"id":"a"})" + std::string(5000, ' '), single},
      {"trailing blanks", "{\"id\":\"a\"} \n\t ", unknown},
  };
  // Three routes, two methods and twelve bodies make 72 requests to one service. No body names a
  // catalogue model, so no request starts a job and the order of the cases does not matter.
  for (const char* route : {"/api/models/download", "/api/embed-models/download", "/api/clip-models/download"}) {
    for (const char* method : {"POST", "DELETE"}) {
      for (const Case& c : cases) {
        // The expectations below are shared by all the cases, so the trace is what tells a reader
        // which route, method and body failed.
        SCOPED_TRACE(std::string(route) + " " + method + " " + c.name);
        WireReply r = Do(*svc, {.method = method, .target = route, .body = c.body});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.want);
      }
    }
    // Bound to POST and DELETE: any other method is the panel's.
    EXPECT_EQ(Do(*svc, {.method = "PUT", .target = route, .body = "{}"}).status, 302);
  }
}

// Every model and vector-engine row answers its own method (HEAD on a GET
// row reaching the handler, which serves GET only, as the other list
// routes do); every other method falls through to the panel's redirect.
TEST(ModelsAPITest, ModelRoutesAreBoundToTheirMethods) {
  // Crosses the 20 rows with six methods, 120 requests in all, and sorts each reply into one of
  // three outcomes: the row's own status, 405 for HEAD on a GET row, or the redirect to the panel.
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  struct Row {
    const char* method;
    const char* path;
    int status;  // of the row's own method
  };
  // An id that no catalogue has lets POST and DELETE reach their handlers and be refused there, so
  // the 400 proves the binding without starting a download.
  const std::string refused = R"({"id":"nope"})";
  // A path with two methods has two rows, and both must expect the same status: the loop below
  // compares with the current row's status even when the method belongs to the other row.
  const std::vector<Row> rows = {
      {"GET", "/api/models", 200},
      {"GET", "/api/models/status", 200},
      {"POST", "/api/models/download", 400},
      {"DELETE", "/api/models/download", 400},
      {"GET", "/api/embed-models", 200},
      {"GET", "/api/embed-models/status", 200},
      {"POST", "/api/embed-models/download", 400},
      {"DELETE", "/api/embed-models/download", 400},
      {"GET", "/api/vector-engine", 200},
      {"POST", "/api/vector-engine/migrate", 200},
      {"GET", "/api/clip-models", 200},
      {"GET", "/api/clip-models/status", 200},
      {"POST", "/api/clip-models/download", 400},
      {"DELETE", "/api/clip-models/download", 400},
      {"GET", "/api/multimodal-models", 200},
      {"GET", "/api/multimodal-models/status", 200},
      {"POST", "/api/multimodal-models/download", 400},
      {"DELETE", "/api/multimodal-models/download", 400},
      {"POST", "/api/multimodal/download", 400},
      {"DELETE", "/api/multimodal/download", 400},
  };
  // Searches the whole table rather than the current row. On the POST row of /api/models/download,
  // for example, DELETE is bound too, through the next row, and must not be expected to redirect.
  auto bound = [&](std::string_view path, std::string_view method) {
    for (const Row& row : rows) {
      if (row.path == path && row.method == method) return true;
    }
    return false;
  };
  for (const Row& row : rows) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
      SCOPED_TRACE(std::string(method) + " " + row.path + " (row " + row.method + ")");
      WireRequest q{.method = method, .target = row.path};
      if (std::string_view(method) != "GET" && std::string_view(method) != "HEAD") q.body = refused;
      WireReply r = Do(*svc, q);
      if (bound(row.path, method)) {
        EXPECT_EQ(r.status, row.status) << r.body;
        // The exact text shows that the model handler refused the id, and not some earlier check
        // that also answers 400.
        if (row.status == 400) {
          EXPECT_EQ(r.body, "未知模型 id\n");
        }
        EXPECT_FALSE(r.Has("location"));
      } else if (std::string_view(method) == "HEAD" && bound(row.path, "GET")) {
        // The table has no HEAD rows, so HEAD always misses the first branch. It gets 405 where
        // the path has a GET row and the redirect elsewhere, as on /api/vector-engine/migrate.
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
      } else {
        EXPECT_EQ(r.status, 302) << r.body;
        EXPECT_EQ(r.Get("location"), "/ui/");
      }
    }
  }
}

TEST(ModelsAPITest, MultimodalBodiesAreLenientAndDefaultToGemma) {
  // The installer holds every job until it is cancelled.
  auto svc = MustStart({.configure_server = [](server::Server& s) {
    server::ModelInstallers with;
    // The progress callback is never called, so the job stays at "preparing" for as long as it is
    // held. That is why every accepted start in the table can expect the same state: the later
    // ones find the job the first one began.
    with.multimodal = [](const std::string&, const std::string&, const asrmodels::ProgressFn&, const Context& ctx) {
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      // The installer ends with the context's own error, and the wait at the end of the test
      // expects this to be shown as "cancelled" and not as "failed".
      return Result<void>(Fail(*ctx.Err()));
    };
    s.Admin().SetModelInstallersForTesting(with);
  }});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  // Most of these bodies are refused by the strict routes. Here a body that is malformed,
  // oversized or without a usable id falls back to the default model, and only a well-formed
  // object naming another id is refused.
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // state, or the refusal's text
  } const cases[] = {
      {"no body", "", 202, "preparing"},
      {"empty object", "{}", 202, "preparing"},
      {"number id", R"({"id":1})", 202, "preparing"},
      {"another key", R"({"id":"embeddinggemma-2","n":1})", 202, "preparing"},
      {"array", "[]", 202, "preparing"},
      {"two objects", R"({"id":"embeddinggemma-2"} {})", 202, "preparing"},
      {"stray text", R"({"id":"embeddinggemma-2"} x)", 202, "preparing"},
      {"5000 bytes", "{\"id\":\"" + std::string(4990, 'a') + "\"}", 202, "preparing"},
      {"unknown id", R"({"id":"x"})", 400, "未知模型 id\n"},
  };
  // Both paths lead to the same job: nothing is cancelled between the two passes, so the second
  // route's starts must find the job that the first route's started.
  for (const char* route : {"/api/multimodal-models/download", "/api/multimodal/download"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.name);
      WireReply r = Do(*svc, {.method = "POST", .target = route, .body = c.body});
      ASSERT_EQ(r.status, c.status) << r.body;
      if (c.status != 202) {
        EXPECT_EQ(r.body, c.want);
        // A refusal is plain text, so it must not reach the JSON parse below.
        continue;
      }
      EXPECT_EQ(Str(MustJSON(r).Find("state")), c.want);
    }
  }
  // The started job's reply is JSON like any other, so it is compressed for
  // a client that accepts gzip; a refusal stays plain text.
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip, deflate"}};
  WireReply zipped = Do(*svc, {.method = "POST", .target = "/api/multimodal/download", .headers = gzip, .body = "{}"});
  ASSERT_EQ(zipped.status, 202) << zipped.body;
  EXPECT_EQ(zipped.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(zipped.Get("content-encoding"), "gzip");
  EXPECT_FALSE(zipped.Has("content-length"));
  std::optional<std::string> unzipped = Gunzip(zipped.body);
  ASSERT_TRUE(unzipped.has_value());
  Result<json::Value> progress = json::Parse(*unzipped);
  ASSERT_TRUE(progress.has_value()) << *unzipped;
  EXPECT_EQ(Str(progress->Find("state")), "preparing");
  // Same route and same Accept-Encoding as above, so the kind of reply is the only thing that
  // decides about compression.
  WireReply plain = Do(*svc, {.method = "POST", .target = "/api/multimodal/download", .headers = gzip,
                              .body = R"({"id":"x"})"});
  EXPECT_EQ(plain.status, 400);
  EXPECT_FALSE(plain.Has("content-encoding"));
  EXPECT_EQ(plain.body, "未知模型 id\n");

  // A body declared empty means the default too; DELETE cancels it.
  WireReply r = Do(*svc, {.method = "DELETE", .target = "/api/multimodal/download"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(MustJSON(r).Find("state")), "cancelling");
  // The DELETE reply shows the state at the moment of the cancel. The installer looks at its
  // context every 5 ms and the job ends only after it returns, so "cancelled" has to be waited
  // for.
  ASSERT_TRUE(Eventually([&] {
    return Str(Installation(MustJSON(Do(*svc, {.target = "/api/multimodal-models"})), "embeddinggemma-2")
                   .Find("state")) == "cancelled";
  }));
}

TEST(ModelsAPITest, CancelOfUnknownAndNeverStartedIds) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  WireReply r = Do(*svc, {.method = "DELETE", .target = "/api/clip-models/download", .body = R"({"id":"nope"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "未知模型 id\n");
  // A known id that was never started is no error: the cancel answers 200 with the row's plain
  // installation state and zero counts. The body is compared as text, so key order and the final
  // newline count too.
  r = Do(*svc, {.method = "DELETE", .target = "/api/clip-models/download", .body = R"({"id":"chinese-clip-vit-b-16"})"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"state\":\"not_installed\",\"downloaded\":0,\"total\":0}\n");
}

TEST(ModelsAPITest, ListsShowEveryRowWithItsInstallationAndTheActiveSettings) {
  // TAVIK_ASR_MODEL is empty on purpose: a variable that is present locks its setting whatever its
  // value. TAVIK_CLIP_LEVEL is set beside TAVIK_VISUAL_LEVEL to see which of them the CLIP list
  // names.
  auto svc = MustStart({.env = Environment{{"TAVIK_ASR_MODEL", ""}, {"TAVIK_CLIP_LEVEL", "frame"},
                                           {"TAVIK_VISUAL_LEVEL", "grid"}, {"TAVIK_EMBED_CACHE_DIR", "/x"}}});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  // Empty backends are not shown alike: the embed and CLIP lists below report "off", the
  // multimodal list an empty string.
  svc->server().Settings().Update([](config::Config& c) {
    c.EmbedBackend.clear();
    c.ClipBackend.clear();
    c.MultimodalBackend.clear();
    c.ClipTextQuery = true;
  });

  const json::Value speech = MustJSON(Do(*svc, {.target = "/api/models"}));
  EXPECT_EQ(MustJSON(Do(*svc, {.target = "/api/models/status"})), speech);
  ASSERT_TRUE(speech.Find("models") && speech.Find("models")->if_array());
  const json::Array& rows = *speech.Find("models")->if_array();
  // The size of the built-in speech catalogue, which has to be changed here whenever a row is
  // added or removed.
  EXPECT_EQ(rows.size(), 92u);
  int unsupported = 0;
  for (const json::Value& row : rows) {
    const json::Value* inst = row.Find("installation");
    ASSERT_TRUE(inst) << Str(row.Find("id"));
    // The view is the row's own keys, then its installation.
    EXPECT_EQ(row.if_object()->begin()->key, "id");
    EXPECT_EQ((row.if_object()->end() - 1)->key, "installation");
    // A row with a reason must repeat it in three places: the row itself, the installation's
    // error, and the text of the 400 that a start gets.
    if (const json::Value* why = row.Find("unavailable_reason")) {
      ++unsupported;
      EXPECT_EQ(Str(inst->Find("state")), "unsupported");
      EXPECT_EQ(Str(inst->Find("error")), Str(why));
      WireReply r = Do(*svc, {.method = "POST", .target = "/api/models/download",
                              .body = "{\"id\":\"" + Str(row.Find("id")) + "\"}"});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, Str(why) + "\n");
    } else {
      EXPECT_EQ(Str(inst->Find("state")), "not_installed") << Str(row.Find("id"));
    }
  }
  // The built-in catalogue has no such row today; the branch above checks
  // any that a later catalogue brings.
  (void)unsupported;
  // A value of -1 stands in for a number of the wrong type, so that case fails the comparison
  // instead of dereferencing an empty pointer.
  EXPECT_EQ(speech.Find("concurrency")->if_int() ? *speech.Find("concurrency")->if_int() : -1, 1);
  EXPECT_EQ(speech.Find("queue_limit")->if_int() ? *speech.Find("queue_limit")->if_int() : -1, 4);
  EXPECT_EQ(Str(speech.Find("default_id")), "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09");
  // A lock maps the setting's key to the name of the variable that fixes it, not to the variable's
  // value.
  EXPECT_EQ(*speech.Find("env_locks"), (json::Value(json::Object{{"model", "TAVIK_ASR_MODEL"}})));

  const json::Value embed = MustJSON(Do(*svc, {.target = "/api/embed-models"}));
  // Only the speech list carries the queue's figures; here the keys must be absent, not zero.
  EXPECT_EQ(embed.Find("concurrency"), nullptr);
  EXPECT_EQ(embed.Find("queue_limit"), nullptr);
  EXPECT_EQ(Str(embed.Find("active")->Find("backend")), "off");
  // The list shows the directory that OwnDirs wrote into the settings after the start, not the
  // "/x" from the environment, while the lock below is still reported for the variable.
  EXPECT_EQ(Str(embed.Find("active")->Find("cache_dir")), svc->dir() + "/embed");
  EXPECT_EQ(*embed.Find("env_locks"), (json::Value(json::Object{{"cache_dir", "TAVIK_EMBED_CACHE_DIR"}})));
  EXPECT_EQ(Str(embed.Find("default_id")), "fast-bge-small-zh-v1.5");

  const json::Value clip = MustJSON(Do(*svc, {.target = "/api/clip-models"}));
  EXPECT_EQ(Str(clip.Find("active")->Find("backend")), "off");
  EXPECT_EQ(*clip.Find("active")->Find("text_query"), json::Value(true));
  EXPECT_EQ(*clip.Find("active")->Find("ready"), json::Value(true));
  // With both level variables set, the lock names TAVIK_VISUAL_LEVEL alone.
  EXPECT_EQ(*clip.Find("env_locks"), (json::Value(json::Object{{"level", "TAVIK_VISUAL_LEVEL"}})));
  EXPECT_EQ(Str(Installation(clip, "chinese-clip-vit-b-16").Find("state")), "not_installed");

  const json::Value mm = MustJSON(Do(*svc, {.target = "/api/multimodal-models/status"}));
  EXPECT_EQ(Str(mm.Find("active")->Find("backend")), "");
  EXPECT_EQ(Str(mm.Find("active")->Find("model_dir")), svc->dir() + "/mm");
  // None of the variables set above concerns this kind, and the reply then holds an empty object,
  // not a missing key.
  EXPECT_EQ(*mm.Find("env_locks"), json::Value(json::Object{}));
  EXPECT_EQ(Str(mm.Find("default_id")), "embeddinggemma-2");
}

TEST(ModelsAPITest, ARowThatCannotBeInstalledIsUnsupported) {
  std::vector<asrmodels::Model> rows = asrmodels::List();
  // Two rows are enough: the first stays as it is for contrast, the second becomes the one that
  // cannot be installed. The vector is declared before the service and so outlives it, which
  // matters because the lambda captures it by reference.
  rows.resize(2);
  rows[1].id = "only-elsewhere";
  rows[1].unavailable_reason = "该模型仅支持 macOS";
  auto svc =
      MustStart({.configure_server = [&](server::Server& s) { s.Admin().SetSpeechCatalogForTesting(rows); }});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  const json::Value list = MustJSON(Do(*svc, {.target = "/api/models"}));
  // Comparing the whole object also fails on an extra or missing key, which checks on single
  // fields would let through.
  EXPECT_EQ(Installation(list, "only-elsewhere"),
            (json::Value(json::Object{{"state", "unsupported"}, {"downloaded", int64_t{0}}, {"total", int64_t{0}},
                                      {"error", "该模型仅支持 macOS"}})));
  EXPECT_EQ(Str(Installation(list, rows[0].id).Find("state")), "not_installed");
  // Cancelling is refused with the same reason as starting, unlike a cancel on an installable row
  // that was never started, which answers 200.
  for (const char* method : {"POST", "DELETE"}) {
    WireReply r = Do(*svc, {.method = method, .target = "/api/models/download", .body = R"({"id":"only-elsewhere"})"});
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, "该模型仅支持 macOS\n");
  }
}

TEST(ModelsAPITest, LockTablesHoldOnlyPresentVariables) {
  // Each table is given an explicit environment, so variables set on the machine that runs the
  // test cannot change the result.
  EXPECT_TRUE(server::ASREnvLocks(Environment{}).empty());
  EXPECT_TRUE(server::EmbedEnvLocks(Environment{}).empty());
  EXPECT_TRUE(server::ClipEnvLocks(Environment{}).empty());
  EXPECT_TRUE(server::DescribeEnvLocks(Environment{}).empty());
  EXPECT_TRUE(server::MultimodalEnvLocks(Environment{}).empty());
  // Mixes empty and non-empty values, and both must count as present: TAVIK_MULTIMODAL_DIM is
  // empty and still locks "dim".
  const Environment env{{"TAVIK_ASR_MODEL", ""},          {"TAVIK_ASR_BIN", "/b"},
                        {"TAVIK_EMBED_ONNX_LIB", "/l"},    {"TAVIK_CLIP_LEVEL", "frame"},
                        {"TAVIK_CLIP_TEXT_QUERY", "0"},    {"TAVIK_VISUAL_LEVEL", ""},
                        {"TAVIK_AUTO_DESCRIBE", "1"},      {"TAVIK_SCDET_THRESH", "0.2"},
                        {"TAVIK_MULTIMODAL_AUDIO", "1"},   {"TAVIK_MULTIMODAL_DIM", ""}};
  using T = server::EnvLockTable;
  EXPECT_EQ(server::ASREnvLocks(env), (T{{"bin", "TAVIK_ASR_BIN"}, {"model", "TAVIK_ASR_MODEL"}}));
  EXPECT_EQ(server::EmbedEnvLocks(env), (T{{"onnx_lib", "TAVIK_EMBED_ONNX_LIB"}}));
  // "level" can come from two variables; when both are there the table holds TAVIK_VISUAL_LEVEL,
  // even though its value here is empty.
  EXPECT_EQ(server::ClipEnvLocks(env), (T{{"level", "TAVIK_VISUAL_LEVEL"}, {"text_query", "TAVIK_CLIP_TEXT_QUERY"}}));
  EXPECT_EQ(server::DescribeEnvLocks(env), (T{{"auto", "TAVIK_AUTO_DESCRIBE"}, {"scene_threshold", "TAVIK_SCDET_THRESH"}}));
  EXPECT_EQ(server::MultimodalEnvLocks(env), (T{{"audio", "TAVIK_MULTIMODAL_AUDIO"}, {"dim", "TAVIK_MULTIMODAL_DIM"}}));
  // The process's own environment is read afresh at every call.
  ASSERT_TRUE(SetProcessVariable("TAVIK_DESCRIBE_IDLE_WINDOW", "").has_value());
  EXPECT_EQ(server::DescribeEnvLocks().count("idle_window"), 1u);
  // Removing the variable proves the second fresh read and also keeps it from leaking into later
  // tests of the same process.
  ASSERT_TRUE(UnsetProcessVariable("TAVIK_DESCRIBE_IDLE_WINDOW").has_value());
  EXPECT_EQ(server::DescribeEnvLocks().count("idle_window"), 0u);
}

// The CLIP row's two files on a mirror's hub, the second one throttled
// when `hold` is set.
constexpr std::string_view kClipRepo = "/hub/Xenova/chinese-clip-vit-base-patch16/resolve/main/";

TEST(ModelsAPITest, ClipInstallsFromAMirrorAndTheListAgrees) {
  // The model file stops after 4096 of its 300000 bytes until Release is called, which gives the
  // test a steady moment to look at a download in progress. Paths other than the two files get
  // 404.
  MirrorServer mirror(testsupport::LoopbackCert(), [](const std::string& p) {
    if (p == std::string(kClipRepo) + "onnx/model_quantized.onnx") {
      return Reply().Body(std::string(300000, 'o')).HoldAfter(4096);
    }
    if (p == std::string(kClipRepo) + "tokenizer.json") return Reply().Body("{}");
    return Reply().Status(404);
  });
  // The mirror is declared before the service, so it is destroyed after it and the reference held
  // by the installer stays valid for any job still running.
  auto svc = MustStart({.configure_server = [&](server::Server& s) {
    server::ModelInstallers with;
    with.clip = [&](const std::string& root, const std::string& id, const asrmodels::ProgressFn& report,
                    const Context& ctx) {
      // Runs the real installation code with three things replaced: the catalogue points at the
      // mirror, the environment is empty so the machine's variables play no part, and the
      // downloader is the one made for the loopback server.
      return clipmodels::internal::InstallWith(
          root, clipmodels::Model{.id = id},
          [&](const modelinstall::Progress& p) {
            // The installer and the model endpoints have separate progress types, so each report
            // is copied over field by field.
            report({.state = p.state, .downloaded = p.downloaded, .total = p.total, .error = p.error, .note = p.note});
          },
          {.catalog = clipmodels::internal::CatalogFrom(mirror.Url("/hub/"), mirror.Url("/mirror/")),
           .environment = [] { return Environment{}; },
           .downloader = &testsupport::LoopbackDownloader()},
          ctx);
    };
    s.Admin().SetModelInstallersForTesting(with);
  }});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  const std::string body = R"({"id":"chinese-clip-vit-b-16"})";
  WireReply r = Do(*svc, {.method = "POST", .target = "/api/clip-models/download", .body = body});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(Str(MustJSON(r).Find("state")), "preparing");

  // Held part way, the download shows its bytes.
  mirror.WaitHeld();
  auto inst = [&] {
    return Installation(MustJSON(Do(*svc, {.target = "/api/clip-models/status"})), "chinese-clip-vit-b-16");
  };
  // The mirror holding its reply does not mean the client has reported any bytes yet, so this
  // polls. Each try takes one snapshot: the state and the count must come from the same reply, and
  // `got` points into it.
  ASSERT_TRUE(Eventually([&] {
    const json::Value i = inst();
    const json::Value* got = i.Find("downloaded");
    return Str(i.Find("state")) == "downloading" && got && got->if_int() && *got->if_int() > 0;
  }));
  // The total is the length of the held file alone; the two bytes of tokenizer.json are not part
  // of it.
  EXPECT_EQ(*inst().Find("total"), json::Value(int64_t{300000}));
  mirror.Release();
  // Also stops on "failed", so a broken installation shows up at once in the check below instead
  // of using up the whole time limit.
  ASSERT_TRUE(Eventually([&] {
    const std::string state = Str(inst().Find("state"));
    return state == "ready" || state == "failed";
  }));
  const json::Value list = MustJSON(Do(*svc, {.target = "/api/clip-models"}));
  EXPECT_EQ(Str(Installation(list, "chinese-clip-vit-b-16").Find("state")), "ready") << r.body;
  // The mirror answers 404 for config.json, so this file cannot have been downloaded from it and
  // must come from the installation itself.
  EXPECT_TRUE(std::filesystem::exists(svc->dir() + "/clip/chinese-clip-vit-b-16/config.json"));
  // A model that is usable now starts nothing.
  r = Do(*svc, {.method = "POST", .target = "/api/clip-models/download", .body = body});
  // 200 instead of 202 marks that no job was accepted, and the counts are zero although 300000
  // bytes were fetched earlier.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"state\":\"ready\",\"downloaded\":0,\"total\":0}\n");
}

TEST(ModelsAPITest, CancelOfAThrottledDownloadStartsTheNextAndATruncatedArchiveFails) {
  // Builds a valid archive of six one-byte files below a directory named after the model's id.
  auto good = testsupport::MakeTarGz(
      "for f in ['model_optimized.onnx', 'tokenizer.json', 'config.json', 'tokenizer_config.json',\n"
      "          'special_tokens_map.json', 'vocab.txt']:\n"
      "    add(t, 'fast-bge-base-en-v1.5/' + f, b'x')\n");
  ASSERT_TRUE(good.has_value()) << good.error().message();
  // Half of the valid archive, served below as a complete reply: the transfer itself succeeds, so
  // the failure has to come from the contents.
  const std::string truncated = good->substr(0, good->size() / 2);
  // One archive per outcome: held after 4096 of 65536 bytes for the cancel, whole for the job
  // queued behind it, and cut short for the failure. The first is no real archive, which does not
  // matter because it is cancelled before it arrives.
  MirrorServer mirror(testsupport::LoopbackCert(), [&](const std::string& p) {
    if (p == "/fast-bge-small-zh-v1.5.tar.gz") return Reply().Body(std::string(1 << 16, 'z')).HoldAfter(4096);
    if (p == "/fast-bge-base-en-v1.5.tar.gz") return Reply().Body(*good);
    if (p == "/fast-bge-small-en-v1.5.tar.gz") return Reply().Body(truncated);
    return Reply().Status(404);
  });
  auto svc = MustStart({.configure_server = [&](server::Server& s) {
    server::ModelInstallers with;
    with.embed = [&](const std::string& root, const std::string& id, const asrmodels::ProgressFn& report,
                     const Context& ctx) {
      return embedmodels::internal::InstallWith(
          root, embedmodels::Model{.id = id},
          [&](const modelinstall::Progress& p) {
            report({.state = p.state, .downloaded = p.downloaded, .total = p.total, .error = p.error, .note = p.note});
          },
          {.archive_base = mirror.Url("/"), .downloader = &testsupport::LoopbackDownloader()}, ctx);
    };
    s.Admin().SetModelInstallersForTesting(with);
  }});
  ASSERT_TRUE(svc);
  OwnDirs(*svc);
  auto post = [&](std::string_view id) {
    return Do(*svc, {.method = "POST", .target = "/api/embed-models/download",
                     .body = "{\"id\":\"" + std::string(id) + "\"}"});
  };
  auto state = [&](std::string_view id) {
    return Installation(MustJSON(Do(*svc, {.target = "/api/embed-models"})), id);
  };
  // The first job cannot finish before Release, so it is sure to occupy the queue when the second
  // start comes in, and "queued" is the only right answer there.
  ASSERT_EQ(post("fast-bge-small-zh-v1.5").status, 202);
  WireReply queued = post("fast-bge-base-en-v1.5");
  ASSERT_EQ(queued.status, 202);
  EXPECT_EQ(Str(MustJSON(queued).Find("state")), "queued");
  mirror.WaitHeld();
  ASSERT_TRUE(Eventually([&] {
    const json::Value inst = state("fast-bge-small-zh-v1.5");
    return Str(inst.Find("state")) == "downloading" && inst.Find("downloaded")->if_int() &&
           *inst.Find("downloaded")->if_int() > 0;
  }));

  WireReply r = Do(*svc, {.method = "DELETE", .target = "/api/embed-models/download",
                          .body = R"({"id":"fast-bge-small-zh-v1.5"})"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Str(MustJSON(r).Find("state")), "cancelling");
  // The mirror is still holding its reply here, so the cancel must end a download that is waiting
  // for data. Releasing earlier could let the first job end by itself, and the next job's start
  // would then prove nothing about the cancel.
  ASSERT_TRUE(Eventually([&] { return Str(state("fast-bge-small-zh-v1.5").Find("state")) == "cancelled"; }));
  ASSERT_TRUE(Eventually([&] { return Str(state("fast-bge-base-en-v1.5").Find("state")) == "ready"; }));
  mirror.Release();

  // The queue is idle again by now, so this start also shows that it takes work after a cancelled
  // job and a finished one.
  ASSERT_EQ(post("fast-bge-small-en-v1.5").status, 202);
  ASSERT_TRUE(Eventually([&] { return Str(state("fast-bge-small-en-v1.5").Find("state")) == "failed"; }));
  const std::string error = Str(state("fast-bge-small-en-v1.5").Find("error"));
  EXPECT_FALSE(error.empty());
  // A failed installation must leave no model directory behind under the cache that OwnDirs set.
  EXPECT_FALSE(std::filesystem::exists(svc->dir() + "/embed/fast-bge-small-en-v1.5"));
}

}  // namespace
}  // namespace tavik::testservice
