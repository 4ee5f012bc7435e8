#include "base/result.hpp"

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
  return "internal";
}

}  // namespace base
