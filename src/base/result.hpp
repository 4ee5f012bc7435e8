#pragma once
// The one error vocabulary of the server: an operation that can fail returns Result<T>, either its
// value or an Error that says what kind of failure it was and carries the text to log or show. "No such
// row" and "the database failed" are different kinds, because callers answer them differently (404 or
// 401 against 503, a logout against a retry).
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind {
  NotFound,        // the thing asked for does not exist (a missing row, file or category)
  InvalidInput,    // the caller's input was malformed or broke a rule
  Permission,      // the caller may not do this
  Database,        // the database failed or could not be reached
  OutsideService,  // another service (inventory, log manager, pip, a step script) failed
  Internal,        // our own code or the system failed (a file could not be written, a usage error)
};

// The kind's name in lower case ("not found", "database", ...), for log lines.
std::string_view ErrorKindName(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  // A number that refines the kind where one exists: the database's error number for kind Database
  // (2002, 2006, 2013 ... for connection failures), the errno of a failed system call (ErrnoError), a
  // number the producing module documents (multipart::kTooLarge), else 0.
  unsigned code = 0;

  bool notFound() const { return kind == ErrorKind::NotFound; }
};

// A value of T or an Error. Marked [[nodiscard]]: a result that is dropped must be dropped on purpose
// (a cast to void with a comment saying why).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT: implicit on purpose
};

// The failure form of any Result: `return base::Fail(ErrorKind::NotFound, "Category not found");`.
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message, unsigned code = 0) {
  return std::unexpected(Error{kind, std::move(message), code});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// The Error of a failed system call whose errno is `err`: kind NotFound for ENOENT, else Internal; the
// errno is kept as `code`. `message` is used as given (callers word it, "open /x: permission denied").
Error ErrnoError(int err, std::string message);

// `error` with `prefix` put before its message; kind and code are kept ("multipart: " + message).
Error Prefixed(std::string_view prefix, Error error);

// "<kind name>: <message>", for test failures and debugging. Lines meant for clients or operators use
// the message alone.
std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace base
