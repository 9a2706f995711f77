/*
 * Downloads files and archives over https for the doctor's installers and unpacks the archives. A
 * single file goes to disk through the downloader. A tar archive passes through StreamBody, where
 * a worker thread fills a bounded queue and the caller's thread empties it, so unpacking runs
 * while data still arrives. A zip takes the same stream into a temporary file first and is
 * unpacked from there. Destroying the body stops the transfer and joins its thread, so the Fetcher
 * must outlive every body made from it.
 */
#include "doctor/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/file.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "config/paths.h"
#include "doctor/internal/download.h"
#include "doctor/internal/unpack.h"
#include "platform/archive/archive.h"

namespace tavik::doctor {
namespace {

using namespace std::chrono_literals;

// How far a transfer may run ahead of the reader of its body.
constexpr size_t kReadAhead = size_t{4} << 20;
// 32 << 20 is 33554432 bytes, so a progress line appears at most once for each 32 MiB.
constexpr int64_t kProgressStep = int64_t{32} << 20;

// The body's reader went away; ends the transfer it no longer reads.
const Error ErrReaderGone = Error::Sentinel("download: reader closed");

// The status text is a format string, so a %2F in the URL must become %%2F or it would be read as
// a directive.
std::string EscapePercent(std::string_view s) { return strings::ReplaceAll(s, "%", "%%"); }

// Every download of this component: https all the way, at most ten requests
// a chain, no limit on the transfer but the Context.
http::DownloadPolicy Policy(const std::string& url) {
  http::DownloadPolicy p;
  p.schemes = {"https"};
  // Redirects are held to https as well, so a chain cannot continue over plain http.
  p.redirect_schemes = {"https"};
  p.max_requests = 10;
  p.connect_timeout = 15s;
  p.header_timeout = 60s;
  p.timeout = Duration::zero();
  p.progress_interval = Duration::zero();
  p.texts.status = "下载 " + EscapePercent(url) + ": HTTP %d";
  return p;
}

// What a failed download reports: the status text as it is, a local file
// error unchanged, anything else (transport, refusals, the Context) as
// "下载 <url>: <cause>", the cause still recognisable.
Error DownloadError(const std::string& url, const Error& err) {
  if (Is(err, http::ErrHTTPStatus) || err.code()) return err;
  return Errorf("下载 %s: %w", url, err);
}

// A body filled by the transfer running on `worker_`. The reader waits for
// data, the transfer for room; either side's end wakes the other.
class StreamBody : public internal::Body {
 public:
  // Blocks until the reply's head is accepted or the transfer ends. The caller therefore gets
  // either a body whose size is settled or the error; a failure after the head shows up in Read.
  static Result<std::unique_ptr<internal::Body>> Start(const Fetcher& fetcher, const std::string& url,
                                                       const Logf& logf, const Context& ctx) {
    std::unique_ptr<StreamBody> body(new StreamBody(ctx));
    StreamBody* b = body.get();
    // The URL and the policy are copied into the thread, the Fetcher is only referenced. The
    // transfer runs on the Context of stop_, so the destructor can cancel it without cancelling
    // the caller's.
    b->worker_ = std::jthread([b, &fetcher, url, policy = Policy(url), transfer = b->stop_.context()] {
      b->Transfer(fetcher, url, policy, transfer);
    });
    std::unique_lock lock(b->mu_);
    // done_ must be part of the condition: a transfer that fails before its head never sets head_,
    // and the wait would not end.
    b->cv_.wait(lock, [b] { return b->head_ || b->done_; });
    if (!b->head_) {
      Error err = b->error_.value_or(Error("no response"));
      lock.unlock();
      return Fail(DownloadError(url, err));
    }
    // total_ is known only after the head. Read uses progress_ without testing it, which holds
    // because no body is handed out before this point.
    b->progress_.emplace(b->total_, logf);
    return std::unique_ptr<internal::Body>(std::move(body));
  }

  // The order matters. closed_ and the notification free a sink waiting for room, Cancel ends a
  // wait on the network, and assigning an empty jthread then joins the worker. Joining first would
  // wait for a transfer that had not been told to stop.
  ~StreamBody() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    stop_.Cancel();  // a transfer waiting on the network ends too
    worker_ = {};
  }

  // Takes from one chunk at a time, so short reads are normal: a 10-byte chunk read with a 4-byte
  // buffer gives 4, 4 and 2. Zero marks the end, so callers must pass a non-empty buffer. Chunks
  // already queued are delivered before the error of a broken transfer.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !chunks_.empty() || done_; });
      if (chunks_.empty()) {
        if (error_) return Fail(*error_);
        return 0;
      }
      std::string& front = chunks_.front();
      n = std::min(buf.size(), front.size() - offset_);
      std::copy_n(front.data() + offset_, n, buf.data());
      offset_ += n;
      buffered_ -= n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    // Wakes a sink that waits for buffered_ to fall below the limit.
    cv_.notify_all();
    progress_->Add(static_cast<int64_t>(n));
    return n;
  }

  // Read without the lock: total_ is set in the same locked step as head_, and Start has waited
  // for that before returning the body. It is 0 when the reply gave no length.
  int64_t total() const override { return total_; }

 private:
  explicit StreamBody(const Context& ctx) : stop_(ctx) {}

  void Transfer(const Fetcher& fetcher, const std::string& url, const http::DownloadPolicy& policy,
                const Context& ctx) {
    auto on_head = [this](const http::DownloadHead& h) -> Result<void> {
      {
        std::lock_guard lock(mu_);
        head_ = true;
        total_ = h.content_length.value_or(0);
      }
      cv_.notify_all();
      return {};
    };
    auto sink = [this](std::string_view chunk) -> Result<void> {
      {
        std::unique_lock lock(mu_);
        // Room is tested before the chunk is added, so the queue can pass the limit by one chunk:
        // with one byte of room left, a whole chunk still goes in. Testing closed_ too keeps the
        // worker from waiting for a reader that has gone.
        cv_.wait(lock, [this] { return closed_ || buffered_ < kReadAhead; });
        if (closed_) return Fail(ErrReaderGone);
        chunks_.emplace_back(chunk);
        buffered_ += chunk.size();
      }
      cv_.notify_all();
      return {};
    };
    Result<http::Downloaded> got = fetcher.downloader().Fetch(url, policy, on_head, sink, {}, ctx);
    {
      // The error is stored under the same lock as done_, so a reader that sees the end also sees
      // why it came.
      std::lock_guard lock(mu_);
      done_ = true;
      if (!got) error_ = got.error();
    }
    cv_.notify_all();
  }

  CancelSource stop_;  // the transfer's own, linked to the caller's Context
  std::optional<internal::progressReader> progress_;  // reader side only

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;    // into chunks_.front()
  size_t buffered_ = 0;  // bytes in chunks_ not yet read
  bool head_ = false;    // the final reply passed its checks
  bool done_ = false;    // the transfer ended
  bool closed_ = false;  // the reader went away
  int64_t total_ = 0;
  std::optional<Error> error_;

  std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace

Logf Discard() {
  return [](std::string_view, std::initializer_list<FmtArg>) {};
}

Fetcher::Fetcher(ReleaseSources sources, http::DownloaderOptions options)
    : sources_(std::move(sources)), downloader_(std::move(options)) {}

// Built on first use, which the language makes safe between threads, and never deleted, so it
// stays valid while other static objects are destroyed.
const Fetcher& ProcessFetcher() {
  static const Fetcher* const fetcher = new Fetcher();
  return *fetcher;
}

std::string toolsDir() { return path::Join(config::DefaultDataDir(), "tools"); }

// stat follows symbolic links, so a link to a non-empty regular file counts. A failed stat for
// whatever reason reads as false.
bool nonemptyFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A state without a label comes back unchanged, so it still appears in the log.
std::string installStateCN(std::string_view state) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"error", "失败"},       {"ready", "已完成"},      {"waiting", "排队中"},
      {"canceled", "已取消"},  {"cancelled", "已取消"},  {"extracting", "解压中"},
      {"validating", "校验中"}, {"downloading", "下载中"},
  };
  for (const auto& [s, label] : kLabels) {
    if (s == state) return std::string(label);
  }
  return std::string(state);
}

// The file is opened and closed at once just to report a missing or unreadable archive with its
// path and errno; the extractors take the path again. A name that ends in neither .zip, .tgz nor
// .tar.gz is read as a bzip2 tar.
Result<void> ExtractArchiveFile(const std::string& archive_path, const std::string& dir,
                                const MemberFilter& filter, const Logf& logf) {
  OwnedFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", archive_path, errno));
  fd.reset();
  if (archive_path.ends_with(".zip")) return internal::extractZipFile(archive_path, dir, filter, logf);
  bool gz = archive_path.ends_with(".tgz") || archive_path.ends_with(".tar.gz");
  auto reader = archive::Open(archive_path, gz ? archive::Format::kTarGzip : archive::Format::kTarBzip2, {}, {});
  if (!reader) return Fail(reader.error());
  return internal::extractTarMembers(**reader, dir, filter, logf);
}

namespace internal {

// lastMB_ holds the number of the last 32 MiB step reported, not megabytes. If 70 MiB arrive in
// one call, the step is 2 and a single line is logged; the next comes at 96 MiB.
void progressReader::Add(int64_t n) {
  n_ += n;
  if (!logf_) return;
  int64_t step = n_ / kProgressStep;
  if (step <= lastMB_) return;
  lastMB_ = step;
  if (total_ > 0) {
    logf_("  … 已下载 %dMB / %dMB", {n_ / (1 << 20), total_ / (1 << 20)});
  } else {
    logf_("  … 已下载 %dMB", {n_ / (1 << 20)});
  }
}

Result<std::unique_ptr<Body>> httpGet(const Fetcher& fetcher, const std::string& url, const Logf& logf,
                                      const Context& ctx) {
  return StreamBody::Start(fetcher, url, logf, ctx);
}

Result<void> downloadFile(const Fetcher& fetcher, const std::string& url, const std::string& dest,
                          const Logf& logf, const Context& ctx) {
  if (auto r = MakeDirs(path::Dir(dest), 0755); !r) return r;
  http::DownloadPolicy policy = Policy(url);
  policy.target = http::TargetMode::kReplace;
  policy.temp_prefix = ".asr-download-";
  policy.file_mode = 0644;
  std::optional<progressReader> progress;
  int64_t seen = 0;
  auto on_bytes = [&](int64_t done, int64_t total) {
    // Created on the first callback, because the total is not known earlier.
    if (!progress) progress.emplace(total, logf);
    // on_bytes reports running totals while Add wants increments: totals of 10 and then 25 add 10
    // and 15.
    progress->Add(done - seen);
    seen = done;
  };
  auto got = fetcher.downloader().ToFile(url, dest, policy, on_bytes, ctx);
  if (!got) return Fail(DownloadError(url, got.error()));
  return {};
}

Result<void> downloadExtract(const Fetcher& fetcher, const std::string& url, const std::string& dir,
                             const MemberFilter& filter, const Logf& logf, const Context& ctx) {
  // A zip keeps its directory at the end, so it cannot be unpacked front to back from a stream as
  // a tar can. The format is chosen by the URL's ending alone.
  if (url.ends_with(".zip")) return downloadExtractZip(fetcher, url, dir, filter, logf, ctx);
  auto body = httpGet(fetcher, url, logf, ctx);
  if (!body) return Fail(body.error());
  bool gz = url.ends_with(".tgz") || url.ends_with(".tar.gz");
  // The reader's callback keeps this raw pointer. body is declared before reader, so it is
  // destroyed after it.
  Body* b = body->get();
  auto reader = archive::OpenStream([b](std::span<char> buf) { return b->Read(buf); },
                                    gz ? archive::Format::kTarGzip : archive::Format::kTarBzip2, {});
  if (!reader) return Fail(reader.error());
  return extractTarMembers(**reader, dir, filter, logf);
}

Result<void> downloadExtractZip(const Fetcher& fetcher, const std::string& url, const std::string& dir,
                                const MemberFilter& filter, const Logf& logf, const Context& ctx) {
  auto body = httpGet(fetcher, url, logf, ctx);
  if (!body) return Fail(body.error());
  auto spooled = spoolToTemp(**body, "tavik-zip-", ".zip", "保存压缩包: %w");
  // Ends the transfer and its thread before unpacking begins, and also when spooling failed.
  body->reset();
  if (!spooled) return Fail(spooled.error());
  return extractZipFile(spooled->path(), dir, filter, logf);
}

// copy_error is a format with a %w for the cause of a failed read or write. Failures to create or
// close the file are returned in their own words.
Result<TempFile> spoolToTemp(Body& body, std::string_view prefix, std::string_view suffix,
                             std::string_view copy_error) {
  Result<TempFile> file = TempFile::Make(SystemTempDir(), prefix, suffix);
  if (!file) return Fail(file.error());
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto n = body.Read(buf);
    if (!n) return Fail(Errorf(copy_error, n.error()));
    if (*n == 0) break;
    if (auto w = WriteAll(file->fd(), std::string_view(buf.data(), *n), file->path()); !w) {
      return Fail(Errorf(copy_error, w.error()));
    }
  }
  // Closed explicitly because some write errors are reported only at this point. The returned
  // TempFile still gives the path that the caller unpacks from.
  if (file->Close() != 0) return Fail(Error::FromErrno("close", file->path(), errno));
  return file;
}

}  // namespace internal
}  // namespace tavik::doctor
