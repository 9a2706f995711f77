/*
 * Checks that a model directory holds the files its model needs, as non-empty regular files
 * reached without symbolic links, and that their opening bytes do not look like a failed download.
 * Validate takes the path list from RequiredFiles and hands each path to ValidateRequired, which
 * ends by sniffing the file's content. The first failure stops the run and is returned. Unpack
 * draws on the same list, so what is extracted and what is checked agree.
 */
#include "asrmodels/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::asrmodels {
namespace {

constexpr size_t kSniffBytes = 4096;
// The first line of a Git LFS pointer file, version 1.
constexpr std::string_view kLfsPointer = "version https://git-lfs.github.com/spec/v1";

Result<struct stat> Lstat(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", p, errno));
  return st;
}

Result<std::string> ReadHead(const std::string& p) {
  OwnedFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(Error::FromErrno("open", p, errno));
  std::string buf(kSniffBytes, '\0');
  size_t got = 0;
  // One read may return less than asked, so this repeats until the buffer is full or the file
  // ends; a shorter file gives a shorter result.
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno("read", p, errno);
      return Fail(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  buf.resize(got);
  return buf;
}

// Catches the two ways a download goes wrong while still producing a file:
// a Git LFS pointer in place of the object, and an HTML error page.
Result<void> ValidateFileSanity(const std::string& file, int64_t size) {
  std::string ext = strings::AsciiLower(path::Ext(file));
  // The extension is lowercased first, so a 500-byte "M.ONNX" is refused while a 500-byte
  // "tokens.txt" gets past this step.
  int64_t min = (ext == ".onnx" || ext == ".ort") ? 1024 : 2;
  if (size < min) return Fail(Errorf("文件过小（%d 字节，最少 %d）", size, min));

  auto head = ReadHead(file);
  if (!head) return Fail(head.error());
  std::string_view text = *head;
  // A UTF-8 byte order mark has to go before the trimming, or the prefix tests below would miss
  // the text behind it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string lower = strings::AsciiLower(strings::TrimSpace(text));
  if (lower.starts_with(kLfsPointer)) {
    return Fail("下载到的是 Git LFS 指针文件，不是模型数据（下载源异常）");
  }
  for (std::string_view start : {"<!doctype html", "<html", "<head", "<body"}) {
    if (lower.starts_with(start)) return Fail("下载到的是网页而非模型数据（下载源异常）");
  }
  // Finds a tag that follows something else, such as a leading comment, but only within the
  // sniffed head.
  if (lower.find("<html>") != std::string::npos || lower.find("<html ") != std::string::npos) {
    return Fail("下载到的是网页而非模型数据（下载源异常）");
  }
  return {};
}

// Walks `rel` below `dir` one component at a time with lstat, so that no
// symbolic link anywhere on the way is followed.
Result<void> ValidateRequired(const std::string& dir, const std::string& rel) {
  std::vector<std::string> parts = strings::Split(rel, "/");
  std::string at = dir;
  for (size_t i = 0; i < parts.size(); ++i) {
    at = path::Join(at, parts[i]);
    // For "a/b.onnx", "a" must be a directory and "a/b.onnx" a regular file; lstat reports a link
    // as neither, so both tests refuse it.
    auto st = Lstat(at);
    if (!st) return Fail(Errorf("必需文件 %s: %w", rel, st.error()));
    bool last = i + 1 == parts.size();
    if (!last) {
      if (!S_ISDIR(st->st_mode)) return Fail(Errorf("必需路径 %s 不是目录", at));
      continue;
    }
    if (!S_ISREG(st->st_mode) || st->st_size <= 0) {
      return Fail(Errorf("必需文件 %s 必须是非空常规文件", rel));
    }
    if (auto r = ValidateFileSanity(at, st->st_size); !r) {
      return Fail(Errorf("必需文件 %s: %w", rel, r.error()));
    }
  }
  return {};
}

bool ValidFlagName(std::string_view key) {
  return !key.empty() && key.front() != '-' && key.find_first_of("= \t\n") == std::string_view::npos;
}

}  // namespace

namespace internal {

Result<std::vector<std::string>> RequiredFiles(const Model& model) {
  std::vector<std::string> paths = model.required;
  for (const auto& [key, file] : model.files) {
    if (!ValidFlagName(key)) return Fail(Errorf("invalid model flag %q", key));
    paths.push_back(file);
  }
  if (paths.empty()) return Fail(Errorf("model %s has no required files", model.id));
  for (const std::string& p : paths) {
    if (!SafeRelative(p)) return Fail(Errorf("unsafe required filename %q", p));
  }
  // unique drops only adjacent duplicates, hence the sort. A path listed both in `required` and
  // `files` then counts once, which Unpack needs when it tests for a single required file.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace internal

Result<void> Validate(const std::string& model_dir, const Model& model) {
  if (!model.unavailable_reason.empty()) {
    return Fail(Errorf("模型 %s 不可用: %s", model.id, model.unavailable_reason));
  }
  auto required = internal::RequiredFiles(model);
  if (!required) return Fail(required.error());
  // lstat also refuses a model directory that is itself a link.
  auto st = Lstat(model_dir);
  if (!st) return Fail(Errorf("模型目录: %w", st.error()));
  if (!S_ISDIR(st->st_mode)) return Fail("模型目录必须是一个真实目录");
  for (const std::string& rel : *required) {
    if (auto r = ValidateRequired(model_dir, rel); !r) return r;
  }
  return {};
}

}  // namespace tavik::asrmodels
