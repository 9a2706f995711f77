// Where VSX files live, and their atomic save and bounded load.
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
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

// A failed read of a document in this component's words; the system's own
// errors pass unchanged.
Error DocumentReadError(const Error& err) {
  const RegularFileRefusal* refused = As<RegularFileRefusal>(err);
  if (!refused) return err;
  if (refused->reason == RegularFileRefusal::Reason::kNotRegular) return Error("不是普通文件");
  return Errorf("文件过大（%d 字节，上限 %d 字节）", refused->size, static_cast<int64_t>(kMaxDocumentBytes));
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
  auto data = ReadRegularFile(file, static_cast<int64_t>(kMaxDocumentBytes));
  if (!data) return Fail(Errorf("vsx: 读取 %s: %w", file, DocumentReadError(data.error())));
  return Parse(*data);
}

}  // namespace tavik::vsx
