#pragma once
// A run's writes (and the reads it goes on with) while the database cannot be reached. What a step produced (its status, log and
// files) exists only in the run until it is stored: instead of losing it to an outage, the run keeps it
// in memory (the log already in its stored, bounded form) and writes it again until the database takes
// it, then carries on with the next step. Only a run's own threads write this way: it blocks.
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"
#include "modules/grouptasks/runtime.hpp"

namespace grouptasks {

inline constexpr std::chrono::seconds kRetryEvery{2};  // the wait between two tries
inline constexpr std::chrono::minutes kRetryFor{5};    // no try starts later than this after the first

// True for failures that a later try may not meet: the database could not be reached or dropped the
// connection (platform::db::IsConnectionLost), refused another connection, or gave up on a lock.
bool DatabaseUnreachable(const base::Error& error);

namespace detail {
void logRetryWaiting(std::string_view what, const base::Error& error);
void logRetryOutcome(std::string_view what, int tries, const base::Error* last);
}  // namespace detail

// Calls `write` (which returns a base::Result) until it succeeds, fails otherwise than
// DatabaseUnreachable, or the next try would start more than kRetryFor after the first, waiting
// kRetryEvery on rt.clock between tries. Returns the last outcome. `write` gets the number of its
// try (1, 2, ...), so that a write that may have reached the database before its connection broke can
// tell its own earlier success from a conflict. A first failure that is waited on, and how the waiting
// ended, are logged with `what` ("step <id> of groupTaskId <id>").
template <class Write>
std::invoke_result_t<Write&, int> RetryWhileUnreachable(Runtime& rt, std::string_view what, Write&& write) {
  auto result = write(1);
  if (result || !DatabaseUnreachable(result.error())) return result;
  detail::logRetryWaiting(what, result.error());
  const auto lastStart = rt.clock.now() + kRetryFor;
  int tries = 1;
  while (!result && DatabaseUnreachable(result.error()) && rt.clock.now() + kRetryEvery <= lastStart) {
    rt.clock.sleepFor(kRetryEvery, {});
    result = write(++tries);
  }
  detail::logRetryOutcome(what, tries, result ? nullptr : &result.error());
  return result;
}

}  // namespace grouptasks
