// Version-1 and version-2 catalogues for the tests, made from the scripts
// those versions wrote, with real video files for their records.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "db/internal/schema.h"
#include "db/test_support.h"
#include "tests/support/media_fixtures.h"

namespace tavik::db::testing {

// A legacy catalogue at `file`, empty, of `version` (1 or 2).
class LegacyCatalogue {
 public:
  LegacyCatalogue(const std::string& file, int version) : conn_(Create(file)) {
    Must(conn_.Exec(internal::legacySchemaScript(version)));
    Must(conn_.Exec(Sprintf("PRAGMA user_version=%d", version)));
  }

  // A videos row as the legacy indexer wrote it; gives its row id.
  int64_t Video(const std::string& file, int64_t size, int64_t mtime,
                std::string_view status = "done") {
    auto st = Must(conn_.Prepare(
        "INSERT INTO videos (filepath, filename, size_bytes, mtime, duration, width, height, "
        "status, error, meta) VALUES (?1, ?2, ?3, ?4, 12.5, 320, 240, ?5, '', '{\"probe\":1}')"));
    Must(st.BindAll(file, path::Base(file), size, mtime, status));
    Must(st.Run());
    return conn_.LastInsertRowid();
  }
  // A videos row for the real file at `file`, its size and time as they are.
  int64_t VideoOf(const std::string& file, std::string_view status = "done") {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("stat " + file);
    return Video(file, st.st_size, st.st_mtim.tv_sec, status);
  }
  int64_t Segment(int64_t video, std::string_view text, double start = 0) {
    auto st = Must(conn_.Prepare(
        "INSERT INTO segments (video_id, start, \"end\", text) VALUES (?1, ?2, ?3, ?4)"));
    Must(st.BindAll(video, start, start + 1, text));
    Must(st.Run());
    return conn_.LastInsertRowid();
  }
  int64_t Shot(int64_t video, std::string_view description, double start = 0) {
    auto st = Must(conn_.Prepare(
        "INSERT INTO shots (video_id, start, \"end\", grid_image, description) "
        "VALUES (?1, ?2, ?3, 'frames/g.jpg', ?4)"));
    Must(st.BindAll(video, start, start + 5, description));
    Must(st.Run());
    return conn_.LastInsertRowid();
  }
  // Version 2 only.
  void Vector(std::string_view kind, int64_t item, int64_t video, std::string_view model = "m") {
    auto st = Must(conn_.Prepare(
        "INSERT INTO embeddings (kind, item_id, video_id, model, dim, vec) "
        "VALUES (?1, ?2, ?3, ?4, 1, x'0000803f')"));
    Must(st.BindAll(kind, item, video, model));
    Must(st.Run());
  }
  void KV(std::string_view k, std::string_view v) {
    auto st = Must(conn_.Prepare("INSERT INTO kv (k, v) VALUES (?1, ?2)"));
    Must(st.BindAll(k, v));
    Must(st.Run());
  }

  sqlite::Connection& conn() { return conn_; }
  void Close() { Must(conn_.Close()); }

 private:
  static sqlite::Connection Create(const std::string& file) {
    Must(MakeDirs(path::Dir(file)));
    sqlite::OpenOptions options;
    options.foreign_keys = true;
    return Must(sqlite::Connection::Open(file, options));
  }

  sqlite::Connection conn_;
};

// A real video file at `dir`/`name`: a copy of a generated test video of
// `seconds` (so different lengths are different contents), its time set.
inline std::string VideoFile(const TempDir& dir, std::string_view name, double seconds,
                             int64_t mtime = 1600000000) {
  auto made = testsupport::TestVideo({.seconds = seconds, .audio = false});
  if (!made) throw std::runtime_error(made.error().message());
  const std::string file = dir / name;
  Must(MakeDirs(path::Dir(file)));
  Must(WriteFile(file, Must(ReadFile(*made))));
  SetMtime(file, mtime);
  return file;
}

// The content hash as the sha256sum program computes it.
inline std::string Sha256sum(const std::string& file) {
  std::string cmd = "sha256sum '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen sha256sum");
  char out[65] = {};
  const size_t n = fread(out, 1, 64, p);
  pclose(p);
  if (n != 64) throw std::runtime_error("sha256sum gave no digest for " + file);
  return std::string(out, 64);
}

}  // namespace tavik::db::testing
