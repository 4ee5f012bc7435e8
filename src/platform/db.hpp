#pragma once
// The database platform: a pool of MariaDB connections and prepared statements with bound parameters.
// No mysql.h type appears here. Every value reaches the server as a bound parameter, never as SQL text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/metrics.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace platform::db {

struct Null {};
// A bound parameter. Text is made valid UTF-8 before it is sent (the columns are utf8mb4). Times are sent
// as local DATETIME with milliseconds; the zero time is sent as NULL.
using Param = std::variant<Null, std::string, std::int64_t, std::uint64_t, double, bool, structs::TimePoint>;

// Error codes below 1000 are our own; MariaDB's server errors are 1000-1999, the client's 2000-2999.
inline constexpr unsigned kErrorRecordNotFound = 1;  // a single-row lookup found nothing
inline constexpr unsigned kErrorDecode = 2;          // a cell could not be read into its field
inline constexpr unsigned kErrorUsage = 3;           // a call our own code got wrong (unknown column ...)
inline constexpr unsigned kErrorNotOpen = 4;         // no database handle has been opened

// A database failure in the server's one error vocabulary: `code` is MariaDB's error number (2002, 2006,
// 2013 ... for connection failures) or one of the kError* numbers above, and the kind follows from it:
// NotFound for kErrorRecordNotFound, Internal for kErrorDecode and kErrorUsage, Database for the rest.
struct Error : base::Error {
  Error() : base::Error{base::ErrorKind::Database, {}, 0} {}
  Error(unsigned code, std::string message);
  Error(base::Error e) : base::Error(std::move(e)) {}  // NOLINT: implicit, a Result's error converts back
};

// True for the error numbers that mean the connection is gone (2002, 2003, 2006, 2013, 2055, 1927 ...).
bool IsConnectionLost(unsigned code);

struct ExecResult {
  std::uint64_t affectedRows = 0;
};

// A result set with every value as text (NULL = nullopt), in column order.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Index of a column by name (case-insensitive), or -1.
  int columnIndex(std::string_view name) const;
};

struct Options {
  std::string host;
  std::string port;  // empty = 3306
  std::string user;
  std::string password;
  std::string database;
  unsigned maxConnections = 32;
  // A pooled connection idle for longer than this is checked with a ping before it is handed out.
  std::chrono::milliseconds idleCheckAfter{5000};
  unsigned connectTimeoutSeconds = 10;
  // When true, every failed statement (a single-row lookup that finds nothing included, see
  // Database::logMissingRow) is written with its SQL text to standard output. Values are never written.
  bool logFailures = false;
};

// Thread-safe: any thread may run statements at once; each takes a pooled connection for its duration.
class Database {
 public:
  virtual ~Database() = default;
  // Runs a statement that returns no rows. (Both return std::expected with the Error above, which is a
  // base::Error; Result<T> takes either.)
  virtual std::expected<ExecResult, Error> exec(std::string_view sql, std::span<const Param> params = {}) = 0;
  // Runs a statement and returns all its rows as text.
  virtual std::expected<ResultSet, Error> query(std::string_view sql, std::span<const Param> params = {}) = 0;
  // Reports a single-row lookup that found nothing, like a failed statement, when logging is on.
  virtual void logMissingRow(std::string_view sql) = 0;
  // Closes the pool: idle connections now, those in use when their statement returns; every later
  // statement fails with kErrorNotOpen. The handle itself stays valid. The default does nothing.
  virtual void close() {}
  // Writes the pool's families: connections by state, statements run, statements failed, and the
  // time statements waited for a connection. Any thread; the default writes nothing.
  virtual void writeMetrics(base::metrics::Writer& out) const { (void)out; }
};

// Opens the pool and checks the server by asking its version. Fails with the client's error text when
// the server cannot be reached or refuses the login. A connection that fails with a lost-connection error
// is dropped, and idle connections are checked before reuse, so a restarted server heals by itself.
// A statement is retried once, on a new connection, only when its connection proved dead before the
// statement was sent for execution; a statement that may have run is never sent twice.
base::Result<std::unique_ptr<Database>> Open(const Options& options);

}  // namespace platform::db
