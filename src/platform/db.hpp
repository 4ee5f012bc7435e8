#pragma once
// The database platform: a pool of MariaDB connections and prepared statements with bound parameters.
// No mysql.h type appears here. Every value reaches the server as a bound parameter, never as SQL text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/structs/time.hpp"

namespace platform::db {

struct Null {};
// A bound parameter. Times are sent as local DATETIME(3); the zero time is sent as NULL.
using Param = std::variant<Null, std::string, std::int64_t, std::uint64_t, double, bool, structs::TimePoint>;

struct Error {
  unsigned code = 0;  // MariaDB error number (2002, 2006, 2013 ... for connection failures)
  std::string message;
};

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
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  unsigned maxConnections = 32;
  // When true, every failed statement (a single-row lookup that finds nothing included, see
  // Database::logMissingRow) is written with its SQL text to standard output.
  bool logFailures = false;
};

// Thread-safe: any thread may run statements at once; each takes a pooled connection for its duration.
class Database {
 public:
  virtual ~Database() = default;
  virtual std::expected<ExecResult, Error> exec(std::string_view sql, std::span<const Param> params = {}) = 0;
  virtual std::expected<ResultSet, Error> query(std::string_view sql, std::span<const Param> params = {}) = 0;
  // Reports a single-row lookup that found nothing, like a failed statement, when logging is on.
  virtual void logMissingRow(std::string_view sql) = 0;
};

// Opens the pool and checks the server by asking its version. Fails with the client's error text when
// the server cannot be reached or refuses the login. A connection that fails with a lost-connection error
// is dropped, and idle connections are checked before reuse, so a restarted server heals by itself.
std::expected<std::unique_ptr<Database>, Error> Open(const Options& options);

}  // namespace platform::db
