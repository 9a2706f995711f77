#include "app/package/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/file.h"
#include "base/owned_fd.h"

namespace tavik::package {
namespace {

// Where open(2) would create or write `path`: the end of the chain of links
// at its last component. The link's text is joined to the link's directory
// as it stands, never cleaned, so ".." in it climbs from where the kernel
// would climb.
Result<std::string> linkEnd(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("readlink", p, errno));
    if (static_cast<size_t>(n) == sizeof buf) return Fail(Error::FromErrno("readlink", p, ENAMETOOLONG));
    std::string to(buf, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    if ((!to.empty() && to.front() == '/') || slash == std::string::npos) {
      p = std::move(to);
    } else {
      p = p.substr(0, slash + 1) + to;
    }
  }
  return Fail(Error::FromErrno("open", path, ELOOP));
}

// open(2) with O_TRUNC on what is there, for what cannot be replaced by a
// rename.
Result<void> writeInPlace(const std::string& output, mode_t mode,
                          const std::function<Result<void>(const archive::WriteSink&)>& write) {
  OwnedFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open", output, errno));
  Result<void> r = write(archive::FdSink(fd.get(), output));
  if (fd.Close() != 0 && r) r = Fail(Error::FromErrno("close", output, errno));
  return r;
}

}  // namespace

Result<void> writeOutputFile(const std::string& output, mode_t mode, OutputReplace how,
                             const std::function<Result<void>(const archive::WriteSink&)>& write) {
  std::string target = output;
  AtomicFileMode bits{.bits = mode, .less_umask = true};
  if (how == OutputReplace::kThrough) {
    auto end = linkEnd(output);
    if (!end) return Fail(end.error());
    target = std::move(*end);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return writeInPlace(output, mode, write);
      // Writing the file would have cleared set-id bits; only the
      // permissions carry over.
      bits = {.bits = static_cast<mode_t>(st.st_mode & 0777)};
    }
  }
  return WriteFileAtomicBy(target, bits,
                           [&](int fd, const std::string&) { return write(archive::FdSink(fd, output)); });
}

}  // namespace tavik::package
