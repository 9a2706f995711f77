#include "daemoncfg/internal/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/owned_fd.h"
#include "base/path.h"

namespace tavik::daemoncfg::internal {
namespace {

// errno of an injected failure, else the result of `call` (0 or -1 with errno).
template <typename Call>
int Run(const FaultForTesting& fault, ReplaceStep step, Call&& call) {
  if (fault) {
    if (int e = fault(step); e != 0) {
      errno = e;
      return -1;
    }
  }
  return call();
}

}  // namespace

Result<void> ReplaceFile(const std::string& path, std::string_view data,
                         const FaultForTesting& fault) {
  const std::string tmp = path + ".tmp";

  if (Run(fault, ReplaceStep::kRemoveStale, [&] { return ::unlink(tmp.c_str()); }) != 0 &&
      errno != ENOENT) {
    return Fail(Error::FromErrno("remove", tmp, errno));
  }

  int raw = -1;
  if (Run(fault, ReplaceStep::kCreate, [&] {
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                     0600);
        return raw < 0 ? -1 : 0;
      }) != 0) {
    return Fail(Error::FromErrno("open", tmp, errno));
  }
  OwnedFd fd(raw);
  auto fail = [&](const char* op) {
    Error e = Error::FromErrno(op, tmp, errno);
    ::unlink(tmp.c_str());  // best effort: the file may hold secrets
    return Fail(std::move(e));
  };

  // The umask may have taken bits away; the owner needs exactly read-write.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = 0;
    if (Run(fault, ReplaceStep::kWrite, [&] {
          n = ::write(fd.get(), rest.data(), rest.size());
          return n < 0 ? -1 : 0;
        }) != 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (Run(fault, ReplaceStep::kSync, [&] { return ::fsync(fd.get()); }) != 0) return fail("sync");
  if (Run(fault, ReplaceStep::kClose, [&] { return fd.Close(); }) != 0) {
    return fail("close");
  }
  if (Run(fault, ReplaceStep::kRename, [&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0) {
    Error e = Error::FromErrno("rename " + tmp, path, errno);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }

  // Makes the rename durable. The new file is in place and complete whatever
  // happens here, so a failure is not reported as a failed save.
  OwnedFd dir(::open(path::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace tavik::daemoncfg::internal
