/*
 * Loads the real runtime, then four paths that each stop Library::Load at a different step: the
 * file check, dlopen, the lookup of the entry symbol and the request for the API version. Each
 * error must name the path and the reason.
 */
#include "platform/ort/library.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/ort/testing/make_model.h"

namespace tavik::ort {
namespace {

TEST(LibraryTest, LoadsTheBundledRuntime) {
  Result<Library> lib = Library::Load(testing::LibraryPathForTesting());
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  EXPECT_EQ(lib->version(), "1.30.0");
  EXPECT_NE(lib->api(), nullptr);
}

std::string NotALibrary() {
  std::string p = std::string(TAVIK_BINARY_DIR) + "/ort-test-not-a-library.so";
  // A failed write is only recorded, and the path is returned regardless, because a function that
  // returns a value cannot use ASSERT.
  if (Result<void> r = WriteFile(p, "this is text, not code\n"); !r) ADD_FAILURE() << r.error().message();
  return p;
}

struct BadLibraryCase {
  std::string name;
  std::string path;
  std::string want_in_message;
  bool not_exist = false;
};

TEST(LibraryTest, RejectsWhatIsNotAUsableRuntime) {
  const std::string missing = std::string(TAVIK_BINARY_DIR) + "/no-such-dir/libonnxruntime.so";
  const BadLibraryCase cases[] = {
      {"missing", missing, missing + ": no such file or directory", true},
      {"not a shared library", NotALibrary(), "ort-test-not-a-library.so"},
      {"another library", TAVIK_ORT_ZLIB, "not ONNX Runtime (no OrtGetApiBase)"},
      {"too old", TAVIK_ORT_FAKE_OLD_RUNTIME, "version 1.16.3 is too old (C API 29 or later"},
  };
  for (const BadLibraryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Library> lib = Library::Load(c.path);
    ASSERT_FALSE(lib.has_value());
    EXPECT_NE(lib.error().message().find(c.want_in_message), std::string::npos)
        << lib.error().message();
    EXPECT_NE(lib.error().message().find(c.path), std::string::npos) << lib.error().message();
    // Only the missing file may satisfy IsNotExist; a file that exists but is unusable must not
    // look absent to callers.
    EXPECT_EQ(IsNotExist(lib.error()), c.not_exist);
  }
}

}  // namespace
}  // namespace tavik::ort
