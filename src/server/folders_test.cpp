/*
 * Exercises folder registration and resolution through a real server on temporary folders. A
 * typical test attaches folders, takes their catalogue and store handles, and then compares handle
 * pointers, exact error texts, recorded watcher calls and files on disk. The table tests carry
 * callbacks instead of fixed strings, because folder paths are known only once the temporary
 * folders exist. Later tests remove, replace or detach a folder while handles to it are still
 * held, and the last one does so with several threads running.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "server/server.h"
#include "server/test_support.h"
#include "vstore/cached.h"
#include "vstore/sqlite_vec.h"

namespace tavik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Must;
using testing::RecordingWatcher;
using testing::VideoFolder;
using testing::VideoID;

// lstat looks at the name itself, so a link counts as present even when its target is gone. A
// failed call of whatever cause reads as absent.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The server is given a bare pointer, so the watcher has to outlive it. Tests declare the watcher
// before the server, which makes it the later one to be destroyed.
std::unique_ptr<Server> Watched(RecordingWatcher& watcher) {
  return Server::New(config::Config{}, nullptr, {WithWatcherController(&watcher)});
}

// The name becomes the suffix of the generated test's name, so it must be unique within the table
// and made of letters and digits.
struct SpellingCase {
  std::string_view name;
  // Another way of writing the folder `canonical`; may make links in `scratch`.
  std::function<std::string(const std::string& canonical, const std::string& scratch)> spell;
};

class AttachSpellingTest : public ::testing::TestWithParam<SpellingCase> {};

// Attaches a folder by its canonical path and then by another spelling. The single watcher call
// shows that the second attach ended before it reached the watcher, and the equal pointers show
// that it opened nothing new.
TEST_P(AttachSpellingTest, OneFolderOneHandleOneWatch) {
  VideoFolder folder;
  testsupport::TempDir scratch;
  testing::WorkingDir cwd(path::Dir(folder.Path()));
  RecordingWatcher watcher;
  auto s = Watched(watcher);
  const Attached first = s->GetFolders().Attach(folder.Path());
  // The streamed message is evaluated only when the assertion fails, which is when the optional
  // holds an error, so the dereference is never reached on an empty one.
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_EQ(first.folder, folder.Path());
  // Keeping these sources alive also makes the pointer comparison below sound: a newly opened
  // handle could not reuse the address of one that still exists.
  auto before = Must(s->GetFolders().For({folder.Path()}));

  const std::string spelled = GetParam().spell(folder.Path(), scratch.path());
  const Attached again = s->GetFolders().Attach(spelled);
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_EQ(again.folder, folder.Path());
  EXPECT_THAT(s->GetFolders().List(), ElementsAre(folder.Path()));
  EXPECT_THAT(watcher.Calls(), ElementsAre("add " + folder.Path()));
  auto after = Must(s->GetFolders().For({spelled}));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].db.get(), before[0].db.get()) << "one catalogue handle";
  EXPECT_EQ(after[0].vecs.get(), before[0].vecs.get()) << "one store";
  s->Close();
}

// The test creates no directory called x, so DotSegments passes only if "x/.." is cancelled as
// text and not looked up on disk.
INSTANTIATE_TEST_SUITE_P(
    Spellings, AttachSpellingTest,
    ::testing::Values(
        SpellingCase{"TrailingSlash", [](const std::string& c, const std::string&) { return c + "/"; }},
        SpellingCase{"DotSegments",
                     [](const std::string& c, const std::string&) { return c + "/./x/.."; }},
        SpellingCase{"SymbolicLink",
                     [](const std::string& c, const std::string& scratch) {
                       const std::string link = scratch + "/link";
                       // The lambda returns a string, and the ASSERT macros work only in functions
                       // returning void, so the failure is recorded and the path is returned
                       // regardless.
                       if (::symlink(c.c_str(), link.c_str()) != 0) ADD_FAILURE() << "symlink";
                       return link;
                     }},
        // The test runs in the folder's parent directory.
        SpellingCase{"RelativePath", [](const std::string& c, const std::string&) { return path::Base(c); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct AttachFailureCase {
  std::string_view name;
  // The path to attach, made below `dir`.
  std::function<std::string(const std::string& dir)> make;
  // The error text, given the path as attached.
  std::function<std::string(const std::string& attached)> want_prefix;
};

class AttachFailureTest : public ::testing::TestWithParam<AttachFailureCase> {};

// A refusal leaves no trace: the returned folder is empty, the registry lists nothing and the
// watcher was not asked. This differs from a refusal by the watcher itself, which comes after
// registration and keeps it.
TEST_P(AttachFailureTest, RegistersNothingAndWatchesNothing) {
  testsupport::TempDir dir;
  RecordingWatcher watcher;
  auto s = Watched(watcher);
  const std::string path = GetParam().make(dir.path());
  const Attached r = s->GetFolders().Attach(path);
  ASSERT_TRUE(r.error);
  // Only the start is compared, since the data directory case ends with a cause reported from
  // below.
  EXPECT_THAT(r.error->message(), StartsWith(GetParam().want_prefix(path)));
  EXPECT_EQ(r.folder, "");
  EXPECT_THAT(s->GetFolders().List(), IsEmpty());
  EXPECT_THAT(watcher.Calls(), IsEmpty());
}

// The cases fail at successive stages: nothing at the path, something there that is not a
// directory, and a real directory whose data directory cannot be made. For Missing, a path given
// as "/t/gone/../nope/" has to appear in the message exactly so and not as "/t/nope".
INSTANTIATE_TEST_SUITE_P(
    Failures, AttachFailureTest,
    ::testing::Values(
        // Shown as given, not in canonical form.
        AttachFailureCase{"Missing", [](const std::string& d) { return d + "/gone/../nope/"; },
                          [](const std::string& p) { return "目录不存在: " + p; }},
        AttachFailureCase{"AFile",
                          [](const std::string& d) {
                            Must(WriteFile(d + "/file.mp4", "x"));
                            return d + "/./file.mp4";
                          },
                          [](const std::string& p) { return "不是目录: " + p; }},
        AttachFailureCase{"DataDirectoryIsAFile",
                          [](const std::string& d) {
                            // A plain file takes the name of the data directory. The folder itself
                            // still passes the directory check, so the failure comes from opening
                            // the catalogue.
                            Must(WriteFile(d + "/.tavik", "x"));
                            return d;
                          },
                          [](const std::string& p) { return "创建索引目录 " + config::ResolvePath(p) + "/.tavik: "; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the result carries a folder and an error together. The folder is registered before the
// watcher is asked, and the watcher's refusal does not undo that.
TEST(AttachFolderTest, WatcherRefusingLeavesTheFolderRegisteredAndUnwatched) {
  VideoFolder folder({1});
  RecordingWatcher watcher;
  watcher.add_error = Error("inotify: no space left");
  auto s = Watched(watcher);
  const Attached r = s->GetFolders().Attach(folder.Path() + "/");
  EXPECT_EQ(r.folder, folder.Path());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "目录已注册但监控失败: inotify: no space left");
  EXPECT_THAT(s->GetFolders().List(), ElementsAre(folder.Path()));
  // Resolving a video proves that the folder serves requests although nothing watches it.
  EXPECT_TRUE(Must(s->GetFolders().ResolveVideo(folder.Path(), VideoID(1))).video.ID == VideoID(1));

  // Attaching it again succeeds and does not ask the watcher again.
  watcher.add_error.reset();
  const Attached again = s->GetFolders().Attach(folder.Path());
  EXPECT_FALSE(again.error);
  // The one entry is the refused first call, as the recorder lists failed calls too. The folder
  // therefore remains unwatched after the successful second attach.
  EXPECT_THAT(watcher.Calls(), ElementsAre("add " + folder.Path()));
  s->Close();
}

// A folder the user adds (the folder-add endpoint, the index_folder tool):
// its option is stored under the canonical path and the command line told,
// each time it is added; a refused path does neither.
TEST(AddFolderTest, StoresTheOptionAndTellsTheCallbackEachTime) {
  VideoFolder folder({1});
  std::vector<std::string> told;
  // The callback captures the list by reference, so the list is declared before the server and
  // outlives it.
  auto s = Server::New(config::Config{}, nullptr,
                       {WithOnFolderAttached([&](const std::string& f, bool no_vlm) {
                         told.push_back(f + (no_vlm ? " no_vlm" : ""));
                       })});
  EXPECT_EQ(Must(s->GetFolders().Add(folder.Path() + "/", true)), folder.Path());
  EXPECT_TRUE(s->GetFolders().NoVLM(folder.Path()));
  // Adding the folder again with the other value overwrites the stored option, so the last add
  // decides.
  EXPECT_EQ(Must(s->GetFolders().Add(folder.Path(), false)), folder.Path());
  EXPECT_FALSE(s->GetFolders().NoVLM(folder.Path()));

  // The option is passed as true for a path that is refused. The lookup below must still say
  // false, which shows that nothing is stored before the folder is accepted.
  const Result<std::string> missing = s->GetFolders().Add(folder.Path() + "/gone", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "目录不存在: " + folder.Path() + "/gone");
  EXPECT_FALSE(s->GetFolders().NoVLM(folder.Path() + "/gone"));
  EXPECT_THAT(told, ElementsAre(folder.Path() + " no_vlm", folder.Path()));
  EXPECT_THAT(s->GetFolders().List(), ElementsAre(folder.Path()));
  s->Close();
}

// Removal of the index is requested on purpose. Deleting data depends on the folder being
// registered, not merely on a path that happens to hold an index, and an unknown folder is
// reported through the found flag without an error.
TEST(DetachFolderTest, UnregisteredFolderIsNotFoundAndKeepsItsData) {
  VideoFolder folder({1});
  RecordingWatcher watcher;
  auto s = Watched(watcher);
  const Detached r = s->GetFolders().Detach(folder.Path(), true);
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(PathExists(db::IndexDBPath(folder.Path())));
  EXPECT_THAT(watcher.Calls(), IsEmpty());
}

struct DetachCase {
  std::string_view name;
  bool remove_index;
  bool data_dir_is_link;  // ".tavik" is a link to a directory elsewhere
};

class DetachFolderTest : public ::testing::TestWithParam<DetachCase> {};

// Sources are taken before the detach and used after it, to show that a caller still holding them
// gets errors from valid objects. The detach uses a trailing slash, so the watcher and the
// callback can only match if they are told the canonical path.
TEST_P(DetachFolderTest, ClosesUnwatchesAndReportsTheCanonicalPath) {
  const DetachCase& c = GetParam();
  testsupport::TempDir elsewhere;
  VideoFolder folder;
  if (c.data_dir_is_link) {
    // symlink fails when the name already exists, so whatever stands there goes first. The attach
    // below then opens the catalogue through the link, which is how index.db comes to be in the
    // other directory.
    Must(RemoveAll(folder.Join(".tavik")));
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), folder.Join(".tavik").c_str()), 0);
  }
  RecordingWatcher watcher;
  std::vector<std::string> reported;
  auto s = Server::New(config::Config{}, nullptr,
                       {WithWatcherController(&watcher),
                        WithOnFolderDetached([&](const std::string& f, bool removed) {
                          reported.push_back(f + (removed ? " removed" : " kept"));
                        })});
  ASSERT_FALSE(s->GetFolders().Attach(folder.Path()).error);
  auto held = Must(s->GetFolders().For({folder.Path()}));

  const Detached r = s->GetFolders().Detach(folder.Path() + "/", c.remove_index);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_THAT(s->GetFolders().List(), IsEmpty());
  EXPECT_THAT(watcher.Calls(), ElementsAre("add " + folder.Path(), "remove " + folder.Path()));
  EXPECT_THAT(reported, ElementsAre(folder.Path() + (c.remove_index ? " removed" : " kept")));
  EXPECT_EQ(PathExists(folder.Join(".tavik")), !c.remove_index);
  // Through a link, only the link goes: the directory it names keeps its files.
  if (c.data_dir_is_link) {
    EXPECT_TRUE(PathExists(elsewhere.path() + "/index.db"));
  }

  // What a request still holds answers with errors, and the folder is no
  // longer served.
  auto videos = held[0].db->ListVideos();
  // The error may be read only from a failed result, hence the fatal check before it.
  ASSERT_FALSE(videos);
  EXPECT_TRUE(Is(videos.error(), db::ErrClosed));
  auto count = held[0].vecs->EmbeddingCount("m");
  ASSERT_FALSE(count);
  EXPECT_TRUE(Is(count.error(), vstore::ErrClosed));
  auto again = s->GetFolders().For({folder.Path()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "folder 未注册: " + folder.Path() + "（先用 index_folder 注册）");
}

// The two values after the name are remove_index and data_dir_is_link, in that order.
INSTANTIATE_TEST_SUITE_P(Cases, DetachFolderTest,
                         ::testing::Values(DetachCase{"KeepIndex", false, false},
                                           DetachCase{"RemoveIndex", true, false},
                                           DetachCase{"RemoveLinkedIndex", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A detach that the watcher refuses is carried out in part: the folder leaves the registry and its
// handles close, but the error is returned before the index would be deleted and before the
// callback would run. The test asks for deletion so that the surviving index means something.
TEST(DetachFolderTest, WatcherRefusingStillClosesButKeepsTheIndex) {
  VideoFolder folder;
  RecordingWatcher watcher;
  watcher.remove_error = Error("watch busy");
  bool reported = false;
  auto s = Server::New(config::Config{}, nullptr,
                       {WithWatcherController(&watcher),
                        WithOnFolderDetached([&](const std::string&, bool) { reported = true; })});
  ASSERT_FALSE(s->GetFolders().Attach(folder.Path()).error);
  auto held = Must(s->GetFolders().For({folder.Path()}));

  const Detached r = s->GetFolders().Detach(folder.Path(), true);
  EXPECT_TRUE(r.found);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "取消监控: watch busy");
  EXPECT_THAT(s->GetFolders().List(), IsEmpty());
  EXPECT_TRUE(PathExists(db::IndexDBPath(folder.Path())));
  EXPECT_FALSE(reported);
  EXPECT_TRUE(Is(held[0].db->ListVideos().error(), db::ErrClosed));
  EXPECT_TRUE(Is(held[0].vecs->EmbeddingCount("m").error(), vstore::ErrClosed));
}

struct FoldersForCase {
  std::string_view name;
  // The entries, given the canonical paths of two registered folders and
  // one unregistered.
  std::function<std::vector<std::string>(const std::string& a, const std::string& b, const std::string& out)> entries;
  // The expected text in the form Show gives: canonical paths joined by a space, or the error
  // message.
  std::function<std::string(const std::string& a, const std::string& b, const std::string& out)> want;
};

class FoldersForTest : public ::testing::TestWithParam<FoldersForCase> {};

// Each source as "<folder>" in order, or the error text.
std::string Show(const Result<std::vector<FolderSource>>& r) {
  // Putting both outcomes into one string lets a single comparison cover success and failure.
  if (!r) return r.error().message();
  std::string out;
  // The separator precedes each folder but the first, so an empty list gives an empty string.
  for (const FolderSource& s : *r) out += (out.empty() ? "" : " ") + s.folder;
  return out;
}

// The third folder exists on disk but is never attached, so its refusal comes from the registry
// and not from a missing directory.
TEST_P(FoldersForTest, ResolvesOrRefuses) {
  VideoFolder a, b, out;
  auto s = Server::New(config::Config{}, nullptr);
  ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(b.Path()).error);
  // Two cases pass relative paths, the base name of the first folder and a path starting with a
  // space, and both resolve against this directory.
  testing::WorkingDir cwd(path::Dir(a.Path()));
  const auto& c = GetParam();
  EXPECT_EQ(Show(s->GetFolders().For(c.entries(a.Path(), b.Path(), out.Path()))), c.want(a.Path(), b.Path(), out.Path()));
  s->Close();
}

using Paths = std::vector<std::string>;
using S = const std::string&;

// One bad entry fails the whole call, even after a valid one. Duplicates are dropped after
// resolution and the first occurrence sets the order: a, b, "a/" and the base name of a give just
// a and b.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoldersForTest,
    ::testing::Values(
        FoldersForCase{"Empty", [](S, S, S) { return Paths{}; },
                       [](S, S, S) { return std::string("folders 必填且至少包含一个来源目录"); }},
        FoldersForCase{"BlankAfterAValidEntry", [](S a, S, S) { return Paths{a, " \t"}; },
                       [](S, S, S) { return std::string("folders 不能包含空白目录"); }},
        // U+3000, the ideographic space, is white space too.
        FoldersForCase{"UnicodeBlank", [](S a, S, S) { return Paths{a, "\u3000"}; },
                       [](S, S, S) { return std::string("folders 不能包含空白目录"); }},
        FoldersForCase{"ThreeSpellingsOneFolder",
                       [](S a, S b, S) { return Paths{a, b, a + "/", path::Base(a)}; },
                       [](S a, S b, S) { return a + " " + b; }},
        FoldersForCase{"Unregistered", [](S a, S, S out) { return Paths{a, out + "/"}; },
                       [](S, S, S out) { return "folder 未注册: " + out + "（先用 index_folder 注册）"; }},
        // White space decides blankness only: " x" is the relative path " x".
        FoldersForCase{"SurroundingSpaceIsPartOfThePath", [](S a, S, S) { return Paths{" " + a}; },
                       [](S a, S, S) {
                         // With a as "/t/a", the entry " /t/a" does not start with a slash and so
                         // is relative. Resolved in "/t" it becomes "/t/ /t/a", below a directory
                         // named by a single space.
                         return "folder 未注册: " + path::Dir(a) + "/ " + a + "（先用 index_folder 注册）";
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoldersForTest, OpensEachStoreOnceByTheRecordedEngine) {
  VideoFolder blob({1}, vstore::kEngineBlob);
  VideoFolder vec({2}, vstore::kEngineSqliteVec);
  // The settings name the other engine; the catalogue's record decides.
  config::Config cfg;
  cfg.VectorEngine = "sqlitevec";
  auto s = Server::New(cfg, nullptr);
  ASSERT_FALSE(s->GetFolders().Attach(blob.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(vec.Path()).error);
  auto first = Must(s->GetFolders().For({vec.Path(), blob.Path()}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].folder, vec.Path());
  // The concrete type reveals which engine was opened: SqliteVec for the sqlitevec folder, Cached
  // for the blob one.
  EXPECT_NE(dynamic_cast<vstore::SqliteVec*>(first[0].vecs.get()), nullptr);
  EXPECT_NE(dynamic_cast<vstore::Cached*>(first[1].vecs.get()), nullptr);
  // The blob folder must not gain a vector database file, even though the settings name the engine
  // that keeps one.
  EXPECT_TRUE(PathExists(db::VectorsDBPath(vec.Path())));
  EXPECT_FALSE(PathExists(db::VectorsDBPath(blob.Path())));

  // The folders are asked for in the opposite order, so stores must be matched by folder and not
  // by position: second[0] is the blob store that was first[1].
  auto second = Must(s->GetFolders().For({blob.Path(), vec.Path()}));
  EXPECT_EQ(second[0].vecs.get(), first[1].vecs.get());
  EXPECT_EQ(second[1].vecs.get(), first[0].vecs.get());
  s->Close();
}

TEST(FoldersForTest, AStoreThatCannotOpenFailsTheCall) {
  VideoFolder vec({2}, vstore::kEngineSqliteVec);
  // A directory where the vector database should be.
  Must(MakeDirs(db::VectorsDBPath(vec.Path())));
  auto s = Server::New(config::Config{}, nullptr);
  // Attaching succeeds because it opens only the catalogue. The store is opened when sources are
  // first asked for, and that is where the failure shows.
  ASSERT_FALSE(s->GetFolders().Attach(vec.Path()).error);
  auto r = s->GetFolders().For({vec.Path()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("sqlitevec: 打开 " + db::VectorsDBPath(vec.Path()) + ": "));
  s->Close();
}

struct ResolveVideoCase {
  std::string_view name;
  // Folder text and id, given the canonical paths of the two registered
  // folders (video 1 in `a`, video 2 in `b`) and an unregistered one.
  std::function<std::pair<std::string, std::string>(S a, S b, S out)> args;
  std::function<std::string(S a, S b, S out)> want;  // video id or error text
};

class ResolveVideoTest : public ::testing::TestWithParam<ResolveVideoCase> {};

// The unregistered folder holds video 1 just as the first one does, so finding an index with the
// right id on disk is not enough to resolve it.
TEST_P(ResolveVideoTest, FindsTheVideoOnlyInTheNamedFolder) {
  VideoFolder a({1}), b({2}), out({1});
  auto s = Server::New(config::Config{}, nullptr);
  ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(b.Path()).error);
  const auto& c = GetParam();
  auto [folder, id] = c.args(a.Path(), b.Path(), out.Path());
  auto r = s->GetFolders().ResolveVideo(folder, id);
  EXPECT_EQ(r ? r->folder + " " + r->video.ID : r.error().message(), c.want(a.Path(), b.Path(), out.Path()));
  s->Close();
}

const std::string kIDError = "video_id 必须为 64 位小写十六进制 SHA-256 字符串";

// The folder here is the canonical path, since the message reports the resolved folder and not the
// text that was passed.
std::string NotInFolder(S folder, S id) {
  return "目录 " + folder + " 的索引中没有 video_id=" + id +
         " 对应的视频（该视频可能尚未索引，或已从索引移除；可用 list_videos 查看现有视频）";
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and char may be signed, so each
  // character passes through unsigned char.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Upper can spoil only an id that contains letters, hence 0xabc in place of 1. ShortID drops one
// character and leaves 63, one below the required length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveVideoTest,
    ::testing::Values(
        ResolveVideoCase{"Found", [](S a, S, S) { return std::pair{a + "/", VideoID(1)}; },
                         [](S a, S, S) { return a + " " + VideoID(1); }},
        // The id is checked before the folder, so an unregistered folder does
        // not show.
        ResolveVideoCase{"UpperCaseIDInAnUnregisteredFolder",
                         [](S, S, S out) { return std::pair{out, Upper(VideoID(0xabc))}; },
                         [](S, S, S) { return kIDError; }},
        ResolveVideoCase{"ShortID", [](S a, S, S) { return std::pair{a, VideoID(1).substr(1)}; },
                         [](S, S, S) { return kIDError; }},
        ResolveVideoCase{"BlankFolder", [](S, S, S) { return std::pair{std::string("  "), VideoID(1)}; },
                         [](S, S, S) { return std::string("folder 必填且不能为空白"); }},
        ResolveVideoCase{"UnregisteredFolderHoldingTheVideo",
                         [](S, S, S out) { return std::pair{out, VideoID(1)}; },
                         [](S, S, S out) { return "folder 未注册: " + out + "（先用 index_folder 注册）"; }},
        ResolveVideoCase{"VideoOnlyInAnotherFolder", [](S a, S, S) { return std::pair{a, VideoID(2)}; },
                         [](S a, S, S) { return NotInFolder(a, VideoID(2)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveOneTest, GivesTheCanonicalFolderAndItsHandle) {
  VideoFolder a({1});
  auto s = Server::New(config::Config{}, nullptr);
  ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
  auto r = Must(s->GetFolders().ResolveOne(a.Path() + "/."));
  EXPECT_EQ(r.folder, a.Path());
  // Listing the single video shows that the returned handle is open and belongs to this folder.
  EXPECT_EQ(Must(r.db->ListVideos()).size(), 1u);
  EXPECT_EQ(s->GetFolders().ResolveOne("\u3000").error().message(), "folder 必填且不能为空白");
  s->Close();
}

// A folder deleted and restored from a backup (or its disk unplugged and
// mounted again) has another catalogue file at its path: the service
// answers from that file, not from the one it opened, and while there is
// none it says so and makes nothing.
TEST(FoldersForTest, FollowTheCatalogueFileNowAtThePath) {
  VideoFolder folder({1});
  // The number of videos tells the two catalogues apart: 1 in the file opened first, 2 in the one
  // moved into its place.
  VideoFolder backup({1, 2});
  RecordingWatcher watcher;
  auto s = Watched(watcher);
  ASSERT_FALSE(s->GetFolders().Attach(folder.Path()).error);
  const std::vector<FolderSource> held = Must(s->GetFolders().For({folder.Path()}));
  EXPECT_EQ(Must(held[0].db->ListVideos()).size(), 1u);

  // The whole folder goes while its catalogue is still open, so the file would remain readable
  // through the old handle if the service did not check the path.
  ASSERT_TRUE(RemoveAll(folder.Path()));
  auto gone = s->GetFolders().ResolveOne(folder.Path());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "目录不存在: " + folder.Path());
  // Opening a catalogue can create its directory, so this guards against a lookup bringing the
  // deleted folder back as an empty one.
  EXPECT_FALSE(PathExists(folder.Path()));
  EXPECT_FALSE(held[0].db->ListVideos()) << "the old file still answers";
  // Searching every folder leaves it out; naming it fails.
  EXPECT_THAT(Must(s->GetSearches().ResolveSources({})), IsEmpty());
  EXPECT_FALSE(s->GetSearches().ResolveSources({folder.Path()}));
  EXPECT_FALSE(s->GetFolders().Current(folder.Path()));
  // An unregistered folder gives a successful null result, while a registered folder whose
  // catalogue is missing gives an error. Callers have to tell the two apart.
  EXPECT_EQ(Must(s->GetFolders().Current(backup.Path())), nullptr);  // not registered

  // The rename works because the path is free by now, and it brings the backup's own data
  // directory along.
  ASSERT_EQ(::rename(backup.Path().c_str(), folder.Path().c_str()), 0);
  // Video 2 exists only in the backup, so finding it proves that the new file was opened.
  const ResolvedVideo restored = Must(s->GetFolders().ResolveVideo(folder.Path(), VideoID(2)));
  EXPECT_EQ(Must(restored.db->ListVideos()).size(), 2u);
  EXPECT_EQ(Must(s->GetFolders().For({folder.Path()}))[0].db, restored.db);  // kept while it is that file
  // Only two refreshes follow the many lookups above, so the watcher is told when the catalogue
  // changes and not at each call.
  EXPECT_THAT(watcher.Calls(), ElementsAre("add " + folder.Path(), "refresh " + folder.Path(),
                                           "refresh " + folder.Path()));

  // This time only the data directory goes and the folder stays, which has its own message: a new
  // scan can rebuild the index.
  ASSERT_TRUE(RemoveAll(folder.Join(".tavik")));
  auto lost = s->GetFolders().ResolveOne(folder.Path());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "目录 " + folder.Path() + " 的索引库已不存在（重新扫描可重建）");
  EXPECT_FALSE(PathExists(folder.Join(".tavik")));
  // Losing the catalogue does not unregister the folder, so it can still be detached.
  EXPECT_TRUE(s->GetFolders().Detach(folder.Path(), false).found);
  s->Close();
}

// Requests, tasks and the warm-up hold folderSources while folders are
// detached and the service closes: every call on a held handle or store
// runs or fails with ErrClosed, and memory stays valid until the last holder
// lets go (AddressSanitizer, ThreadSanitizer).
TEST(FolderRegistryConcurrencyTest, HeldSourcesSurviveDetachAndClose) {
  VideoFolder a({1, 2, 3}, vstore::kEngineBlob);
  VideoFolder b({4, 5, 6}, vstore::kEngineSqliteVec);
  RecordingWatcher watcher;
  auto s = Watched(watcher);
  ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(b.Path()).error);
  for (const FolderSource& src : Must(s->GetFolders().For({a.Path(), b.Path()}))) {
    std::vector<db::EmbedItem> items;
    // The ids run from 1 to 6 and then wrap, so items 6 and 7 belong to videos 1 and 2. Both
    // stores get the same eight items, and their vectors have three components like the query
    // below.
    for (int64_t i = 0; i < 8; ++i) items.push_back({"grid", i, 0, VideoID(1 + i % 6), {1, float(i), 0.5f}});
    Must(src.vecs->UpsertEmbeddings("m", items));
  }

  constexpr int kThreads = 4;
  std::atomic<int64_t> rounds{0};
  std::atomic<bool> stop{false};
  // Each thread writes only its own slot, so no lock is needed. The slots are read after the
  // threads have been joined.
  std::vector<std::string> failures(kThreads);
  // Counts rounds of all threads together from the moment of the call: kThreads * 5 means 20 more
  // rounds in total, not five by each thread. It never returns if the threads stop making
  // progress.
  auto wait_rounds = [&](int64_t n) {
    const int64_t until = rounds.load() + n;
    while (rounds.load() < until) std::this_thread::yield();
  };
  // Resolved before any thread starts: a thread that starts late, after the
  // detach, still holds both folders.
  const std::vector<FolderSource> resolved = Must(s->GetFolders().For({a.Path(), b.Path()}));
  {
    // Leaving this block joins the threads, and they end only once stop is set. Checks inside it
    // must not return early, so they use EXPECT: an ASSERT would skip the store to stop and the
    // join would wait forever.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A closed handle or store is an expected answer. Anything else is a failure, and only the
        // first one of a thread is kept.
        auto note = [&](const Error& e) {
          if (!Is(e, db::ErrClosed) && !Is(e, vstore::ErrClosed) && failures[t].empty()) failures[t] = e.message();
        };
        // A copy for each thread, so every thread shares ownership of the handles and can replace
        // its own set without affecting the others.
        std::vector<FolderSource> held = resolved;
        const std::vector<float> query = {1, 0, 0};
        // After the detach the fresh lookup fails as a whole, because one of its two folders is
        // unregistered. The thread then goes on with the sources it last held, those of the
        // detached folder closed and those of the other still open until the service closes.
        while (!stop.load()) {
          // A fresh resolution fails only because a folder left the registry.
          if (auto fresh = s->GetFolders().For({a.Path(), b.Path()})) held = std::move(*fresh);
          else if (!fresh.error().message().starts_with("folder 未注册: ") && failures[t].empty())
            failures[t] = fresh.error().message();
          for (const FolderSource& src : held) {
            if (auto v = src.db->ListVideos(); !v) note(v.error());
            if (auto h = src.vecs->Search("m", query, 5, {}); !h) note(h.error());
            // A write beside the two reads, so that closing has to cope with both kinds of call.
            if (auto r = src.db->SetVideoStatus(VideoID(1), "done", ""); !r) note(r.error());
          }
          rounds.fetch_add(1);
        }
      });
    }
    wait_rounds(kThreads * 5);
    // The index files are deleted while the threads still hold sources for them, so the detach has
    // to close those handles without waiting for their holders to let go.
    const Detached detached = s->GetFolders().Detach(a.Path(), true);
    EXPECT_TRUE(detached.found);
    EXPECT_FALSE(detached.error) << detached.error->message();
    EXPECT_FALSE(PathExists(a.Join(".tavik")));
    wait_rounds(kThreads * 5);
    s->Close();
    // Rounds must go on after the service has closed, which shows that calls on closed handles
    // return and do not block.
    wait_rounds(kThreads * 5);
    stop.store(true);
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_THAT(s->GetFolders().List(), IsEmpty());
}

}  // namespace
}  // namespace tavik::server
