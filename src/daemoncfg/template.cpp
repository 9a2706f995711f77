#include "daemoncfg/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/embedded.h"
#include "base/file.h"
#include "base/owned_fd.h"
#include "base/path.h"

namespace tavik::embedded {
extern const std::vector<File> daemoncfg_template;
}  // namespace tavik::embedded

namespace tavik::daemoncfg {

std::string_view TemplateText() { return embedded::daemoncfg_template.front().data; }

Result<bool> WriteTemplate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return Fail(Error::FromErrno("lstat", path, errno));
  if (Result<void> r = MakeDirs(path::Dir(path), 0755); !r) return Fail(r.error());

  // Exclusive creation: whatever appeared since the check is left alone, and
  // a link is not followed.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return Fail(Error::FromErrno("open", path, errno));
  }
  std::string_view rest = TemplateText();
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno("write", path, errno);
      fd.reset();
      ::unlink(path.c_str());  // ours, and a cut-off template could fail to parse
      return Fail(std::move(e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return Fail(Error::FromErrno("close", path, errno));
  return true;
}

}  // namespace tavik::daemoncfg
