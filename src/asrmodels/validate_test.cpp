/*
 * Builds small model directories in a TempDir and checks what Validate answers, mostly by
 * comparing the whole error message, so a changed wording or a changed order of checks fails here.
 * Put writes the files and TwoFileModel describes a model that needs two of them. Each failing
 * case breaks one thing and keeps sound whatever is looked at before it, because Validate stops at
 * the first problem. The last two tests turn to the description itself: how RequiredFiles orders
 * paths, and which descriptions are refused whatever the directory holds.
 */
#include "asrmodels/validate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik::asrmodels {
namespace {

using testsupport::TempDir;

// Makes the parent directories first, so `rel` may name a file in a directory that does not exist
// yet. An ASSERT that fails here returns from Put only: the test is marked failed but its body
// goes on.
void Put(const std::string& dir, const std::string& rel, std::string_view data) {
  std::string p = path::Join(dir, rel);
  ASSERT_TRUE(MakeDirs(path::Dir(p)).has_value());
  ASSERT_TRUE(WriteFile(p, data).has_value());
}

Model TwoFileModel() {
  Model m;
  m.id = "m";
  // Each entry pairs a command-line option with a path relative to the model directory. In byte
  // order model.int8.onnx comes before tokens.txt, so a fault in the model file is reported first.
  m.files = {{"sense-voice-model", "model.int8.onnx"}, {"tokens", "tokens.txt"}};
  return m;
}

// 2048 bytes clear the 1024-byte minimum for an .onnx file, and the repeated byte resembles
// neither a pointer file nor a web page, so this content passes every check.
const std::string kOnnx(2048, '\x08');
const std::string kLfs =
    "version https://git-lfs.github.com/spec/v1\n"
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
    "size 12345\n";

TEST(ValidateTest, AcceptsCompleteDirectory) {
  TempDir d;
  Put(d.path(), "model.int8.onnx", kOnnx);
  Put(d.path(), "tokens.txt", "a 0\nb 1\n");
  EXPECT_TRUE(Validate(d.path(), TwoFileModel()).has_value());
}

struct ContentCase {
  std::string_view name;
  std::string model, tokens;
  std::string want;
};

TEST(ValidateTest, ContentTestsOfRequiredFiles) {
  // Cases about tokens.txt pair it with the sound kOnnx, or the model file would fail first. The
  // sizes sit just under the limits: 1023 against 1024 for the model, 1 against 2 for the tokens.
  // The pointer text is shorter than 1024 bytes, so as a model it is refused for its size and only
  // as tokens.txt is it recognised for what it is. The last case hides the tag behind four other
  // characters, so looking at the start of the file alone would not find it.
  const ContentCase cases[] = {
      {"onnx too small", std::string(1023, 'x'), "ab",
       "必需文件 model.int8.onnx: 文件过小（1023 字节，最少 1024）"},
      {"tokens too small", kOnnx, "a", "必需文件 tokens.txt: 文件过小（1 字节，最少 2）"},
      {"lfs pointer as onnx fails on size", kLfs, "ab",
       "必需文件 model.int8.onnx: 文件过小（" + std::to_string(kLfs.size()) + " 字节，最少 1024）"},
      {"lfs pointer as tokens", kOnnx, kLfs,
       "必需文件 tokens.txt: 下载到的是 Git LFS 指针文件，不是模型数据（下载源异常）"},
      {"indented lfs pointer", kOnnx, "\xEF\xBB\xBF  \n" + kLfs,
       "必需文件 tokens.txt: 下载到的是 Git LFS 指针文件，不是模型数据（下载源异常）"},
      {"html after bom and blanks", kOnnx, "\xEF\xBB\xBF\n\n  <HTML lang=en><body>404</body>",
       "必需文件 tokens.txt: 下载到的是网页而非模型数据（下载源异常）"},
      {"doctype", kOnnx, "<!DOCTYPE html>\n<p>x", "必需文件 tokens.txt: 下载到的是网页而非模型数据（下载源异常）"},
      {"html inside", "junk<html>" + kOnnx, "ab",
       "必需文件 model.int8.onnx: 下载到的是网页而非模型数据（下载源异常）"},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Put(d.path(), "model.int8.onnx", c.model);
    Put(d.path(), "tokens.txt", c.tokens);
    auto r = Validate(d.path(), TwoFileModel());
    // Must be an ASSERT: error() may be asked for only when the result holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ValidateTest, HtmlPastTheFirstBlockIsNotLookedAt) {
  TempDir d;
  // The tag begins at offset 4096, right after the filler, so the block that is searched must end
  // there or earlier. Searching further into the file would turn this success into a failure.
  Put(d.path(), "model.int8.onnx", std::string(4096, 'x') + "<html>");
  Put(d.path(), "tokens.txt", "ab");
  EXPECT_TRUE(Validate(d.path(), TwoFileModel()).has_value());
}

TEST(ValidateTest, RefusesLinksAndNonFiles) {
  TempDir d;
  // A complete directory that serves as the target of both links below, so those refusals can come
  // only from the link and not from what it points to.
  std::string real = path::Join(d.path(), "real");
  Put(real, "model.int8.onnx", kOnnx);
  Put(real, "tokens.txt", "ab");

  std::string linked_dir = path::Join(d.path(), "linked");
  ASSERT_EQ(::symlink(real.c_str(), linked_dir.c_str()), 0);
  auto r = Validate(linked_dir, TwoFileModel());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "模型目录必须是一个真实目录");

  std::string with_link = path::Join(d.path(), "withlink");
  Put(with_link, "model.int8.onnx", kOnnx);
  // The model file is a real one and passes, which leaves the linked tokens.txt as the only thing
  // to refuse.
  ASSERT_EQ(::symlink(path::Join(real, "tokens.txt").c_str(),
                      path::Join(with_link, "tokens.txt").c_str()), 0);
  r = Validate(with_link, TwoFileModel());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "必需文件 tokens.txt 必须是非空常规文件");

  std::string with_dir = path::Join(d.path(), "withdir");
  Put(with_dir, "model.int8.onnx", kOnnx);
  // MakeDirs creates tokens.txt itself as a directory: the name exists but is no regular file.
  ASSERT_TRUE(MakeDirs(path::Join(with_dir, "tokens.txt")).has_value());
  r = Validate(with_dir, TwoFileModel());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "必需文件 tokens.txt 必须是非空常规文件");

  std::string with_empty = path::Join(d.path(), "withempty");
  Put(with_empty, "model.int8.onnx", kOnnx);
  // Zero bytes get the message for something that is not a non-empty regular file, not the one for
  // a file below the 2-byte minimum, so emptiness has to be tested before size.
  Put(with_empty, "tokens.txt", "");
  r = Validate(with_empty, TwoFileModel());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "必需文件 tokens.txt 必须是非空常规文件");
}

TEST(ValidateTest, MissingThingsKeepTheirCause) {
  TempDir d;
  auto r = Validate(path::Join(d.path(), "nope"), TwoFileModel());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "模型目录: lstat " + path::Join(d.path(), "nope") + ": no such file or directory");
  // The added prefix must not hide the cause: callers can still tell a missing path from other
  // failures.
  EXPECT_TRUE(IsNotExist(r.error()));

  // Only the second required file is written, so the error has to name the first, model.int8.onnx.
  Put(d.path(), "tokens.txt", "ab");
  r = Validate(d.path(), TwoFileModel());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "必需文件 model.int8.onnx: lstat " +
                                     path::Join(d.path(), "model.int8.onnx") +
                                     ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(ValidateTest, IntermediateComponentMustBeADirectory) {
  TempDir d;
  // A regular file stands where the path exp/encoder.onnx needs a directory. The error must name
  // that component, not the file below it.
  Put(d.path(), "exp", "not a dir");
  Model m;
  m.id = "m";
  m.files = {{"encoder", "exp/encoder.onnx"}};
  auto r = Validate(d.path(), m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "必需路径 " + path::Join(d.path(), "exp") + " 不是目录");
}

TEST(ValidateTest, RequiredPathsAreSortedAndUnique) {
  Model m;
  m.id = "m";
  // The paths come from `required` this time, with `files` left empty, and hold one repeat and the
  // wrong order.
  m.required = {"b.txt", "a.onnx", "b.txt"};
  auto files = internal::RequiredFiles(m);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"a.onnx", "b.txt"}));

  // Nothing exists in this directory, so both files are missing; that a.onnx is named shows that
  // Validate goes through the sorted list.
  TempDir d;
  auto r = Validate(d.path(), m);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("必需文件 a.onnx: ")) << r.error().message();
}

TEST(ValidateTest, UnusableModelDescriptions) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> files;
    std::string unavailable;
    std::string want;
  } cases[] = {
      {"dash", {{"-tokens", "t.txt"}}, "", R"(invalid model flag "-tokens")"},
      {"equals", {{"tokens=x", "t.txt"}}, "", R"(invalid model flag "tokens=x")"},
      {"space", {{"a b", "t.txt"}}, "", R"(invalid model flag "a b")"},
      {"empty key", {{"", "t.txt"}}, "", R"(invalid model flag "")"},
      {"none", {}, "", "model m has no required files"},
      {"escape", {{"tokens", "../t.txt"}}, "", R"(unsafe required filename "../t.txt")"},
      {"absolute", {{"tokens", "/etc/passwd"}}, "", R"(unsafe required filename "/etc/passwd")"},
      {"unavailable", {{"tokens", "t.txt"}}, "许可证问题", "模型 m 不可用: 许可证问题"},
  };
  // One empty directory serves all cases. No t.txt is ever written, so a check of the files made
  // before the check of the description would report a missing file instead of the expected text.
  TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    m.id = "m";
    m.files = c.files;
    m.unavailable_reason = c.unavailable;
    auto r = Validate(d.path(), m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavik::asrmodels
