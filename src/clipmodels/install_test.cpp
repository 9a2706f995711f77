/*
 * Runs installations against local servers and compares three things: the returned error, the
 * recorded progress, and what is left on disk. CatalogAt points the built-in catalogue at a test
 * server, Options packs it with a loopback downloader and a chosen environment, and InstallWith
 * takes both, so neither the real hosts nor the process's TAVIK_CLIP_SOURCES are used. A
 * ProgressLog supplies the callback and, through its `on` hook, lets tests act in the middle of a
 * download. The later tests depend on timing: they cancel, race or kill an installation once its
 * first bytes have arrived.
 */
#include "clipmodels/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/http/testing/mirror_server.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::clipmodels {
namespace {

using http::testing::MirrorServer;
using http::testing::Reply;
using testsupport::Entries;
using testsupport::ProgressLog;
using testsupport::TempDir;

constexpr std::string_view kId = "chinese-clip-vit-b-16";
constexpr std::string_view kStaging = ".clip-install-";
// Starts with a slash, so the prefixes given to Requests end without one: "/hub" plus this path
// matches what CatalogAt's "/hub/" base yields.
constexpr std::string_view kRepoPath = "/Xenova/chinese-clip-vit-base-patch16/resolve/main/";

// The built-in catalogue with its hub at `prefix`/hub/ and its mirror at
// `prefix`/mirror/ of `server`.
std::vector<Model> CatalogAt(const MirrorServer& server, const std::string& prefix = "") {
  return internal::CatalogFrom(server.Url(prefix + "/hub/"), server.Url(prefix + "/mirror/"));
}

internal::InstallOptions Options(std::vector<Model> catalog, modelinstall::Limits limits = {},
                                 Environment env = {}) {
  // The lambda holds its own copy of `env`, so the options stay valid after this function returns.
  // archive_base keeps the build's value; a test that depends on it sets it itself.
  return {.catalog = std::move(catalog),
          .environment = [env] { return env; },
          .downloader = &testsupport::LoopbackDownloader(),
          .limits = limits};
}

// Dereferences the lookup unchecked, so kId must stay an id of the built-in catalogue.
Model Row() { return *Lookup(kId); }

// Whether the server saw a request for `file` of the repository under `prefix`.
int Requests(MirrorServer& server, const std::string& prefix, std::string_view file) {
  // Gives the number of requests, which lets tests demand exactly one or none.
  return server.Requests(prefix + std::string(kRepoPath) + std::string(file));
}

TEST(ValidateFilesTest, NamesAreCheckedBeforeTheyAreLookedUp) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d.Join("a.onnx"), "x").has_value());
  ASSERT_TRUE(WriteFile(d.Join("empty.json"), "").has_value());
  // A relative link beside its target: it passes because the lookup follows links.
  ASSERT_EQ(::symlink("a.onnx", d.Join("link.onnx").c_str()), 0);
  ASSERT_TRUE(MakeDirs(d.Join("sub")).has_value());
  ASSERT_TRUE(WriteFile(d.Join("sub/inner"), "x").has_value());
  // "sub/inner" and the path that leaves the directory and comes back both name real, non-empty
  // files. They can fail only because of their names, which shows that the name is checked first.
  struct Case {
    std::vector<std::string> names;
    std::string want;  // "" for valid
  } const cases[] = {
      {{"a.onnx", "link.onnx"}, ""},
      {{}, ""},
      {{"a.onnx", "missing.json"}, "缺少 missing.json"},
      {{"empty.json"}, "empty.json 不是非空常规文件"},
      {{"sub"}, "sub 不是非空常规文件"},
      {{"sub/inner"}, "不安全的模型文件名 \"sub/inner\""},
      {{"../" + path::Base(d.path()) + "/a.onnx"},
       "不安全的模型文件名 \"../" + path::Base(d.path()) + "/a.onnx\""},
      {{".."}, "不安全的模型文件名 \"..\""},
      {{"."}, "不安全的模型文件名 \".\""},
      {{""}, "不安全的模型文件名 \"\""},
      {{"/etc/passwd"}, "不安全的模型文件名 \"/etc/passwd\""},
  };
  for (const Case& c : cases) {
    // The name that should fail is the last in its list. back() on an empty vector is undefined,
    // hence the separate label.
    SCOPED_TRACE(c.names.empty() ? "none" : c.names.back());
    auto r = ValidateFiles(d.path(), c.names);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(InstallTest, FetchesEachFileWritesTheManifestAndPublishes) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string& p) {
    if (p.ends_with("model_quantized.onnx")) return Reply().Body(std::string(100000, 'w'));
    // This body is 12 bytes long, the count expected for the tokenizer further down.
    return Reply().Body(R"({"model":{}})");
  });
  const std::string root = d.Join("models/clip");
  ProgressLog log(root, std::string(kStaging));
  // The caller's record names other files, sources and manifest; the row's are installed.
  Model handed = Row();
  // Were this list used, the server would see /evil; the test requires that it does not.
  handed.files = {{"../escaped.onnx", {server.Url("/evil")}}};
  handed.manifest = "{}";
  handed.package_files = {"x"};
  auto r = internal::InstallWith(root, handed, log.fn(), Options(CatalogAt(server)), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  log.ExpectOneFinalAfterCleanUp();
  // Two files are fetched, yet "downloading" is expected once: repeated reports of one state count
  // as one here.
  EXPECT_EQ(log.States(), (std::vector<std::string>{"downloading", "validating", "ready"}));
  EXPECT_EQ(server.Requests("/evil"), 0);

  const std::string dir = path::Join(root, kId);
  // The model directory is the only entry, so the staging directory beside it is gone.
  EXPECT_EQ(Entries(root), std::vector<std::string>{std::string(kId)});
  EXPECT_EQ(Entries(dir),
            (std::vector<std::string>{"config.json", "model_quantized.onnx", "tokenizer.json"}));
  // The row's manifest, not the "{}" of the caller's record.
  EXPECT_EQ(*ReadFile(path::Join(dir, "config.json")), Row().manifest);
  EXPECT_EQ(ReadFile(path::Join(dir, "model_quantized.onnx"))->size(), 100000u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path::Join(dir, "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Requests(server, "/hub", "onnx/model_quantized.onnx"), 1);
  EXPECT_EQ(Requests(server, "/hub", "tokenizer.json"), 1);
  // config.json is written locally from the manifest, so it is not asked of the server.
  EXPECT_EQ(Requests(server, "/hub", "config.json"), 0);
  EXPECT_EQ(Requests(server, "/mirror", "tokenizer.json"), 0);

  // Every file starts from a record set back to zero; the counts are the
  // current file's.
  std::vector<Progress> all = log.All();
  int restarts = 0;
  // Counts drops from a positive count to zero. The first file has nothing before it to drop from,
  // so two files give one restart.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].state == "downloading" && all[i].downloaded == 0 && all[i - 1].downloaded > 0) ++restarts;
  }
  EXPECT_EQ(restarts, 1);
  // Searched from the end, because the tokenizer is the second file of the row: the last
  // downloading report with bytes is its final one.
  auto tokenizer_end = std::find_if(all.rbegin(), all.rend(), [](const Progress& p) {
    return p.state == "downloading" && p.downloaded > 0;
  });
  ASSERT_NE(tokenizer_end, all.rend());
  EXPECT_EQ(tokenizer_end->downloaded, 12);
  EXPECT_EQ(tokenizer_end->total, 12);

  // A second installation finds the directory complete. It reports only "ready" and sends no
  // request, so the tokenizer count stays at one.
  ProgressLog again(root, std::string(kStaging));
  ASSERT_TRUE(internal::InstallWith(root, Row(), again.fn(), Options(CatalogAt(server)), {}).has_value());
  ASSERT_EQ(again.All().size(), 1u);
  EXPECT_EQ(again.Last().state, "ready");
  EXPECT_EQ(Requests(server, "/hub", "tokenizer.json"), 1);
}

TEST(InstallTest, AFileTheHubLacksComesFromTheMirror) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string& p) {
    // Only the model file is absent from the hub. The tokenizer must still come from there,
    // because each file starts again at its first source.
    if (p.starts_with("/hub/") && p.ends_with(".onnx")) return Reply().Status(404);
    return Reply().Body("x");
  });
  ProgressLog log(d.path(), std::string(kStaging));
  auto r = internal::InstallWith(d.path(), Row(), log.fn(), Options(CatalogAt(server)), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  log.ExpectOneFinalAfterCleanUp();
  EXPECT_EQ(Requests(server, "/hub", "onnx/model_quantized.onnx"), 1);
  EXPECT_EQ(Requests(server, "/mirror", "onnx/model_quantized.onnx"), 1);
  EXPECT_EQ(Requests(server, "/mirror", "tokenizer.json"), 0);
  // Two fresh starts for the model file (hub, mirror), one for the tokenizer.
  int fresh = 0;
  for (const Progress& p : log.All()) {
    fresh += p.state == "downloading" && p.downloaded == 0 && p.total == 0 && p.error.empty();
  }
  EXPECT_EQ(fresh, 3);
}

// The first segment of the request path selects how the server misbehaves, and each case puts its
// name there through the catalogue prefix. Each fault strikes the model file except in
// "tokenizer-gone", where the second file fails after the first has arrived, so a partly filled
// staging directory has to be removed too.
TEST(InstallTest, BadSourcesEndInErrorAndLeaveNothing) {
  TempDir d;
  // Built without a certificate and so reached over plain http; it is the target of the redirect
  // that must be refused.
  MirrorServer plain([&](const std::string&) { return Reply().Body("x"); });
  // The handler needs the server's own address for its redirects but is passed to that server's
  // constructor. The pointer is set right after construction, before the first request.
  MirrorServer* self = nullptr;
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string& p) {
    // For "/hops9/hub/…" the second slash is at index 6, so five characters from index 1 give
    // "hops9".
    const std::string c = p.substr(1, p.find('/', 1) - 1);
    const bool model_file = p.ends_with(".onnx");
    if (c.starts_with("hops") && model_file) {  // /hopsN/…: N redirects, then a good file
      // Each redirect lowers the number by one, and /hops1 leads to the good file. hops9 therefore
      // takes nine redirects and ten requests, which is just allowed; hops10 would need an
      // eleventh request, to /good/x.onnx, and fails naming that address.
      int left = std::stoi(c.substr(4));
      std::string next = left <= 1 ? "/good/x.onnx" : "/hops" + std::to_string(left - 1) + "/x.onnx";
      return Reply().Status(302).Header("Location", self->Url(next));
    }
    if (c == "to-http" && model_file) return Reply().Status(307).Header("Location", plain.Url("/x"));
    // The two sides answer differently, so the expected 503 proves that the mirror's error, the
    // last one, is reported.
    if (c == "tokenizer-gone" && p.ends_with("tokenizer.json")) {
      return Reply().Status(p.find("/hub/") != std::string::npos ? 404 : 503);
    }
    // Three bytes are sent where 1000 are announced, so the transfer ends early.
    if (c == "truncated" && model_file) return Reply().Body("abc").Length(1000);
    // One byte more than the limit of 1000 that this case sets.
    if (c == "over" && model_file) return Reply().Body(std::string(1001, 'z'));
    // An empty body is a successful download, so the mirror is not tried; the file is refused
    // later, when the staged directory is validated.
    if (c == "empty" && model_file) return Reply().Body("");
    return Reply().Body("x");
  });
  self = &server;
  auto url = [&](const std::string& c, std::string_view side, std::string_view file) {
    return server.Url("/" + c + "/" + std::string(side) + std::string(kRepoPath) + std::string(file));
  };
  struct Case {
    std::string name, want;  // want: "" for success, else the start of the message
    modelinstall::Limits limits = {};
  } const cases[] = {
      {"hops9", ""},
      {"hops10", "文件 model_quantized.onnx 全部下载源失败: Get \"" + server.Url("/good/x.onnx") +
                     "\": 下载重定向次数过多"},
      {"to-http",
       "文件 model_quantized.onnx 全部下载源失败: Get \"" + plain.Url("/x") + "\": 下载重定向必须使用 HTTPS"},
      {"tokenizer-gone", "文件 tokenizer.json 全部下载源失败: 模型压缩包下载: HTTP 503"},
      {"truncated", "文件 model_quantized.onnx 全部下载源失败: Get \"" +
                        url("truncated", "mirror", "onnx/model_quantized.onnx") + "\": transfer closed with"},
      {"over",
       "文件 model_quantized.onnx 全部下载源失败: 模型压缩包超过 1000 字节上限",
       {.max_download = 1000}},
      {"empty", "压缩包内容不完整（chinese-clip-vit-b-16）: model_quantized.onnx 不是非空常规文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own root, so the model installed by hops9 cannot satisfy a later one.
    const std::string root = d.Join("root-" + c.name);
    ProgressLog log(root, std::string(kStaging));
    auto r =
        internal::InstallWith(root, Row(), log.fn(), Options(CatalogAt(server, "/" + c.name), c.limits), {});
    log.ExpectOneFinalAfterCleanUp();
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(Entries(root), std::vector<std::string>{std::string(kId)});
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Compared by its start only, since the end of the transfer error is not fixed by this test.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(log.Last().state, "error");
    EXPECT_EQ(log.Last().error, r.error().message());
    EXPECT_EQ(Entries(root), std::vector<std::string>{});
  }
}

TEST(InstallTest, UnknownAndUnavailableModelsReportNothing) {
  // The row is found but carries a reason, which must stop it before its missing archive sources
  // are looked at.
  std::vector<Model> catalog = {{.id = "gone", .layout = "tar", .unavailable_reason = "已下架"}};
  struct Case {
    std::string id, want;
  } const cases[] = {
      {"", "未知 CLIP 模型 \"\""},
      {"chinese-clip-vit-b-16", "未知 CLIP 模型 \"chinese-clip-vit-b-16\""},  // not in this catalogue
      {"gone", "模型 gone 不可用: 已下架"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    int reports = 0;
    // The root does not exist and is not needed: these refusals come before the target is touched.
    auto r = internal::InstallWith("/nonexistent", Model{.id = c.id}, [&](const Progress&) { ++reports; },
                                   Options(catalog), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(reports, 0);
  }
  // Goes through the public entry and the real catalogue, where an id in other letter case is
  // unknown.
  EXPECT_EQ(Install("/nonexistent", Model{.id = "CHINESE-CLIP-VIT-B-16"}, {}, {}).error().message(),
            "未知 CLIP 模型 \"CHINESE-CLIP-VIT-B-16\"");
}

// A catalogue row whose names would leave the model directory installs
// nothing outside it.
TEST(InstallTest, RowNamesThatAreNotSinglePathElementsAreRefused) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string&) { return Reply().Body("x"); });
  // The three bad file names are refused before a request is sent. The bad required name is met
  // only when the staged directory is validated, after "f" has been fetched. The bad id is refused
  // before the plan runs.
  struct Case {
    std::string name;
    Model row;
    std::string want;
  } const cases[] = {
      {"file up a level",
       {.id = "m", .layout = "files", .files = {{"../escaped", {server.Url("/f")}}}},
       "不安全的模型文件名 \"../escaped\""},
      {"file in a subdirectory",
       {.id = "m", .layout = "files", .files = {{"sub/f", {server.Url("/f")}}}},
       "不安全的模型文件名 \"sub/f\""},
      {"absolute file",
       {.id = "m", .layout = "files", .files = {{"/tmp/escaped", {server.Url("/f")}}}},
       "不安全的模型文件名 \"/tmp/escaped\""},
      {"required file up a level",
       {.id = "m", .layout = "files", .files = {{"f", {server.Url("/f")}}}, .package_files = {"f", "../x"}},
       "压缩包内容不完整（m）: 不安全的模型文件名 \"../x\""},
      {"model id up a level",
       {.id = "../m", .layout = "files", .files = {{"f", {server.Url("/f")}}}},
       "不安全的模型文件名 \"../m\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = d.Join("root/" + c.name);
    auto r = internal::InstallWith(root, Model{.id = c.row.id}, {}, Options({c.row}), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"root"});
  EXPECT_EQ(server.Requests("/f"), 1);  // only the row whose names were all safe
  struct stat st {};
  // lstat does not follow links, so even a dangling link at that place would be noticed.
  EXPECT_NE(::lstat("/tmp/escaped", &st), 0);
}

TEST(InstallTest, ExistingIncompleteDirectoryIsRefusedAndLeftAsItWas) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string&) { return Reply().Body("x"); });
  const std::string target = d.Join(kId);
  ASSERT_TRUE(MakeDirs(target).has_value());
  // Two of the three required files are present and not empty, so config.json is the only one
  // missing.
  ASSERT_TRUE(WriteFile(path::Join(target, "model_quantized.onnx"), "w").has_value());
  ASSERT_TRUE(WriteFile(path::Join(target, "tokenizer.json"), "t").has_value());
  // Stands for a user's own file, which must survive the refusal.
  ASSERT_TRUE(WriteFile(path::Join(target, "holiday.mp4"), std::string(4096, 'v')).has_value());
  // Taken before the attempt and compared afterwards, so a change anywhere below the directory
  // shows, not just in the names at the top.
  const std::string before = testsupport::TreeFingerprint(d.path());
  ProgressLog log(d.path(), std::string(kStaging));
  auto r = internal::InstallWith(d.path(), Row(), log.fn(), Options(CatalogAt(server)), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "模型目录已存在但内容不完整：" + target + "（缺少 config.json）；确认无需保留后删除该目录再重试");
  // No "downloading" comes first: the existing directory is checked before anything is fetched.
  EXPECT_EQ(log.States(), std::vector<std::string>{"error"});
  EXPECT_EQ(testsupport::TreeFingerprint(d.path()), before);
  EXPECT_EQ(Requests(server, "/hub", "tokenizer.json"), 0);
}

TEST(InstallTest, ArchiveLayoutTriesEachSourceAndUnpacks) {
  TempDir d;
  // The top directory carries the model id, because the installer looks for the files at
  // staging/clip-split.
  auto good = testsupport::MakeTarGz(
      "for f in ['config.json', 'tokenizer.json', 'vision.onnx', 'text.onnx']:\n"
      "    add(t, 'clip-split/' + f, b'x')");
  // The first member is harmless, the second is a symbolic link. The link must make the whole
  // archive fail, with no half-unpacked model left.
  auto hostile = testsupport::MakeTarGz(
      "add(t, 'clip-split/config.json', b'x')\nadd(t, 'clip-split/text.onnx', typ=tarfile.SYMTYPE, "
      "link='/etc')");
  ASSERT_TRUE(good.has_value() && hostile.has_value());
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string& p) {
    if (p == "/good.tar.gz") return Reply().Body(*good);
    if (p == "/hostile.tar.gz") return Reply().Body(*hostile);
    return Reply().Status(404);
  });
  // The server answers 404 for this address, so its appearance in an error shows that the row's
  // own source was tried.
  const Model row{.id = "clip-split", .layout = "tar", .sources = {server.Url("/row.tar.gz")}};
  const std::string missing = server.Url("/missing.tar.gz");
  struct Case {
    // In "second source" the list is joined with a comma and a space, so the trimming of addresses
    // is exercised as well.
    std::string name, sources, want;  // sources: TAVIK_CLIP_SOURCES; want: "" for success
  } const cases[] = {
      {"second source", missing + ", " + server.Url("/good.tar.gz"), ""},
      {"every source fails", missing + "," + server.Url("/row.tar.gz"),
       "全部下载源失败：" + missing + "：模型压缩包下载: HTTP 404；" + server.Url("/row.tar.gz") +
           "：模型压缩包下载: HTTP 404"},
      {"the row's own when unset", "",
       "全部下载源失败：" + server.Url("/row.tar.gz") + "：模型压缩包下载: HTTP 404"},
      {"link out of the archive", server.Url("/hostile.tar.gz"),
       "压缩包内不允许链接与特殊成员: clip-split/text.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = d.Join(c.name);
    ProgressLog log(root, std::string(kStaging));
    Environment env;
    // An empty `sources` leaves the variable unset, so the row's own address is used.
    if (!c.sources.empty()) env.Set("TAVIK_CLIP_SOURCES", c.sources);
    auto r = internal::InstallWith(root, Model{.id = row.id}, log.fn(), Options({row}, {}, env), {});
    log.ExpectOneFinalAfterCleanUp();
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Only an archive passes through "extracting"; a files row goes from downloading straight to
      // validating.
      EXPECT_EQ(log.States(), (std::vector<std::string>{"downloading", "extracting", "validating", "ready"}));
      EXPECT_EQ(Entries(path::Join(root, row.id)),
                (std::vector<std::string>{"config.json", "text.onnx", "tokenizer.json", "vision.onnx"}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Entries(root), std::vector<std::string>{});
  }
}

// An archive row with neither its own sources nor TAVIK_CLIP_SOURCES, in a
// build that names no release: a clear error naming the setting, before
// anything is reported or created.
TEST(InstallTest, AnArchiveWithoutAnySourceNamesTheSetting) {
  TempDir d;
  const Model row{.id = "clip-split", .layout = "tar"};
  internal::InstallOptions options = Options({row});
  // Cleared by hand, since the default depends on how the build was configured.
  options.archive_base = "";
  int reports = 0;
  auto r = internal::InstallWith(d.path(), Model{.id = row.id}, [&](const Progress&) { ++reports; }, options, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "CLIP 模型 clip-split 没有下载源：本构建未配置模型压缩包地址，请设置环境变量 TAVIK_CLIP_SOURCES "
            "为压缩包下载地址（多个以逗号分隔）");
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{});
  // The default options are the build's.
  EXPECT_EQ(internal::InstallOptions{}.archive_base, internal::kReleaseBase);
}

// Cancels from inside the progress callback, which runs on the installing thread, so the
// cancellation arrives while the model file is still being transferred.
TEST(InstallTest, CancellingMidDownloadEndsInCancelledWithNothingLeft) {
  TempDir d;
  // The reply stops after 20 of its 5000 bytes until Release is called, so the download cannot
  // finish before it is cancelled.
  MirrorServer server(testsupport::LoopbackCert(),
                      [&](const std::string&) { return Reply().Body(std::string(5000, 'w')).HoldAfter(20); });
  CancelSource src;
  ProgressLog log(d.path(), std::string(kStaging));
  log.on = [&](const Progress& p) {
    // Waits for the first bytes; the zero-byte report precedes the request and would cancel too
    // early.
    if (p.state == "downloading" && p.downloaded > 0) src.Cancel();
  };
  auto r = internal::InstallWith(d.path(), Row(), log.fn(), Options(CatalogAt(server)), src.context());
  // Lets the held reply go once the installation has returned.
  server.Release();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_EQ(log.Last().state, "cancelled");
  EXPECT_EQ(log.Last().error, "context canceled");
  log.ExpectOneFinalAfterCleanUp();
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{});
  // A cancel is no reason to fall back.
  EXPECT_EQ(Requests(server, "/mirror", "onnx/model_quantized.onnx"), 0);
}

// Makes both installations overlap for certain. Each reply is held after 20 bytes and released
// only when both have received some, so both are past the check for an existing directory before
// either can publish. One then wins the rename and the other must fail without touching the
// winner's files.
TEST(InstallConcurrencyTest, TwoInstallsOfOneModel) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(),
                      [&](const std::string&) { return Reply().Body(std::string(5000, 'w')).HoldAfter(20); });
  std::atomic<int> arriving{0};
  // "none" matches no staging directory. When one installation ends, the other's may rightly still
  // be there, and the real prefix would count it as left over.
  ProgressLog log_a(d.path(), "none"), log_b(d.path(), "none");
  auto run = [&](ProgressLog& log, Result<void>& out) {
    // Counts an installation once, although it reports many times. The flag is local to this call,
    // which is enough because progress callbacks run within InstallWith.
    std::atomic<bool> counted{false};
    log.on = [&](const Progress& p) {
      // The order of the tests matters: exchange comes last, so a report without bytes does not
      // use up the flag.
      if (p.state != "downloading" || p.downloaded == 0 || counted.exchange(true)) return;
      if (++arriving == 2) server.Release();
    };
    out = internal::InstallWith(d.path(), Row(), log.fn(), Options(CatalogAt(server)), {});
  };
  // Both start as failures, so a thread that did not run cannot pass for a success.
  Result<void> a = Fail("not run"), b = Fail("not run");
  {
    // Leaving the block joins both threads, so the results and logs are read only after both have
    // ended.
    std::jthread ta([&] { run(log_a, a); });
    std::jthread tb([&] { run(log_b, b); });
  }
  log_a.ExpectOneFinalAfterCleanUp();
  log_b.ExpectOneFinalAfterCleanUp();
  // Exactly one may succeed. If they agree, the message printed is the first one's failure or,
  // when both succeeded, an error that does not exist is not the point: has_value must differ.
  ASSERT_NE(a.has_value(), b.has_value()) << (a ? b : a).error().message();
  EXPECT_EQ((a ? b : a).error().message(), "安装期间目标目录已出现，不覆盖");
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{std::string(kId)});
  EXPECT_TRUE(ValidateFiles(d.Join(kId), Row().RequiredFiles()).has_value());
}

// Not a test of its own: the DISABLED_ prefix keeps it out of normal runs, and the next test
// starts it by name in a child process. Its root and hub come through environment variables, and
// its result is ignored because the process is meant to be killed.
TEST(InstallTest, DISABLED_ChildInstall) {
  const Environment env = Environment::Process();
  ProgressFn tell = [](const Progress& p) {
    // Signals only after bytes have arrived, when the staging directory is sure to exist.
    if (p.state == "downloading" && p.downloaded > 0) testsupport::TellParentReady();
  };
  const std::string hub(env.Get("TEST_HUB"));
  (void)internal::InstallWith(std::string(env.Get("TEST_ROOT")), Row(), tell,
                              Options(internal::CatalogFrom(hub, hub)), {});
}

TEST(InstallTest, InstallAfterAKilledOne) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(),
                      [&](const std::string&) { return Reply().Body(std::string(5000, 'w')); });
  // The child is killed in mid-installation, so none of its own clean-up runs.
  auto killed = testsupport::RunChildUntilReadyThenKill(
      "InstallTest.DISABLED_ChildInstall", {{"TEST_ROOT", d.path()}, {"TEST_HUB", server.Url("/hub/")}});
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  std::vector<std::string> left = Entries(d.path());
  // What remains is one staging directory and no model directory: an interrupted installation
  // publishes nothing.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kStaging)) << left[0];

  ProgressLog log(d.path(), std::string(kStaging));
  auto r = internal::InstallWith(d.path(), Row(), log.fn(), Options(CatalogAt(server)), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  log.ExpectOneFinalAfterCleanUp();
  // The model is the only entry, so the second installation also removed what the killed one had
  // left.
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{std::string(kId)});
}

}  // namespace
}  // namespace tavik::clipmodels
