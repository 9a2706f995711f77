/*
 * Sends recorded requests to the folder and rescan endpoints over a real directory tree and checks
 * the status, the exact body, the registered folders and the attach and detach notices. GoogleTest
 * builds a new fixture for each test, so the registry and the notice list start empty. A submitted
 * task is held rather than run, so a test can take its id from the reply and look the task up in
 * the runner. Much of the checking is about path spelling: requests name a folder through a
 * symlink, a trailing slash or a dot, and the tests fix which replies carry the canonical path and
 * which repeat the request's own.
 */
#include "server/admin/folders_api.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "server/admin/admin_test_support.h"
#include "server/core/folder_manager.h"
#include "server/core/folder_registry.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

using testing::Quoted;

// The folder endpoints over a real registry and a runner whose tasks stay
// where they were put.
class FoldersAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself lie behind a symlink. Expected paths are built from this
    // canonical root, so they compare equal to the canonical paths the endpoints report.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/real");
    // A second name for the same directory: a request for "/link" must end up at "/real".
    fs::create_directory_symlink(root_ + "/real", root_ + "/link");
    ASSERT_TRUE(WriteFile(root_ + "/file.txt", "x").has_value());
    // Both callbacks write plain text into one list, so a single comparison checks which notices
    // came, their order and their flags.
    folders_.SetOnAttached([this](const std::string& f, bool no_vlm) {
      told_.push_back("attached " + f + (no_vlm ? " no_vlm" : ""));
    });
    folders_.SetOnDetached([this](const std::string& f, bool removed) {
      told_.push_back("detached " + f + (removed ? " index removed" : ""));
    });
  }
  // Runs before the members are destroyed, so the catalogues are closed while the temporary
  // directory still exists.
  void TearDown() override { registry_.CloseAll(); }

  // Calls the handler directly, with no router in between, so the handler itself must refuse a
  // wrong method.
  Recorder Call(std::string method, std::string target, std::string body) {
    Recorder w;
    // The target is copied while the other two strings are moved, because the comparison below
    // still reads it.
    auto req = MakeRequest({.method = std::move(method), .target = target, .body = std::move(body), .json = true});
    if (target == "/api/rescan") {
      api_.Rescan(w, *req);
    } else {
      api_.Folders(w, *req);
    }
    return w;
  }

  // Declaration order matters: the manager takes the registry, the runner takes the settings, and
  // the API keeps references to settings, manager and runner. Destruction runs in reverse, so the
  // API goes first and the directory last.
  testsupport::TempDir dir_;
  std::string root_;
  LiveSettings settings_;
  FolderRegistry registry_{[](std::string_view) {}};
  FolderManager folders_{registry_};
  testing::HeldRunner runner_{settings_};
  FoldersAPI api_{settings_, folders_, *runner_};
  std::vector<std::string> told_;
};

// Refusals run first against an empty registry, so the single registration and the single notice
// checked at the end can only come from the one accepted request.
TEST_F(FoldersAPITest, AddRefusesOrRegistersTheCanonicalPathAndSubmits) {
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want_body;  // the refusal
  };
  // A path of blanks and an absent path give the same refusal. The two directory refusals repeat
  // the path as it was sent: "/missing/../x" comes back with its ".." still in place.
  const std::vector<Case> refusals = {
      {"BlankPath", R"({"path":"  \t "})", 400, "path 不能为空\n"},
      {"NoPath", R"({"no_vlm":true})", 400, "path 不能为空\n"},
      {"File", R"({"path":)" + Quoted(root_ + "/file.txt") + "}", 400, "不是目录: " + root_ + "/file.txt\n"},
      {"Missing", R"({"path":)" + Quoted(root_ + "/missing/../x") + "}", 400,
       "目录不存在: " + root_ + "/missing/../x\n"},
      {"OtherMethod", "{}", 405, "不支持的请求方式\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // The row's name selects the method, so renaming "OtherMethod" would turn it into a POST with
    // no path and a 400.
    Recorder w = Call(c.name == "OtherMethod" ? "PUT" : "POST", "/api/folders", c.body);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
  // A refused request must leave no trace, neither a registered folder nor a notice.
  EXPECT_TRUE(folders_.List().empty());
  EXPECT_TRUE(told_.empty());

  const std::string real = root_ + "/real";
  // Symlink and trailing slash together: the reply, the task, the folder list and the notice must
  // all name the real directory instead.
  Recorder w = Call("POST", "/api/folders", R"({"path":)" + Quoted(root_ + "/link/") + R"(,"no_vlm":true})");
  ASSERT_EQ(w.status(), 200) << w.body;
  json::Value v = Must(json::Parse(w.body));
  // The task id is not known beforehand, so it is read from the reply and put back into the
  // expected text, which still pins the order of the fields and the final line feed.
  const std::string id(v.Find("task_id")->AsString());
  EXPECT_EQ(w.body, R"({"path":)" + Quoted(real) + R"(,"task_id":")" + id + R"(","state":"queued"})" "\n");
  std::optional<TaskView> task = runner_->ViewForTesting(id);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->kind, "folder");
  EXPECT_EQ(task->folder, real);
  // A task asked for through the endpoint is marked manual, and it carries the request's no_vlm
  // option, which is also stored for the folder below.
  EXPECT_TRUE(task->manual);
  EXPECT_TRUE(task->no_vlm);
  EXPECT_EQ(folders_.List(), std::vector<std::string>{real});
  EXPECT_TRUE(folders_.NoVLM(real));
  EXPECT_EQ(told_, std::vector<std::string>{"attached " + real + " no_vlm"});
}

TEST_F(FoldersAPITest, ListShowsStatisticsActiveTasksAndWhyACatalogueIsMissing) {
  const std::string real = root_ + "/real";
  const std::string gone = root_ + "/gone";
  fs::create_directories(gone);
  ASSERT_EQ(Call("POST", "/api/folders", R"({"path":)" + Quoted(real) + "}").status(), 200);
  // Attached while the directory exists and deleted afterwards, so the listing meets a registered
  // folder that is gone. Attaching through the manager, not the endpoint, submits no task for it.
  ASSERT_FALSE(folders_.Attach(gone).error);
  fs::remove_all(gone);

  Recorder w = Call("GET", "/api/folders", "");
  ASSERT_EQ(w.status(), 200) << w.body;
  json::Value v = Must(json::Parse(w.body));
  const json::Array& list = *v.Find("folders")->if_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Find("path")->AsString(), real);
  // An empty but readable catalogue gives by_status as an empty object; the missing folder below
  // gives null there, so a client can tell the two apart.
  EXPECT_EQ(Must(json::Serialize(*list[0].Find("stats"))),
            R"({"total":0,"by_status":{},"done":0,"failed":0,"segments":0,"shots":0,"embeddings":0})");
  // The task submitted by the POST above is still active because the runner holds it.
  const json::Array* active = list[0].Find("active_tasks")->if_array();
  ASSERT_NE(active, nullptr);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].Find("kind")->AsString(), "folder");
  // For a healthy folder the error field is absent, not an empty string.
  EXPECT_EQ(list[0].Find("error"), nullptr);
  // The folder stays listed, with zeros, no statistics and the reason.
  EXPECT_EQ(Must(json::Serialize(list[1])),
            R"({"path":)" + Quoted(gone) +
                R"(,"no_vlm":false,"stats":{"total":0,"by_status":null,"done":0,"failed":0,"segments":0,"shots":0,"embeddings":0},"active_tasks":null,"error":"目录不存在: )" +
                gone + "\"}");
}

// The cases share one registry and depend on their order: the second removes the folder that the
// third then no longer finds.
TEST_F(FoldersAPITest, RemoveUnregistersWithOrWithoutTheIndex) {
  const std::string real = root_ + "/real";
  ASSERT_EQ(Call("POST", "/api/folders", R"({"path":)" + Quoted(real) + "}").status(), 200);
  struct Case {
    std::string body;
    std::string want_body;
  };
  // An unknown folder is no failure: the answer is 200 with "removed" false. Removal through the
  // symlink finds the folder registered under its real path, yet the reply repeats the path as
  // requested.
  for (const Case& c : std::vector<Case>{
           {R"({"path":"/nowhere/x"})", R"({"removed":false,"path":"/nowhere/x"})" "\n"},
           {R"({"path":)" + Quoted(root_ + "/link") + R"(,"remove_index":true})",
            R"({"removed":true,"path":)" + Quoted(root_ + "/link") + "}\n"},
           {R"({"path":)" + Quoted(real) + "}", R"({"removed":false,"path":)" + Quoted(real) + "}\n"},
       }) {
    SCOPED_TRACE(c.body);
    Recorder w = Call("DELETE", "/api/folders", c.body);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, c.want_body);
  }
  EXPECT_TRUE(folders_.List().empty());
  // The index directory inside the folder is gone, because the second case set remove_index.
  EXPECT_FALSE(fs::exists(real + "/.tavik"));
  // One detach notice for three requests: the two that removed nothing stay silent.
  EXPECT_EQ(told_, (std::vector<std::string>{"attached " + real, "detached " + real + " index removed"}));
  // Only the start of the message is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(Call("DELETE", "/api/folders", "{").body.starts_with("请求体解析失败: "));
}

TEST_F(FoldersAPITest, RescanOneFolderOrAll) {
  const std::string real = root_ + "/real";
  const std::string other = root_ + "/other";
  const std::string flagged = root_ + "/flagged";
  fs::create_directories(other);
  fs::create_directories(flagged);
  // A body without a path means all folders; with none registered that is a success with a count
  // of zero.
  EXPECT_EQ(Call("POST", "/api/rescan", "{}").body, "{\"submitted\":0}\n");
  ASSERT_FALSE(folders_.Attach(real).error);
  // Stored before the first case, whose body says no_vlm false: the task must still carry true, so
  // a stored option is not switched off by a rescan request.
  folders_.SetOptions(real, true);

  // One folder: attached when it was not, its stored option kept.
  struct Case {
    std::string path;
    bool body_no_vlm;
    std::string want_path;
    bool want_no_vlm;
  };
  // In turn: the stored option wins over the body, a new folder takes the body's false, and a new
  // folder takes the body's true for this task.
  for (const Case& c : std::vector<Case>{{root_ + "/link/.", false, real, true},
                                         {other + "//", false, other, false},
                                         {flagged, true, flagged, true}}) {
    SCOPED_TRACE(c.path);
    Recorder w = Call("POST", "/api/rescan",
                      R"({"path":)" + Quoted(c.path) + R"(,"no_vlm":)" + (c.body_no_vlm ? "true" : "false") + "}");
    ASSERT_EQ(w.status(), 200) << w.body;
    json::Value v = Must(json::Parse(w.body));
    EXPECT_EQ(v.Find("path")->AsString(), c.want_path);
    std::optional<TaskView> task = runner_->ViewForTesting(v.Find("task_id")->AsString());
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->kind, "rescan");
    EXPECT_EQ(task->no_vlm, c.want_no_vlm);
    EXPECT_TRUE(task->manual);
  }
  // A rescan registers, but records no option and tells nobody.
  EXPECT_EQ(folders_.List(), (std::vector<std::string>{real, other, flagged}));
  // The third case passed no_vlm true, but that reached only its task and not the folder's stored
  // options.
  EXPECT_FALSE(folders_.NoVLM(flagged));
  EXPECT_TRUE(told_.empty());

  // A blank path counts as no path, so all three folders registered by now are submitted again.
  EXPECT_EQ(Call("POST", "/api/rescan", R"({"path":"  "})").body, "{\"submitted\":3}\n");
  // A named folder that does not exist is refused; it does not fall back to rescanning all of
  // them.
  Recorder missing = Call("POST", "/api/rescan", R"({"path":"/no/such/dir"})");
  EXPECT_EQ(missing.status(), 400);
  EXPECT_EQ(missing.body, "目录不存在: /no/such/dir\n");
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    Recorder w = Call(method, "/api/rescan", "");
    EXPECT_EQ(w.status(), 405) << method;
    EXPECT_EQ(w.body, "不支持的请求方式\n");
  }
}

}  // namespace
}  // namespace tavik::server
