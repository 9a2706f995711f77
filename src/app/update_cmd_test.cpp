// The update command against a loopback release server, run as a child on a
// copy of the executable (an install replaces the file it runs from).
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/build_info.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/host.h"
#include "platform/http/testing/mirror_server.h"
#include "update/manager.h"

namespace tavik::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using http::testing::MirrorServer;
using http::testing::Reply;
using testing::CliHome;
using testing::CliRun;

// What the server hands out as the new binary. Its length and hash go into the manifest, and the
// install test compares the replaced file with it.
const std::string kNewBuild = "#!/bin/sh\necho new build\n";

// Serves a manifest and an asset from one in-process server and runs the real command against it.
// Tests change the manifest through manifest_ and prove that no download took place by reading
// asset_requests_.
class UpdateCommandTest : public ::testing::Test {
 protected:
  UpdateCommandTest()
      : server_([this](const std::string& path) {
          std::lock_guard lock(mu_);
          if (path.starts_with("/manifest.json")) {
            // An empty manifest_ stands for a server without a manifest, which
            // ManifestFailureIsTheError uses.
            return manifest_.empty() ? Reply().Status(404) : Reply().Body(manifest_);
          }
          if (path.starts_with("/asset")) {
            ++asset_requests_;
            return Reply().Body(kNewBuild);
          }
          return Reply().Status(404);
        }) {
    // Done in the body rather than an initialiser because the manifest embeds server_.Url, which
    // needs server_ constructed.
    SetManifest(static_cast<int64_t>(kNewBuild.size()));
  }

  // The announced size is a parameter, so a test that does not download can claim another one. The
  // hash is that of kNewBuild whatever the size.
  void SetManifest(int64_t size) {
    std::lock_guard lock(mu_);
    manifest_ = Sprintf(R"({"schema": 1, "app": "tavik", "version": "9.0.0", "released_at": "2026-01-02T03:04:05Z",)"
                        R"( "assets": [{"kind": "binary", "goos": "%s", "goarch": "%s", "variant": "default",)"
                        R"( "filename": "tavik", "url": "%s", "sha256": "%s", "size": %d}]})",
                        HostOS(), HostArch(), server_.Url("/asset"), Sha256Hex(kNewBuild),
                        size);
  }

  // A copy of the executable that an install may replace.
  std::string CopyExe() {
    // Tests that may install run this copy, since a successful install overwrites the running file
    // and TAVIK_EXE is shared by the other tests.
    std::string exe = home_.dir().Join("tavik");
    std::filesystem::copy_file(TAVIK_EXE, exe, std::filesystem::copy_options::overwrite_existing);
    return exe;
  }

  CliRun Run(const std::vector<std::string>& args, std::optional<std::string> input, const std::string& exe) {
    return home_.Run(args, {{"TAVIK_UPDATE_URL", server_.Url("/manifest.json")}}, std::move(input), exe);
  }

  int AssetRequests() {
    std::lock_guard lock(mu_);
    return asset_requests_;
  }

  CliHome home_;
  std::mutex mu_;  // guards manifest_ and asset_requests_
  std::string manifest_;
  int asset_requests_ = 0;
  MirrorServer server_;  // last: stopped before what its handler reads
};

TEST_F(UpdateCommandTest, CheckPrintsAndNeverAsks) {
  // 1572864 / 1048576 = 1.5, the figure expected in the package line below.
  SetManifest(1572864);  // 1.5 MiB
  // A "y" is waiting on standard input, so a prompt that appeared by mistake would be answered and
  // the asset count would rise.
  CliRun r = Run({"update", "--check"}, "y\n", TAVIK_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("当前版本: " + Version() + "\n最新版本: 9.0.0\n"));
  EXPECT_THAT(r.out, HasSubstr("安装包:   " + server_.Url("/asset") + "（1.5 MB）\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  EXPECT_EQ(AssetRequests(), 0);
}

TEST_F(UpdateCommandTest, DevelopmentBuildIsOfferedTheRelease) {
  // The expected note is the one for a development build, so other builds skip the test.
  if (!BuiltinVersion().starts_with("dev")) GTEST_SKIP() << "a release build compares versions instead";
  CliRun r = Run({"update", "--check"}, std::nullopt, TAVIK_EXE);
  EXPECT_THAT(r.out, HasSubstr("当前为开发构建（" + Version() + "），可手动安装正式版 9.0.0\n安装包:   "));
}

TEST_F(UpdateCommandTest, AnswersOtherThanYesCancel) {
  std::string exe = CopyExe();
  Result<std::string> before = ReadFile(exe);
  ASSERT_TRUE(before.has_value());
  // In turn: a near miss, a blank line, input that is empty, and no input given. ReadLine gives
  // "ye" and "" for the first two and nothing at an immediate end of input.
  for (std::optional<std::string> answer :
       {std::optional<std::string>("ye\n"), std::optional<std::string>("\n"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    SCOPED_TRACE(answer ? Quote(*answer) : "no input");
    CliRun r = Run({"update"}, answer, exe);
    EXPECT_EQ(r.status, 0) << r.err;
    // The prompt has no line end and the typed answer is not echoed into the child's output, so
    // the cancel message follows it directly. Cancelling exits with 0.
    EXPECT_THAT(r.out, HasSubstr("是否下载并安装？（替换当前二进制，重启 tavik 生效）[y/N] 已取消\n"));
  }
  // The count covers all four runs, and the executable must still hold its first bytes.
  EXPECT_EQ(AssetRequests(), 0);
  EXPECT_EQ(ReadFile(exe).value_or(""), *before);
}

TEST_F(UpdateCommandTest, CapitalYesWithBlankInstalls) {
  std::string exe = CopyExe();
  // Confirmed lower-cases "YES " and trims it to "yes", so the install goes ahead.
  CliRun r = Run({"update"}, "YES \n", exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("[y/N] 下载校验中…\n✅ 已更新到 9.0.0 —— 重启 tavik 生效\n"));
  // The file the command was started from now holds the served bytes, which shows that the install
  // replaced it in place.
  EXPECT_EQ(ReadFile(exe).value_or(""), kNewBuild);
}

// Without an address from the build or the settings there is no channel:
// the command says so and contacts nobody.
TEST_F(UpdateCommandTest, NoChannelWithoutAnAddress) {
  // With a built-in address the empty settings below would not leave the command without a
  // channel.
  if (!update::kDefaultManifestURL.empty()) GTEST_SKIP() << "this build names an update manifest";
  struct Case {
    std::string setting, want;
  } const cases[] = {
      {"", std::string(update::kNoChannel)},
      {"  ", std::string(update::kNoChannel)},
      {"off", "更新通道已停用（TAVIK_UPDATE_URL=off）"},
  };
  // Calls home_.Run directly because the fixture's Run sets TAVIK_UPDATE_URL to the test server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    CliRun r = home_.Run({"update", "--check"}, {{"TAVIK_UPDATE_URL", c.setting}}, std::nullopt, TAVIK_EXE);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("❌ " + c.want + "\n"));
  }
}

TEST_F(UpdateCommandTest, ManifestFailureIsTheError) {
  {
    // Emptied under the lock because the server's handler reads the same string.
    std::lock_guard lock(mu_);
    manifest_.clear();
  }
  CliRun r = Run({"update", "--yes"}, std::nullopt, TAVIK_EXE);
  EXPECT_EQ(r.status, 1);
  // The failed check returns before the command prints its first line, so standard output stays
  // empty even with --yes.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("❌ 拉取更新清单失败: HTTP 404\n"));
}

}  // namespace
}  // namespace tavik::app
