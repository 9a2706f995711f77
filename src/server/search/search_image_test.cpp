/*
 * Tests search by image from the query picture to the HTTP reply, with a fake CLIP engine that
 * records the files it is given. The fixture prepares three folders with chosen scores and points
 * TMPDIR at a directory of its own. Tests then call ExecuteSearchByImage directly or go through
 * the handler over loopback HTTP. They check ranking, the order in which inputs are refused, and
 * the life of temporary files: the engine must see the file, and the directory must be empty
 * afterwards. Files a test puts in that directory itself must be removed before that check.
 */
#include "server/search/search_image.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/testing/request.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "server/search_test_support.h"
#include "tests/support/process_state.h"
#include "tests/support/time_limits.h"

namespace tavik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ClipVec;
using testing::EngineCalls;
using testing::FakeEngineSettings;
using testing::Must;
using testing::SearchFolder;
using testing::SearchHTTP;
using testing::SearchServer;

// Written out here and not taken from kMaxQueryImageBytes, so the cases at the limit fail if that
// constant moves.
constexpr int64_t kTenMiB = int64_t{10} << 20;

// Pictures by their signatures: what content sniffing looks at. The fake
// CLIP engine reads nothing but the file's size.
std::string Picture(std::string_view kind, size_t size = 64) {
  using namespace std::string_literals;
  // The signatures hold NUL bytes, so they need the s suffix; a plain literal would end at the
  // first NUL when made into a string.
  std::string head;
  if (kind == "png") head = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  if (kind == "jpeg") head = "\xFF\xD8\xFF\xE0\0\x10JFIF"s;
  if (kind == "webp") head = "RIFF\x24\0\0\0WEBPVP8 "s;
  if (kind == "gif") head = "GIF89a\x01\0\x01\0"s;
  // The size never cuts into the signature: Picture("png", 300) is the PNG head filled up with "Z"
  // to 300 bytes.
  head.resize(std::max(size, head.size()), '\x5a');
  return head;
}

// When the byte count is not a multiple of 3, padded decoding refuses this form and
// ResolveQueryImage has to fall back to the unpadded one. The default 64 bytes are such a case.
std::string Unpadded(std::string_view bytes) { return base64::RawStd.Encode(bytes); }

// Each test's own temporary directory as TMPDIR, which every request must
// leave empty. The folders are made before it is set.
class ImageSearchTest : public ::testing::Test {
 protected:
  ImageSearchTest() {
    // a: video 1 with grids scoring 0.8 and 0.3 and one whose vector is not
    // a number, and a shot vector the grid-only search must not see.
    const std::string v1 = a_.AddVideo(1);
    auto shots = a_.AddShots(v1, {{0, "", 0, 4, "frames/1/1.jpg", "白板"},
                                  {0, "", 4, 8, "frames/1/2.jpg", ""},
                                  {0, "", 8, 12, "frames/1/3.jpg", "坏向量"}});
    // The ids are kept because the expected results name them.
    described_ = shots[0];
    blank_ = shots[1];
    a_.AddVector("clip-m", "grid", shots[0], v1, ClipVec(0.8));
    a_.AddVector("clip-m", "grid", shots[1], v1, ClipVec(0.3));
    a_.AddVector("clip-m", "grid", shots[2], v1, {std::numeric_limits<float>::quiet_NaN(), 0, 1});
    // At 0.99 this would rank first in every result if the search did not ask for grids alone.
    a_.AddVector("clip-m", "shot", shots[0], v1, ClipVec(0.99));
    a_.Done();
    // b (sqlite-vec): video 2 with one grid scoring 0.9.
    const std::string v2 = b_.AddVideo(2);
    b_best_ = b_.AddShots(v2, {{0, "", 1, 2, "frames/2/1.jpg", "讲台"}})[0];
    // 0.9 beats both usable grids of a_, so a correct ranking must put the second folder's hit
    // before those of the first.
    b_.AddVector("clip-m", "grid", b_best_, v2, ClipVec(0.9));
    b_.Done();
    // A video without shots or vectors: the folder can be searched but never matches.
    empty_.AddVideo(3);
    empty_.Done();
  }

  void SetUp() override { tmpdir_.emplace("TMPDIR", tmp_.path()); }
  void TearDown() override { tmpdir_.reset(); }

  // What is left in TMPDIR.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(tmp_.path().c_str());
    // A made-up name stands for the failure, so that an IsEmpty check fails instead of passing on
    // a directory that was never listed.
    if (d == nullptr) return {"<cannot list>"};
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  // Attaches all three folders, so an empty folder list in a request reaches each of them. Servers
  // made in one test share calls_, and counts add up across them.
  std::unique_ptr<Server> Service(config::Config cfg = FakeEngineSettings()) {
    auto s = SearchServer(std::move(cfg), calls_);
    for (const SearchFolder* f : {&a_, &b_, &empty_}) EXPECT_FALSE(s->GetFolders().Attach(f->Path()).error);
    return s;
  }

  // Writes each hit as folder, kind, id and score, such as "b grid:5 0.90". Two decimals hide the
  // rounding of float vectors, and "?" marks a hit from an unexpected folder.
  std::vector<std::string> Tags(const SearchByImageOut& out) const {
    std::vector<std::string> tags;
    for (const Hit& h : out.Hits.records) {
      tags.push_back(Sprintf("%s %s:%d %.2f", h.Folder == a_.Path() ? "a" : h.Folder == b_.Path() ? "b" : "?", h.Type,
                             h.ID, h.Score));
    }
    return tags;
  }

  SearchFolder a_;
  // Uses the other vector engine, so ranking across a_ and b_ also merges scores from two kinds of
  // store.
  SearchFolder b_{vstore::kEngineSqliteVec};
  SearchFolder empty_;
  int64_t described_ = 0, blank_ = 0, b_best_ = 0;
  testsupport::TempDir tmp_;  // under the TMPDIR the test started with
  std::optional<testsupport::ScopedEnv> tmpdir_;
  EngineCalls calls_;
};

TEST_F(ImageSearchTest, RanksGridsOfAllFoldersBySimilarity) {
  auto s = Service();
  const std::string picture = tmp_.Join("q.png");
  Must(WriteFile(picture, Picture("png")));
  // The blanks around the path must be trimmed, and a limit of 0 means the default limit, not zero
  // hits.
  auto out = Must(s->GetSearches().ExecuteSearchByImage({}, {a_.Path(), b_.Path()}, "  " + picture + " ", "", 0, {}));
  // The grid whose score is not a number is gone; the shot vector was
  // never asked for.
  EXPECT_THAT(Tags(out), ElementsAre(Sprintf("b grid:%d 0.90", b_best_), Sprintf("a grid:%d 0.80", described_),
                                     Sprintf("a grid:%d 0.30", blank_)));
  EXPECT_EQ(out.Mode, "visual");
  EXPECT_EQ(out.Total, 3);
  EXPECT_EQ(out.Note, "");
  EXPECT_EQ(out.Hits.records[2].Text, "") << "no placeholder";
  // JSON has no form for a score that is not a number, so this would fail if the third grid had
  // slipped through.
  EXPECT_TRUE(json::Marshal(out).has_value());
  ASSERT_EQ(calls_.images.size(), 1u);
  EXPECT_EQ(calls_.images[0].path, picture) << "a named picture is used where it is";

  // No folders given means all attached ones. With a limit of 1 only the 0.90 hit of b_ is left,
  // and the projection keeps just the two named members.
  auto first = Must(s->GetSearches().ExecuteSearchByImage({}, {}, picture, "", 1, {"filename", "text"}));
  EXPECT_EQ(Must(json::Marshal(first)), R"({"mode":"visual","total":1,"hits":[{"filename":"2.mp4","text":"讲台"}]})");
  // A folder was searched and nothing matched, so the note is set; a search without any folder
  // returns no note.
  auto none = Must(s->GetSearches().ExecuteSearchByImage({}, {empty_.Path()}, picture, "", 0, {}));
  EXPECT_EQ(Must(json::Marshal(none)), R"({"mode":"visual","total":0,"hits":[],"note":")" +
                                           std::string(kNoVisualMatchNote) + R"("})");
  // Field names are checked when the hits are shaped, after the engine has run; a bad name fails
  // the whole search.
  auto unknown = s->GetSearches().ExecuteSearchByImage({}, {}, picture, "", 0, {"title"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message(), StartsWith("未知字段 \"title\"；可选："));
  // This picture lies in TMPDIR and belongs to the test, so it has to go before the directory is
  // checked.
  Must(RemoveAll(picture));
  EXPECT_THAT(Leftovers(), IsEmpty());
  s->Close();
}

// The inputs are bad on purpose: whichever check runs first decides the result, which pins the
// order of engine, folders, picture.
TEST_F(ImageSearchTest, TheEngineIsCheckedFirstAndNoFolderMeansNothingToDo) {
  config::Config off = FakeEngineSettings();
  off.ClipBackend = "off";
  config::Config bad = FakeEngineSettings();
  bad.ClipBackend = "bad";
  for (auto [cfg, want] : {std::pair{off, "以图搜图未启用（需配置 TAVIK_CLIP_BACKEND=local 并重新扫描）"},
                           {bad, "以图搜图不可用: clip: 未知后端 \"bad\"（可选 off/local）（检查 TAVIK_CLIP_* 配置）"}}) {
    auto s = SearchServer(cfg, calls_);
    // The folder is not attached and there is no picture, yet the engine's message must be the one
    // returned.
    auto r = s->GetSearches().ExecuteSearchByImage({}, {"/nowhere"}, "", "", 0, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
  }
  // Nothing registered: even two pictures are not looked at.
  auto s = SearchServer(FakeEngineSettings(), calls_);
  // Giving both a path and Base64 is an error, and so is a .gif path. Success here shows that the
  // search returns before looking at either.
  auto out = Must(s->GetSearches().ExecuteSearchByImage({}, {}, "/x.gif", Unpadded(Picture("png")), 0, {}));
  EXPECT_EQ(Must(json::Marshal(out)), R"({"mode":"visual","total":0,"hits":[]})");
  EXPECT_EQ(calls_.clip_images, 0);
}

TEST_F(ImageSearchTest, EngineFailuresFailTheSearch) {
  const std::string b64 = Unpadded(Picture("png"));
  // The model name steers the fake engine: "fail" makes it return an error, "empty" makes it
  // return no vectors.
  for (auto [model, want] : {std::pair{"fail", "以图搜图失败: clip: 推理失败"},
                             {"empty", "以图搜图失败: 引擎返回 0 个向量，期望 1 个"}}) {
    config::Config cfg = FakeEngineSettings();
    cfg.ClipModel = model;
    auto s = Service(cfg);
    auto r = s->GetSearches().ExecuteSearchByImage({}, {}, "", b64, 0, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
    // The picture came as Base64, so a temporary file existed when the engine failed; it must go
    // on this way out too.
    EXPECT_THAT(Leftovers(), IsEmpty());
    s->Close();
  }
}

struct PictureCase {
  std::string name;
  // "<tmp>" in a path stands for a scratch directory outside TMPDIR.
  std::string path;
  std::string base64;  // "png", "png-padded", "jpeg", "webp", "gif", "garbage", "10MiB", "10MiB+1"
  std::string make;    // what to put at the path: "png", "10MiB", "10MiB+1", "fifo", ""
  std::string want_error;  // "<tmp>" and "<path>" (the canonical path) are filled in
};

// ImageSearchTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class QueryPictureTest : public ImageSearchTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(QueryPictureTest, AcceptsOnlyPicturesWithinTheLimit) {
  const PictureCase& c = GetParam();
  testsupport::TempDir scratch;  // made under the test's TMPDIR: removed before the check
  // Error messages name the resolved path, so the directory is resolved first in case the
  // temporary directory lies behind a link.
  const std::string dir = config::ResolvePath(scratch.path());
  const std::string path = strings::ReplaceAll(c.path, "<tmp>", dir);
  if (c.make == "png") Must(WriteFile(path, Picture("png")));
  // Exactly the limit must pass and one byte more must fail; the same pair is tested below on
  // decoded Base64.
  if (c.make == "10MiB") Must(WriteFile(path, Picture("jpeg", kTenMiB)));
  if (c.make == "10MiB+1") Must(WriteFile(path, Picture("jpeg", kTenMiB + 1)));
  if (c.make == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  }
  std::string b64;
  // 65 bytes leave a remainder of 2 when divided by 3: 87 characters unpadded, or 88 with one "=".
  // The two forms therefore really differ.
  if (c.base64 == "png") b64 = Unpadded(Picture("png", 65));
  if (c.base64 == "png-padded") b64 = base64::Std.Encode(Picture("png", 65));
  if (c.base64 == "jpeg" || c.base64 == "webp" || c.base64 == "gif") b64 = base64::Std.Encode(Picture(c.base64));
  // "*" at byte 4 is outside the Base64 alphabet, so both decoders refuse it; the expected message
  // names that position.
  if (c.base64 == "garbage") b64 = "iVBO*w0K";
  if (c.base64 == "10MiB") b64 = Unpadded(Picture("png", kTenMiB));
  if (c.base64 == "10MiB+1") b64 = Unpadded(Picture("png", kTenMiB + 1));

  auto s = Service();
  const auto start = std::chrono::steady_clock::now();
  auto out = s->GetSearches().ExecuteSearchByImage({}, {a_.Path()}, path, b64, 0, {});
  // Refused or read without hanging (the named pipe): a bound, scaled for
  // the sanitised build.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(std::chrono::seconds(10)));
  if (!c.want_error.empty()) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(),
              strings::ReplaceAll(strings::ReplaceAll(c.want_error, "<path>", config::ResolvePath(path)), "<tmp>", dir));
    // A refused picture must never reach the engine.
    EXPECT_EQ(calls_.clip_images, 0);
  } else {
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // Of the three grids in a_, the one whose score is not a number is dropped.
    EXPECT_EQ(out->Total, 2);
    ASSERT_EQ(calls_.images.size(), 1u);
    const testing::ImageSeen& seen = calls_.images[0];
    if (!b64.empty()) {
      // Written exclusively, for this process's user alone.
      EXPECT_THAT(seen.path, StartsWith(tmp_.path() + "/tavik-query-"));
      EXPECT_EQ(seen.mode, 0600u);
      // Removing "=" lets one decoder handle both forms. The engine must see the decoded size, not
      // the length of the text.
      EXPECT_EQ(seen.size, static_cast<int64_t>(Must(base64::RawStd.Decode(strings::ReplaceAll(b64, "=", ""))).size()));
    } else {
      EXPECT_EQ(seen.path, config::ResolvePath(path));
    }
  }
  s->Close();
  Must(RemoveAll(scratch.path()));
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// In "DotInADirectoryName" the last dot stands before a slash, so the path has no extension. In
// "Neither" the blank path is trimmed to nothing and counts as not given.
INSTANTIATE_TEST_SUITE_P(
    Pictures, QueryPictureTest,
    ::testing::Values(
        PictureCase{"UnpaddedPNG", "", "png", "", ""},
        PictureCase{"PaddedPNG", "", "png-padded", "", ""},
        PictureCase{"JPEG", "", "jpeg", "", ""},
        PictureCase{"WebP", "", "webp", "", ""},
        PictureCase{"GIF", "", "gif", "", "不支持的图片类型（image/gif，仅 jpg/png/webp）"},
        PictureCase{"NotBase64", "", "garbage", "", "image_base64 解码失败: illegal base64 data at input byte 4"},
        PictureCase{"TenMiBDecoded", "", "10MiB", "", ""},
        PictureCase{"TenMiBAndOneDecoded", "", "10MiB+1", "", "查询图片超过 10MB 上限"},
        PictureCase{"CapitalExtension", "<tmp>/Q.JPG", "", "png", ""},
        PictureCase{"GifRefusedUntouched", "<tmp>/missing.gif", "", "", "不支持的图片类型（仅 jpg/png/webp）"},
        PictureCase{"DotInADirectoryName", "<tmp>/shots.png/cover", "", "", "不支持的图片类型（仅 jpg/png/webp）"},
        PictureCase{"TenMiBFile", "<tmp>/big.jpeg", "", "10MiB", ""},
        PictureCase{"TenMiBAndOneFile", "<tmp>/big.jpeg", "", "10MiB+1", "查询图片超过 10MB 上限"},
        PictureCase{"Missing", "<tmp>/gone.webp", "", "",
                    "查询图片不可读: stat <path>: no such file or directory"},
        PictureCase{"NamedPipe", "<tmp>/pipe.jpg", "", "fifo", "查询图片不可读: <path> 不是普通文件"},
        PictureCase{"Both", "<tmp>/q.png", "png", "png", "image_path 与 image_base64 只能二选一"},
        PictureCase{"Neither", " ", "", "", "image_path 与 image_base64 必填其一"}),
    [](const auto& info) { return info.param.name; });

// The system calls end a path at a NUL byte: the picture before it must not
// be the one searched with.
TEST_F(ImageSearchTest, APathWithANulByteNamesNoPicture) {
  auto s = Service();
  const std::string picture = tmp_.Join("q.png");
  Must(WriteFile(picture, Picture("png")));
  // The whole string ends in ".png" and so passes the extension check, while a system call would
  // see only the existing q.png.
  const std::string nul = picture + std::string(1, '\0') + "x.png";
  auto out = s->GetSearches().ExecuteSearchByImage({}, {a_.Path()}, nul, "", 0, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "查询图片不可读: stat " + picture + "\\x00x.png: no such file or directory");
  EXPECT_EQ(calls_.clip_images, 0);
  Must(RemoveAll(picture));
  s->Close();
}

// The handler, over loopback HTTP.

struct Reply {
  int status = 0;
  std::string body;
};

Reply Send(const http::ClientRequest& req) {
  http::Client client;
  auto r = Must(client.Do(req));
  return {r.status, r.body};
}

// Gives one entry per hit in rank order, so a folder repeats when it has several hits.
std::vector<std::string> FoldersOf(const Reply& r) {
  std::vector<std::string> out;
  auto v = Must(json::Parse(r.body));
  for (const json::Value& h : *v.Find("hits")->if_array()) out.emplace_back(h.Find("folder")->AsString());
  return out;
}

TEST_F(ImageSearchTest, UploadsAreStoredWithAPictureExtensionAndRemoved) {
  auto s = Service();
  SearchHTTP api(*s);
  struct Row {
    std::string filename;
    std::string want_suffix;
  };
  // An extension that is not an accepted picture type, or none at all, becomes ".jpg"; accepted
  // ones are kept in lower case.
  for (const Row& row : {Row{"query", ".jpg"}, Row{"shot.WEBP", ".webp"}, Row{"a.gif", ".jpg"}, Row{"b.PNG", ".png"}}) {
    SCOPED_TRACE(row.filename);
    calls_.images.clear();
    const std::string bytes = Picture("png", 300);
    // The query names b_ and the form names a_, so the folders of the hits show which one was
    // used.
    http::ClientRequest req{.method = "POST", .url = api.URL("/api/search/image?folder=" + http::QueryEscape(b_.Path()))};
    req.form = {{.name = "image", .value = bytes, .filename = row.filename, .content_type = "image/png"},
                {.name = "folder", .value = " " + a_.Path() + " "},
                {.name = "limit", .value = "2"}};
    Reply r = Send(req);
    ASSERT_EQ(r.status, 200) << r.body;
    // The form's own field wins over the query's.
    EXPECT_THAT(FoldersOf(r), ElementsAre(a_.Path(), a_.Path()));
    ASSERT_EQ(calls_.images.size(), 1u);
    EXPECT_THAT(calls_.images[0].path, StartsWith(tmp_.path() + "/tavik-search-upload-"));
    EXPECT_TRUE(calls_.images[0].path.ends_with(row.want_suffix)) << calls_.images[0].path;
    // All 300 bytes must be on disk before the engine opens the file.
    EXPECT_EQ(calls_.images[0].size, 300);
    EXPECT_EQ(calls_.images[0].mode, 0600u);
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
  // Without form fields the query parameters count.
  http::ClientRequest req{.method = "POST",
                          .url = api.URL("/api/search/image?limit=2&folders=" + http::QueryEscape(b_.Path() + ",," + a_.Path()))};
  req.form = {{.name = "image", .value = Picture("jpeg"), .filename = "q.jpg"}};
  Reply r = Send(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(FoldersOf(r), ElementsAre(b_.Path(), a_.Path()));
  EXPECT_THAT(Leftovers(), IsEmpty());
  s->Close();
}

TEST_F(ImageSearchTest, UploadFailures) {
  auto s = Service();
  SearchHTTP api(*s);
  auto upload = [&](std::vector<http::FormPart> form) {
    http::ClientRequest req{.method = "POST", .url = api.URL("/api/search/image")};
    req.form = std::move(form);
    return Send(req);
  };
  Reply missing = upload({{.name = "picture", .value = Picture("png"), .filename = "q.png"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "缺少 image 图片文件\n");
  // Without a filename the part is an ordinary form value, so no file is found under the right
  // name either.
  Reply not_a_file = upload({{.name = "image", .value = Picture("png")}});
  EXPECT_EQ(not_a_file.status, 400);
  EXPECT_EQ(not_a_file.body, "缺少 image 图片文件\n");
  // Past the memory limit the part is spooled to disk, copied, and then
  // refused by the picture limit.
  Reply large = upload({{.name = "image", .value = Picture("png", kTenMiB + 1), .filename = "q.png"}});
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, "查询图片超过 10MB 上限\n");
  EXPECT_THAT(Leftovers(), IsEmpty());
  // Past the body limit nothing more is read or kept.
  Reply huge = upload({{.name = "image", .value = Picture("png", 12 << 20), .filename = "q.png"}});
  EXPECT_EQ(huge.status, 400);
  EXPECT_THAT(huge.body, StartsWith("解析上传图片失败: "));
  EXPECT_THAT(Leftovers(), IsEmpty());
  Reply not_png = upload({{.name = "image", .value = "hello", .filename = "q.png"}});
  EXPECT_EQ(not_png.status, 200) << "a named file is not sniffed; the engine decides";
  EXPECT_THAT(Leftovers(), IsEmpty());
  s->Close();
}

TEST_F(ImageSearchTest, JSONRequests) {
  auto s = Service();
  SearchHTTP api(*s);
  auto post = [&](std::string body) {
    return Send({.method = "POST", .url = api.URL("/api/search/image"), .body = std::move(body)});
  };
  // JSON is the way to send Base64 and a field list; the upload form reads neither.
  Reply ok = post(R"({"image_base64":")" + Unpadded(Picture("webp")) + R"(","folders":[")" + b_.Path() +
                  R"("],"fields":["type","id"]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, Sprintf(R"({"mode":"visual","total":1,"hits":[{"type":"grid","id":%d}]})", b_best_) + "\n");
  EXPECT_THAT(Leftovers(), IsEmpty());
  Reply gif = post(R"({"image_base64":")" + Unpadded(Picture("gif")) + R"("})");
  EXPECT_EQ(gif.status, 400);
  EXPECT_EQ(gif.body, "不支持的图片类型（image/gif，仅 jpg/png/webp）\n");
  // ReadJSON writes the error reply itself and the handler just returns, so the search is not
  // started.
  Reply bad = post("[1,");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith("请求体解析失败: "));
  EXPECT_THAT(Leftovers(), IsEmpty());

  // The GET request goes straight to the handler, without the server in between, and the small
  // writer below records the reply.
  auto req = http::testing::MakeRequest({.method = "GET", .target = "/api/search/image"});
  struct : http::ResponseWriter {
    http::Headers h;
    int code = 0;
    std::string body;
    http::Headers& header() override { return h; }
    // The first status wins, as on a real connection, where a status line cannot be taken back.
    void WriteHeader(int status) override { code = code ? code : status; }
    Result<void> Write(std::string_view data) override {
      body += data;
      return {};
    }
    Result<void> Flush() override { return {}; }
    int status() const override { return code; }
  } w;
  s->GetSearches().HandleSearchImage(w, *req);
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  s->Close();
}

}  // namespace
}  // namespace tavik::server
