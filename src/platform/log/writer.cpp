/*
 * Writes bytes to a file descriptor or into a string. The descriptor writer loops until all the
 * data is out or a real error occurs, so bytes already written stay written when it fails.
 */
#include "platform/log/writer.h"

#include <cerrno>

#include <unistd.h>

namespace tavik::log {

Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    // If 4 of 10 bytes were taken, the next round offers the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> StderrWriter() {
  // Never destroyed: threads may still log while static destructors run.
  static const auto* stderr_writer = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
  return *stderr_writer;
}

Result<void> StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}

std::string StringWriter::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace tavik::log
