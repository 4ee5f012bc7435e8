#pragma once
// Helpers that many handlers share: reading route parameters, query or body into a record and
// validating it; paging over a table; session tokens and their expiry; password length; JSON text;
// UUIDs and bcrypt. Every function may be called from any thread and none throws.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/time.hpp"
#include "modules/database/database.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/constants.hpp"
#include "modules/utils/parsing.hpp"
#include "modules/utils/validator.hpp"
#include "platform/http.hpp"

namespace utils {

// Why a parsing helper refused its input. `message` is the error text the helper returns: "Failed to
// parse body" or "Failed to validate body" (or params, query).
struct ParserError {
  std::string message;
  std::string detail;                   // the decoder's reason, or the rendered failure list
  std::vector<ErrorResponse> failures;  // validation failures (empty for a decode failure)
};

namespace detail {
// Logs "Failed to parse <source>, err: %s" and returns the parse error.
ParserError parseFailed(std::string_view source, std::string reason);
// Logs "Failed to validate <source>, err: %v" and returns the validation error when `failures` is not
// empty; nullopt otherwise.
std::optional<ParserError> validated(std::string_view source, std::vector<ErrorResponse> failures);

template <class A>
database::Param toParam(A&& arg) {
  using T = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<T, bool>) {
    return arg;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(arg);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(arg);
  } else if constexpr (std::is_convertible_v<A, std::string_view>) {
    return std::string(std::string_view(arg));
  } else {
    return database::Param(std::forward<A>(arg));
  }
}
}  // namespace detail

// Fill `out` from the matched route's parameters / the query string / the body (by Content-Type, see
// DecodeBody), then validate it. nullopt on success; otherwise the error, already logged.
template <structs::Described R>
std::optional<ParserError> ParamsParserHelper(const platform::http::Request& req, R& out) {
  if (auto ok = DecodeParams(req, structs::Ref(out)); !ok) return detail::parseFailed("params", ok.error());
  return detail::validated("params", ValidateStruct(out));
}

template <structs::Described R>
std::optional<ParserError> QueryParserHelper(const platform::http::Request& req, R& out) {
  if (auto ok = DecodeQuery(req, structs::Ref(out)); !ok) return detail::parseFailed("query", ok.error());
  return detail::validated("query", ValidateStruct(out));
}

template <structs::Described R>
std::optional<ParserError> BodyParserHelper(const platform::http::Request& req, R& out) {
  if (auto ok = DecodeBody(req, structs::Ref(out)); !ok) return detail::parseFailed("body", ok.error());
  return detail::validated("body", ValidateStruct(out));
}

// 503 "Service Unavailable" with "Retry-After: 5" (RetryAfterDatabaseUnavailable): the answer to a
// request that could not be served because the database could not be read or reached, which says
// nothing about the caller's session, password or permissions.
void SendUnavailable(platform::http::Response& res);

// ceil(rows of R's table matching `where` with `args` / paginationLimit); 0 without rows and for a limit
// below 1; the database's error when the rows cannot be counted.
// Example: GetTotalPages<database::Notification>(10, "user_id = ?", id).
template <class R, class... A>
base::Result<std::int64_t> GetTotalPages(std::int64_t paginationLimit, std::string_view where, A&&... args) {
  if (paginationLimit < 1) return 0;
  const database::Params params{detail::toParam(std::forward<A>(args))...};
  const auto count = database::Count<R>(database::DB(), where, params);
  if (!count) return base::Fail(count.error());
  if (*count <= 0) return 0;
  return (*count - 1) / paginationLimit + 1;
}

// The offset of a page: paginationLimit * (page - 1) when positive, else 0 (pages 1, 0 and below all
// give the first page). Saturates instead of overflowing for absurd page numbers.
std::int64_t PageOffset(std::int64_t page, std::int64_t paginationLimit);

// One page of R's rows matching `where` with `args`, ordered by `orderBy` (SQL of our own code, e.g.
// "created_at DESC"), at most paginationLimit rows; the database's error when they cannot be read.
template <class R, class... A>
base::Result<std::vector<R>> DbPageQuery(std::int64_t page, std::int64_t paginationLimit, std::string_view orderBy,
                                         std::string_view where, A&&... args) {
  if (paginationLimit < 1) return std::vector<R>{};
  const database::Params params{detail::toParam(std::forward<A>(args))...};
  auto rows = database::Find<R>(database::DB(), where, params, orderBy, paginationLimit,
                                PageOffset(page, paginationLimit));
  if (!rows) return base::Fail(std::move(rows.error()));
  return std::move(*rows);
}

// A 36-character token: "-" at positions 9, 14, 19 and 24 (from 1), every other character drawn
// uniformly from [0-9A-Za-z] with getrandom(2). On a random source failure it logs
// "Failed to session: %v" and returns the error text.
base::Result<std::string> GenerateSession();

// Now plus SessionExpiresAtTime seconds.
structs::TimePoint GetSessionExpiresAtTime();

// True for 6 to 64 bytes; otherwise logs "Password length not valid" and returns false.
bool IsPasswordLengthValid(std::string_view password);

// Compact JSON text (invalid UTF-8 replaced). On failure logs "Failed to marshal json %s" and returns "".
std::string MarshalJson(const nlohmann::ordered_json& value);
std::string MarshalJson(const nlohmann::json& value);

// A new random UUID version 4, lower-case text with hyphens (36 characters).
std::string NewUuid();

// A bcrypt hash of cost 10 ("$2b$10$..."), with a salt from getrandom(2). Fails for text holding a NUL
// byte (crypt would silently cut it there) or when the random source or crypt fails.
base::Result<std::string> HashPassword(std::string_view plain);

// True when `plain` matches the bcrypt hash ($2a$, $2b$ or $2y$). The result of hashing is compared in
// constant time. A malformed hash, or a password holding a NUL byte, never matches.
bool ComparePassword(std::string_view hash, std::string_view plain);

// True when both texts are equal, taking the same time for every pair of texts of one length: for
// comparing secrets and their digests.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// HashPassword and ComparePassword run at most this many bcrypt computations at once; more callers wait
// their turn: the number of CPUs this process may run on. The computations run on threads of their own
// at a lower scheduling priority, so a burst of logins takes only the CPU time that request handling,
// I/O and the hub leave unused.
unsigned BcryptConcurrencyLimit();

// Computations of HashPassword and ComparePassword running now, and callers waiting for their turn.
struct BcryptLoad {
  unsigned running = 0;
  unsigned waiting = 0;
};
BcryptLoad CurrentBcryptLoad();

// A bcrypt limiter: HashPassword and ComparePassword above, with at most `limit` computations of this
// limiter at once. The free functions use the process's own limiter of BcryptConcurrencyLimit(); tests
// build their own with the limit they need. Every limiter computes on the same low-priority threads.
// Thread-safe.
class BcryptLimiter {
 public:
  // `limit` 0 means BcryptConcurrencyLimit().
  explicit BcryptLimiter(unsigned limit);
  BcryptLimiter(const BcryptLimiter&) = delete;
  BcryptLimiter& operator=(const BcryptLimiter&) = delete;

  base::Result<std::string> HashPassword(std::string_view plain);
  bool ComparePassword(std::string_view hash, std::string_view plain);

  unsigned limit() const { return limit_; }
  // The most computations of this limiter that ran at the same time so far.
  unsigned peakConcurrency() const;
  BcryptLoad load() const;

 private:
  const char* limitedCrypt(const char* phrase, const char* setting, void* data);

  const unsigned limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  unsigned running_ = 0;  // guarded by mu_
  unsigned peak_ = 0;     // guarded by mu_
  unsigned waiting_ = 0;  // guarded by mu_: callers waiting for a place under the limit
};

}  // namespace utils
