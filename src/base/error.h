// Errors as values.
//
// An Error carries its full message, the causes it wraps (zero or more), an
// optional sentinel identity and an optional OS error code. Errors are cheap
// to copy (one shared immutable node) and safe to share between threads.
//
//   inline const Error ErrNotFound = Error::Sentinel("db: 未找到");
//   Error e = Errorf("打开索引库 %s: %w", path, cause);   // Go verbs, see format.h
//   Error w = Wrap(cause, "打开索引库 {}", path);            // {fmt} style + ": cause"
//   if (Is(e, ErrNotFound)) ...                               // looks through every cause
//   if (IsNotExist(e)) ...                                    // ENOENT anywhere in the chain
//   if (const StatusDetail* d = As<StatusDetail>(e)) ...      // a typed detail anywhere in the chain
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavik {

// Structured facts an error carries beyond its text (a status code, a
// header), found along the cause chain by As<T> as Go's errors.As finds a
// typed error. Derive from it; details are immutable once attached.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error with a message and nothing wrapped.
  explicit Error(std::string message);
  // An error whose message already contains the texts of `causes`, which stay
  // recognisable through Is/IsNotExist.
  Error(std::string message, std::vector<Error> causes);
  // An error from the operating system: `code` is kept for IsNotExist and
  // friends.
  Error(std::string message, std::error_code code);
  // An error carrying `detail` (see As<T>), wrapping `causes`.
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail, std::vector<Error> causes = {});

  // A distinct identity: Is(x, sentinel) is true only for this value and for
  // errors that wrap it (copies share the identity).
  [[nodiscard]] static Error Sentinel(std::string message);

  // Go's os.PathError form: "open /x: no such file or directory", control
  // bytes of the path escaped (EscapeControlBytes).
  [[nodiscard]] static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // "op: text of errno" without a path.
  [[nodiscard]] static Error FromErrno(std::string_view op, int errnum);

  const std::string& message() const;
  const char* what() const { return message().c_str(); }
  const std::vector<Error>& causes() const;
  // The OS error code of this node (not of its causes); empty when none.
  std::error_code code() const;
  // The detail of this node (not of its causes); null when none.
  const ErrorDetail* detail() const;

  // True when both are the very same error value (or copies of it).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side of a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// True when `err` or any error it wraps is `target` (same identity).
bool Is(const Error& err, const Error& target);
// True when `err` or any error it wraps carries OS code `code`.
bool HasCode(const Error& err, std::errc code);
// "does not exist": ENOENT anywhere in the chain (also ENOTDIR, as Go does not,
// is deliberately not included).
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

namespace internal {
const ErrorDetail* FindDetail(const Error& err, bool (*match)(const ErrorDetail*));
}  // namespace internal

// The first detail of type T in `err` or the errors it wraps (depth first,
// in wrapping order); null when there is none.
template <typename T>
const T* As(const Error& err) {
  const ErrorDetail* d =
      internal::FindDetail(err, [](const ErrorDetail* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return static_cast<const T*>(d);
}

// "<formatted>: <cause>" wrapping `cause`.
template <typename... Args>
[[nodiscard]] Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), {cause});
}

}  // namespace tavik

template <>
struct fmt::formatter<tavik::Error> : fmt::formatter<std::string_view> {
  auto format(const tavik::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
