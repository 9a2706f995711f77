// Where VSX files live, and their atomic save and bounded load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "vsx/doc.h"

namespace tavik::vsx {

namespace {

// A video id names one file in the sources directory; one holding a slash
// would name a file elsewhere.
Result<void> CheckVideoID(std::string_view video_id) {
  if (video_id.empty() || video_id.find('/') != std::string_view::npos ||
      video_id.find('\0') != std::string_view::npos) {
    return Fail(Errorf("vsx: video id 不合法: %q", video_id));
  }
  return {};
}

// The whole regular file at `path`, refused above kMaxDocumentBytes.
Result<std::string> ReadBounded(const std::string& path) {
  // O_NONBLOCK keeps a named pipe in the file's place from blocking the open.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("不是普通文件"));
  auto too_large = [](int64_t size) {
    return Fail(
        Errorf("文件过大（%d 字节，上限 %d 字节）", size, static_cast<int64_t>(kMaxDocumentBytes)));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) return too_large(st.st_size);
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // The file grew since the stat; read on up to the limit.
      if (data.size() > kMaxDocumentBytes) return too_large(static_cast<int64_t>(got));
      data.resize(std::min(data.size() * 2, kMaxDocumentBytes + 1));
    }
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

std::string SourcesDir(std::string_view folder) {
  return path::Join({folder, ".tavik", "sources"});
}

std::string VSXPath(std::string_view folder, std::string_view video_id) {
  return path::Join(SourcesDir(folder), std::string(video_id) + ".vsx");
}

std::string AnchorsDir(std::string_view folder, std::string_view video_id) {
  return path::Join(SourcesDir(folder), std::string(video_id) + "_anchors");
}

Result<std::string> Doc::SaveFile(std::string_view folder, std::string_view video_id) {
  if (auto valid = Validate(); !valid) return Fail(valid.error());
  if (auto ok = CheckVideoID(video_id); !ok) return Fail(ok.error());
  // Never the folder itself: one that went while the document was written
  // stays gone.
  if (auto made = MakeDirsBelow(std::string(folder), SourcesDir(folder), 0755); !made) {
    return Fail(Errorf("vsx: 创建目录: %w", made.error()));
  }
  auto data = Write();
  if (!data) return Fail(data.error());
  std::string file = VSXPath(folder, video_id);
  // Through a temporary sibling and a rename: a crash or a full disk in the
  // middle leaves the previous file whole, and a reader never sees half a file.
  if (auto written = WriteFileAtomic(file, *data, 0644); !written) {
    return Fail(Errorf("vsx: 写入 %s: %w", file, written.error()));
  }
  return file;
}

Result<Doc> LoadFile(std::string_view folder, std::string_view video_id) {
  if (auto ok = CheckVideoID(video_id); !ok) return Fail(ok.error());
  std::string file = VSXPath(folder, video_id);
  auto data = ReadBounded(file);
  if (!data) return Fail(Errorf("vsx: 读取 %s: %w", file, data.error()));
  return Parse(*data);
}

}  // namespace tavik::vsx
