/*
 * Implements errors as immutable nodes holding a message, causes, an optional system code and an
 * optional detail. Wrapping an error puts it among the causes of a new node, which makes a tree.
 * The questions asked of an error, such as Is, HasCode and FindDetail, share one walk over that
 * tree and differ only in their predicate, so a wrapped error still answers as its cause would.
 */
#include "base/error.h"

#include <cstring>

#include "base/format.h"

namespace tavik {

// The constructors fill this aggregate by position, so a change of field order must be followed in
// them.
struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::error_code code;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, {}, {}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes), {}, {}})) {}

Error::Error(std::string message, std::error_code code)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, code, {}})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes), {}, std::move(detail)})) {}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

namespace {

// Go spells the OS texts in lower case ("no such file or directory").
std::string ErrnoText(int errnum) {
  char buf[256];
  // This variant returns the text, which need not lie in buf, so the returned pointer is used and
  // copied before buf goes away.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s(text ? text : "unknown error");
  // Lowers the first letter unless the second is a capital too, so an opening acronym stays
  // intact.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  // The path may come from outside: a NUL or line break in it is shown, not
  // passed on into a log line or a reply.
  msg.append(op).append(" ").append(EscapeControlBytes(path)).append(": ").append(ErrnoText(errnum));
  // Errno values belong to the generic category, the one HasCode compares against. The message for
  // open, /a and ENOENT reads: open /a: no such file or directory.
  return Error(std::move(msg), std::error_code(errnum, std::generic_category()));
}

Error Error::FromErrno(std::string_view op, int errnum) {
  std::string msg;
  msg.append(op).append(": ").append(ErrnoText(errnum));
  return Error(std::move(msg), std::error_code(errnum, std::generic_category()));
}

const std::string& Error::message() const { return node_->message; }
const std::vector<Error>& Error::causes() const { return node_->causes; }
std::error_code Error::code() const { return node_->code; }
const ErrorDetail* Error::detail() const { return node_->detail.get(); }

namespace {

// Depth first, the error before its causes and causes in order; stops at the first match.
template <typename Pred>
bool AnyInChain(const Error& err, const Pred& pred, int depth = 0) {
  // Chains are built by wrapping, so they are finite; the depth cap only
  // guards the stack against a pathological construction.
  if (depth > 1000) return false;
  if (pred(err)) return true;
  for (const Error& c : err.causes()) {
    if (AnyInChain(c, pred, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool Is(const Error& err, const Error& target) {
  return AnyInChain(err, [&](const Error& e) { return e.SameAs(target); });
}

namespace internal {

const ErrorDetail* FindDetail(const Error& err, bool (*match)(const ErrorDetail*)) {
  const ErrorDetail* found = nullptr;
  // The predicate records the match as it ends the walk, so the outermost detail wins. The pointer
  // is owned by the error's node and must not outlive it.
  AnyInChain(err, [&](const Error& e) {
    if (e.detail() && match(e.detail())) found = e.detail();
    return found != nullptr;
  });
  return found;
}

}  // namespace internal

bool HasCode(const Error& err, std::errc code) {
  const std::error_code want = std::make_error_code(code);
  // Errors built without a code hold zero and are passed over.
  return AnyInChain(err, [&](const Error& e) { return e.code() && e.code() == want; });
}

bool IsNotExist(const Error& err) { return HasCode(err, std::errc::no_such_file_or_directory); }
bool IsExist(const Error& err) {
  // A directory that still has entries counts as existing too.
  return HasCode(err, std::errc::file_exists) || HasCode(err, std::errc::directory_not_empty);
}
bool IsPermission(const Error& err) {
  // The system reports refusals under two codes, EACCES and EPERM; both count.
  return HasCode(err, std::errc::permission_denied) ||
         HasCode(err, std::errc::operation_not_permitted);
}

}  // namespace tavik
