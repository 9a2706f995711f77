// The engine log as the panel's log page reads it: a filtered page, the
// clearing, and the export as a text file.
#include "server/admin/logs_api.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "httpx/httpx.h"
#include "logstore/hub.h"
#include "platform/http/status.h"
#include "platform/log/writer.h"
#include "server/admin/query_params.h"

namespace tavik::server {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

int ClampInt(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

logstore::Filter LogFilter(const http::Request& r) {  // logFilter
  logstore::Filter f;
  f.Levels = SplitCSV(r.Query("level"));
  f.Q = std::string(strings::TrimSpace(r.Query("q")));
  f.SinceSeq = PositiveOrZero(r.Query("since"));
  f.Limit = ClampInt(PositiveOrZero(r.Query("limit")));
  f.Offset = ClampInt(PositiveOrZero(r.Query("offset")));
  return f;
}

logstore::Page EmptyPage() { return logstore::Page{}; }

// A temporary file with no name: gone with its descriptor, whatever way
// the request ends.
class UnlinkedFile {
 public:
  UnlinkedFile() {
    Result<OwnedFd> fd = OpenUnnamedTempFile(SystemTempDir(), "tavik-logs-");
    if (fd) {
      fd_ = std::move(*fd);
    } else {
      error_ = fd.error();
    }
  }

  int FD() const { return fd_.get(); }
  const std::optional<Error>& OpenError() const { return error_; }

 private:
  OwnedFd fd_;
  std::optional<Error> error_;
};

// "tavik-logs-20240501-100304.log" in local time.
std::string ExportName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return Sprintf("tavik-logs-%04d%02d%02d-%02d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

void LogsAPI::List(http::ResponseWriter& w, http::Request& r) {
  if (hub_ == nullptr) {
    httpx::WriteJSON(w, EmptyPage());
    return;
  }
  httpx::WriteJSON(w, hub_->Query(LogFilter(r)));
}

void LogsAPI::Clear(http::ResponseWriter& w, http::Request&) {
  if (hub_ == nullptr) {
    httpx::WriteJSON(w, EmptyPage());
    return;
  }
  if (Result<void> cleared = hub_->Clear(); !cleared) {
    http::WriteError(w, "清空日志失败: " + cleared.error().message(), http::kStatusInternalServerError);
    return;
  }
  httpx::WriteJSON(w, hub_->Query({}));
}

void LogsAPI::Export(http::ResponseWriter& w, http::Request& r) {
  if (hub_ == nullptr) {
    w.header().Set("Content-Type", kTextPlain);
    w.WriteHeader(http::kStatusOK);
    return;
  }
  // The whole export lands in a file first: nothing is sent before it is
  // complete, so a failure can still answer 500, and memory stays bounded
  // however long the log is.
  UnlinkedFile spool;
  if (spool.FD() < 0) {
    http::WriteError(w, "导出日志失败: " + spool.OpenError()->message(), http::kStatusInternalServerError);
    return;
  }
  log::FdWriter out(spool.FD());
  if (Result<void> written = hub_->Export(out, LogFilter(r)); !written) {
    http::WriteError(w, "导出日志失败: " + written.error().message(), http::kStatusInternalServerError);
    return;
  }
  if (::lseek(spool.FD(), 0, SEEK_SET) != 0) {
    http::WriteError(w, "导出日志失败: " + Error::FromErrno("seek", errno).message(),
                     http::kStatusInternalServerError);
    return;
  }
  w.header().Set("Content-Type", kTextPlain);
  w.header().Set("Content-Disposition", "attachment; filename=\"" + ExportName() + "\"");
  w.WriteHeader(http::kStatusOK);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(spool.FD(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;  // the client went away
  }
}

}  // namespace tavik::server
