// Byte sinks for the line handlers. A line handler hands each record to its
// writer as one Write of one whole line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::log {

class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Result<void> Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own, retrying short writes and
// EINTR. Thread-compatible: callers serialise (the line handlers do).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] Result<void> Write(std::string_view data) override;

 private:
  const int fd_;
};

// The process's standard error, shared by everyone who asks.
std::shared_ptr<Writer> StderrWriter();

// Collects everything written, for tests and for capturing output.
// Thread-safe.
class StringWriter final : public Writer {
 public:
  [[nodiscard]] Result<void> Write(std::string_view data) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;  // guards data_
  std::string data_;
};

}  // namespace tavik::log
