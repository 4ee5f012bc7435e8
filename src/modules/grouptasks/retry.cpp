/*
 * Sorts database failures into those worth waiting out and those that are final, and logs how a
 * wait begins and ends. RetryWhileUnreachable asks the classifier after a failed try and logs only
 * when a first failure is waited on.
 */
#include "modules/grouptasks/retry.hpp"

#include "modules/logger/logger.hpp"
#include "platform/db.hpp"

namespace grouptasks {

bool DatabaseUnreachable(const base::Error& error) {
  if (error.kind != base::ErrorKind::Database) return false;
  switch (error.code) {
    case 1040:  // too many connections
    case 1205:  // lock wait timeout
    case 1213:  // deadlock: the transaction was rolled back
      return true;
    default:
      return platform::db::IsConnectionLost(error.code);
  }
}

namespace detail {

void logRetryWaiting(std::string_view what, const base::Error& error) {
  logger::Error("Database unavailable for %s, trying again every %d s for up to %d minutes: %s", what,
                kRetryEvery.count(), kRetryFor.count(), error.message);
}

// A null `last` means the final try succeeded; an error of another kind met while waiting also
// counts as giving up.
void logRetryOutcome(std::string_view what, int tries, const base::Error* last) {
  if (last == nullptr) {
    logger::Info("Database available again for %s at try %d", what, tries);
  } else {
    logger::Error("Gave up on %s after %d tries: %s", what, tries, last->message);
  }
}

}  // namespace detail
}  // namespace grouptasks
