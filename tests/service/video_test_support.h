// Helpers of the video and asset endpoint tests: requests to the service,
// hand-made catalogue rows in a real catalogue, stills made by ffmpeg.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/json/value.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/must.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice::videos {

inline WireReply Get(Service& svc, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Do(svc, {.method = "GET", .target = target, .headers = std::move(headers)});
}

// A query value percent-encoded (everything but unreserved characters).
inline std::string Enc(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned: a negative char would be invalid for isalnum and would give a
  // negative index into the digit table.
  for (unsigned char c : s) {
    // A slash is also left as it is, so folder paths pass through with their separators.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, becomes "%20", and "中" becomes "%E4%B8%AD",
      // one escape per UTF-8 byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The condition is tested before the clock, so it runs at least once, even with a limit of zero.
inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using testsupport::Must;

// Gives 64 lower-case hex digits, the shape the endpoints demand: 10 becomes 63 zeros followed by
// "a".
inline std::string VideoID(uint64_t n) { return Sprintf("%064x", n); }

inline std::unique_ptr<db::DB> OpenCatalogue(const std::string& folder) {
  return Must(db::DB::Open(db::IndexDBPath(folder)));
}

// A catalogue row for `file` (absolute) with the status given.
inline db::Video AddVideoRow(db::DB& catalogue, uint64_t n, const std::string& file, std::string_view status) {
  // Nothing here looks at the disk: size, time and dimensions are fixed, so a row may name a file
  // that does not exist.
  db::Video v;
  v.ID = VideoID(n);
  v.Filepath = file;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  v.Filename = file.substr(file.rfind('/') + 1);
  v.SizeBytes = 100;
  v.Mtime = 1700000000;
  v.Duration = 4;
  v.Width = 320;
  v.Height = 240;
  v.Status = std::string(status);
  Must(catalogue.UpsertVideo(v));
  return v;
}

inline void WriteAt(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Must(WriteFile(path, data));
}

// Takes the fixture's Result unopened, so a failed ffmpeg run is reported here. The ASSERT returns
// from this helper only, not from its caller.
inline void CopyAt(const Result<std::string>& from, const std::string& to) {
  ASSERT_TRUE(from) << from.error().message();
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(*from, to, std::filesystem::copy_options::overwrite_existing);
}

// Two distinct JPEG stills, one frame each.
inline Result<std::string> StillA() {
  // A test pattern here and plain red in the other still give different bytes, so a test can tell
  // which one was served.
  return testsupport::FFmpegFixture(".jpg", {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"});
}
inline Result<std::string> StillB() {
  return testsupport::FFmpegFixture(".jpg", {"-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1"});
}

inline std::string FileText(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<unreadable>";
}

// A missing key and an empty string look the same to the caller; use Find where the difference
// matters.
inline std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m == nullptr ? "" : std::string(m->AsString());
}
// A missing key and a value that is not an integer both give -1.
inline int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m == nullptr ? -1 : m->ToInt64().value_or(-1);
}

// Opening a pipe for reading blocks until a writer comes, so a handler that simply opened this
// path would hang.
inline void MakeFifo(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

}  // namespace tavik::testservice::videos
