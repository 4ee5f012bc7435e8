/*
 * Builds and words the shared error values: errno numbers become kinds, prefixes add context, and
 * the stream form puts the kind's name before the message.
 */
#include "base/result.hpp"

#include <cerrno>
#include <ostream>

namespace base {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::Permission: return "permission";
    case ErrorKind::Database: return "database";
    case ErrorKind::OutsideService: return "outside service";
    case ErrorKind::Internal: return "internal";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "internal";
}

Error ErrnoError(int err, std::string message) {
  return Error{err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, std::move(message),
               static_cast<unsigned>(err)};
}

Error Prefixed(std::string_view prefix, Error error) {
  // The parameter is this function's own object, so an error passed by copy keeps its message.
  error.message.insert(0, prefix);
  return error;
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << ErrorKindName(error.kind) << ": " << error.message;
}

}  // namespace base
