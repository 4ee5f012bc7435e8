// MariaDB Connector/C behind platform::db: a connection pool and prepared statements whose results are
// read as text cells.
#include "platform/db.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/fiber.hpp"

namespace platform::db {

bool IsConnectionLost(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:      // 2002
    case CR_CONN_HOST_ERROR:       // 2003
    case CR_SERVER_GONE_ERROR:     // 2006
    case CR_SERVER_LOST:           // 2013
    case 2026:                     // SSL connection error
    case CR_SERVER_LOST_EXTENDED:  // 2055
    case 1053:                     // server shutdown in progress
    case 1927:                     // connection was killed
    case 4031:                     // disconnected by the server for inactivity
      return true;
    default:
      return false;
  }
}

namespace {
base::ErrorKind kindOf(unsigned code) {
  if (code == kErrorRecordNotFound) return base::ErrorKind::NotFound;
  if (code == kErrorUsage || code == kErrorDecode) return base::ErrorKind::Internal;
  return base::ErrorKind::Database;
}
}  // namespace

Error::Error(unsigned code, std::string message) : base::Error{kindOf(code), std::move(message), code} {}

int ResultSet::columnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (base::iequals(columns[i], name))
      return static_cast<int>(i);
  }
  return -1;
}

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_libraryInit;

// Client-side errors (2000-2999) leave a connection in an unknown protocol state; it is not reused.
bool isClientError(unsigned code) { return code >= 2000 && code < 3000; }

// A statement failure, and whether it happened before the statement was sent for execution (so that
// running it again cannot run it twice).
struct RunFailure {
  Error error;
  bool beforeExecute = false;
};

Error stmtError(MYSQL_STMT* stmt) { return Error{mysql_stmt_errno(stmt), mysql_stmt_error(stmt)}; }
Error connError(MYSQL* mysql) { return Error{mysql_errno(mysql), mysql_error(mysql)}; }

// Drives a call of the connector's non-blocking API to its end: `status` is what its *_start returned,
// `cont` calls its *_cont. Between the steps the fiber parks on the connection's socket, for the time
// the connector asks (its connect, read and write time-outs), and tells it what happened.
template <class Cont>
void finishOnFiber(MYSQL* mysql, int status, Cont cont) {
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    std::chrono::milliseconds timeout{-1};
    if (status & MYSQL_WAIT_TIMEOUT) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
    const short got = fiber::WaitFd(static_cast<int>(mysql_get_socket(mysql)), events, timeout);
    int happened = 0;
    if (got == 0) {
      happened = MYSQL_WAIT_TIMEOUT;
    } else {
      if (got & POLLIN) happened |= MYSQL_WAIT_READ;
      if (got & POLLOUT) happened |= MYSQL_WAIT_WRITE;
      if (got & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
      // A failed or closed socket: the connector finds out by the read or write it waited for.
      if (got & (POLLERR | POLLHUP | POLLNVAL)) happened |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    }
    status = cont(happened);
  }
}

// Each call that may wait for the server: off a fiber the blocking call, exactly as always; on a fiber
// the same call through the non-blocking API, so that the event thread runs other fibers meanwhile.
template <class R, class Blocking, class Start, class Cont>
R call(MYSQL* mysql, Blocking blocking, Start start, Cont cont) {
  if (mysql == nullptr || !fiber::OnFiber()) return blocking();
  R ret{};
  finishOnFiber(mysql, start(&ret), [&](int happened) { return cont(&ret, happened); });
  return ret;
}

int stmtPrepare(MYSQL_STMT* s, std::string_view sql) {
  const auto length = static_cast<unsigned long>(sql.size());
  return call<int>(
      s->mysql, [&] { return mysql_stmt_prepare(s, sql.data(), length); },
      [&](int* r) { return mysql_stmt_prepare_start(r, s, sql.data(), length); },
      [&](int* r, int st) { return mysql_stmt_prepare_cont(r, s, st); });
}

int stmtExecute(MYSQL_STMT* s) {
  return call<int>(
      s->mysql, [&] { return mysql_stmt_execute(s); }, [&](int* r) { return mysql_stmt_execute_start(r, s); },
      [&](int* r, int st) { return mysql_stmt_execute_cont(r, s, st); });
}

int stmtStoreResult(MYSQL_STMT* s) {
  return call<int>(
      s->mysql, [&] { return mysql_stmt_store_result(s); },
      [&](int* r) { return mysql_stmt_store_result_start(r, s); },
      [&](int* r, int st) { return mysql_stmt_store_result_cont(r, s, st); });
}

int stmtFetch(MYSQL_STMT* s) {
  return call<int>(
      s->mysql, [&] { return mysql_stmt_fetch(s); }, [&](int* r) { return mysql_stmt_fetch_start(r, s); },
      [&](int* r, int st) { return mysql_stmt_fetch_cont(r, s, st); });
}

my_bool stmtFreeResult(MYSQL_STMT* s) {
  return call<my_bool>(
      s->mysql, [&] { return mysql_stmt_free_result(s); },
      [&](my_bool* r) { return mysql_stmt_free_result_start(r, s); },
      [&](my_bool* r, int st) { return mysql_stmt_free_result_cont(r, s, st); });
}

// A statement of a connection already closed has no connection left and only frees its memory.
my_bool stmtClose(MYSQL_STMT* s) {
  return call<my_bool>(
      s->mysql, [&] { return mysql_stmt_close(s); }, [&](my_bool* r) { return mysql_stmt_close_start(r, s); },
      [&](my_bool* r, int st) { return mysql_stmt_close_cont(r, s, st); });
}

int ping(MYSQL* m) {
  return call<int>(
      m, [&] { return mysql_ping(m); }, [&](int* r) { return mysql_ping_start(r, m); },
      [&](int* r, int st) { return mysql_ping_cont(r, m, st); });
}

MYSQL* realConnect(MYSQL* m, const char* host, const char* user, const char* password, const char* db,
                   unsigned port) {
  return call<MYSQL*>(
      m, [&] { return mysql_real_connect(m, host, user, password, db, port, nullptr, 0); },
      [&](MYSQL** r) { return mysql_real_connect_start(r, m, host, user, password, db, port, nullptr, 0); },
      [&](MYSQL** r, int st) { return mysql_real_connect_cont(r, m, st); });
}

void closeConnection(MYSQL* m) {
  if (!fiber::OnFiber()) return mysql_close(m);
  finishOnFiber(m, mysql_close_start(m), [m](int st) { return mysql_close_cont(m, st); });
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { (void)stmtClose(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// "+hh:mm" for the process's local zone now: the session zone makes NOW() and friends agree with the
// local date-times we write.
std::string localOffsetText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const long off = tm.tm_gmtoff;
  const long abs = off < 0 ? -off : off;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  return buf;
}

MYSQL_TIME toMysqlTime(structs::TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(tm.tm_year + 1900);
  mt.month = static_cast<unsigned>(tm.tm_mon + 1);
  mt.day = static_cast<unsigned>(tm.tm_mday);
  mt.hour = static_cast<unsigned>(tm.tm_hour);
  mt.minute = static_cast<unsigned>(tm.tm_min);
  mt.second = static_cast<unsigned>(tm.tm_sec);
  mt.second_part = static_cast<unsigned long>(micros / 1000 * 1000);  // DATETIME(3) keeps milliseconds
  mt.neg = 0;
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

// Storage that MYSQL_BIND entries point into, kept by a connection between its statements so that a
// statement allocates nothing for its parameters. Valid UTF-8 text is bound in place: the params must
// outlive the statement's execution, and the client library only reads from the buffers.
struct BoundParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> texts;  // only the text that had to be made valid
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  // Binds `params`; the vectors are sized before any pointer into them is taken.
  void assign(std::span<const Param> params) {
    const std::size_t n = params.size();
    binds.resize(n);
    texts.resize(n);
    ints.resize(n);
    doubles.resize(n);
    bools.resize(n);
    times.resize(n);
    lengths.resize(n);
    for (std::size_t i = 0; i < n; ++i) bind(i, params[i]);
  }

  void bind(std::size_t i, const Param& p) {
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    if (std::holds_alternative<Null>(p)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* s = std::get_if<std::string>(&p)) {
      const std::string* text = s;
      if (!structs::IsValidUtf8(*s)) {
        texts[i] = structs::ToValidUtf8(*s);
        text = &texts[i];
      }
      lengths[i] = text->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    } else if (auto* v = std::get_if<std::int64_t>(&p)) {
      ints[i] = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (auto* u = std::get_if<std::uint64_t>(&p)) {
      ints[i] = static_cast<long long>(*u);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = 1;
    } else if (auto* d = std::get_if<double>(&p)) {
      doubles[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (auto* f = std::get_if<bool>(&p)) {
      bools[i] = *f ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &bools[i];
    } else if (auto* t = std::get_if<structs::TimePoint>(&p)) {
      if (structs::IsZeroTime(*t)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else {
        times[i] = toMysqlTime(*t);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      }
    }
  }
};

// The result binds and cell buffers a connection reuses from statement to statement.
struct RowBuffers {
  static constexpr unsigned long kCellBuffer = 512;
  std::vector<MYSQL_BIND> binds;
  std::vector<char> cells;  // kCellBuffer bytes per column
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  void resize(unsigned n) {
    binds.resize(n);
    cells.resize(static_cast<std::size_t>(n) * kCellBuffer);
    lengths.resize(n);
    nulls.resize(n);
    errors.resize(n);
  }
  char* cell(unsigned i) { return cells.data() + static_cast<std::size_t>(i) * kCellBuffer; }
};

// What a statement's execution borrows from its connection.
struct Scratch {
  BoundParams params;
  RowBuffers rows;
};

// Reads every row of an executed statement's result set as text cells.
std::expected<ResultSet, RunFailure> readRows(MYSQL_STMT* stmt, RowBuffers& buf) {
  ResultSet rs;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) {
    if (mysql_stmt_errno(stmt) != 0) return std::unexpected(RunFailure{stmtError(stmt)});
    return rs;  // the statement has no result set
  }
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) rs.columns.emplace_back(fields[i].name, fields[i].name_length);
  mysql_free_result(meta);

  // Buffer the whole result on the client, so that the server is free at once.
  if (stmtStoreResult(stmt) != 0) return std::unexpected(RunFailure{stmtError(stmt)});

  constexpr unsigned long kCellBuffer = RowBuffers::kCellBuffer;
  buf.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = buf.binds[i];
    b = MYSQL_BIND{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buf.cell(i);
    b.buffer_length = kCellBuffer;
    b.length = &buf.lengths[i];
    b.is_null = &buf.nulls[i];
    b.error = &buf.errors[i];
  }
  if (n > 0 && mysql_stmt_bind_result(stmt, buf.binds.data()) != 0)
    return std::unexpected(RunFailure{stmtError(stmt)});

  for (;;) {
    const int rc = stmtFetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return std::unexpected(RunFailure{stmtError(stmt)});
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (buf.nulls[i]) continue;
      if (buf.lengths[i] <= kCellBuffer) {
        row[i].emplace(buf.cell(i), buf.lengths[i]);
        continue;
      }
      // The value did not fit the cell buffer: fetch it whole into a buffer of its own size.
      std::string big(buf.lengths[i], '\0');
      unsigned long got = 0;
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big.data();
      b.buffer_length = static_cast<unsigned long>(big.size());
      b.length = &got;
      if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) return std::unexpected(RunFailure{stmtError(stmt)});
      big.resize(std::min<std::size_t>(got, big.size()));
      row[i] = std::move(big);
    }
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

struct RunResult {
  ExecResult exec;
  ResultSet rows;
};

std::expected<StmtPtr, RunFailure> prepare(MYSQL* mysql, std::string_view sql) {
  StmtPtr stmt(mysql_stmt_init(mysql));
  if (!stmt) return std::unexpected(RunFailure{connError(mysql), true});
  if (stmtPrepare(stmt.get(), sql) != 0)
    return std::unexpected(RunFailure{stmtError(stmt.get()), true});
  return stmt;
}

// Binds `params` to a prepared statement, executes it and reads its rows or its affected-row count.
std::expected<RunResult, RunFailure> execute(MYSQL_STMT* stmt, std::span<const Param> params, bool wantRows,
                                             Scratch& scratch) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return std::unexpected(RunFailure{
        Error{kErrorUsage, "statement expects " + std::to_string(expected) + " parameters, got " +
                               std::to_string(params.size())},
        true});
  }
  BoundParams& bound = scratch.params;
  bound.assign(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0)
    return std::unexpected(RunFailure{stmtError(stmt), true});

  if (stmtExecute(stmt) != 0) return std::unexpected(RunFailure{stmtError(stmt), false});

  RunResult result;
  if (wantRows) {
    auto rows = readRows(stmt, scratch.rows);
    if (!rows) return std::unexpected(std::move(rows.error()));
    result.rows = std::move(*rows);
  } else {
    const my_ulonglong affected = mysql_stmt_affected_rows(stmt);
    result.exec.affectedRows = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
  }
  return result;
}

// Prepares, runs and closes a statement: for the few statements a connection runs only once.
std::expected<RunResult, RunFailure> runStatement(MYSQL* mysql, std::string_view sql, std::span<const Param> params,
                                                  bool wantRows, Scratch& scratch) {
  auto stmt = prepare(mysql, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return execute(stmt->get(), params, wantRows, scratch);
}

// Prepared statements a connection keeps between uses, keyed by SQL text. The least recently used one is
// closed when the cache is full.
inline constexpr std::size_t kStatementCacheSize = 128;

// Whether a statement may be kept prepared between uses. The client library refuses a cached statement
// whose result gains or loses columns (after an ALTER TABLE), and only then, when it has already run; so
// statements whose column list can follow the schema are prepared per use: a "*" other than in
// "COUNT(*)" (an expression with "*" too, to keep the rule simple) and procedure calls.
bool cacheable(std::string_view sql) {
  for (std::size_t i = 0; i < sql.size(); ++i)
    if (sql[i] == '*' && (i == 0 || sql[i - 1] != '(')) return false;
  const std::size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return true;
  const std::string_view head = sql.substr(start, 4);
  return !(head.size() == 4 && std::equal(head.begin(), head.end(), "CALL", [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == b;
  }));
}

// One connection with its statement cache. Used by one thread at a time.
struct Connection {
  MYSQL* mysql = nullptr;
  Clock::time_point lastUsed = Clock::now();

  explicit Connection(MYSQL* m) : mysql(m) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The connection is closed first: that detaches its statements, whose handles are then only freed, so
  // a dead connection is not written to once per cached statement. The server frees them with the session.
  ~Connection() {
    if (mysql) closeConnection(mysql);
  }

  // True when the server has sent something on this idle connection, or closed it: a server that ends a
  // session (KILL, shutdown, restart) says so unasked, and a healthy idle session never does. Costs one
  // system call, no round trip.
  bool peerSpoke() const {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql));
    p.events = POLLIN;
    if (p.fd < 0) return true;
    return ::poll(&p, 1, 0) != 0;
  }

  // Runs `sql` with a cached prepared statement, preparing it on first use. A statement whose use fails
  // leaves the cache, so the next use prepares it anew. When the server asks for a re-prepare (its
  // tables changed since), the statement did not run: it is prepared again and executed once more.
  std::expected<RunResult, RunFailure> run(std::string_view sql, std::span<const Param> params, bool wantRows) {
    if (!cacheable(sql)) return runStatement(mysql, sql, params, wantRows, scratch_);
    for (int attempt = 0;; ++attempt) {
      auto stmt = statement(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      auto r = execute(*stmt, params, wantRows, scratch_);
      // Drop the client's copy of the result (and any unread one) so the statement can be executed again.
      if (r && stmtFreeResult(*stmt) == 0 && !mysql_more_results(mysql)) return r;
      forget(sql);
      if (r) return r;
      if (r.error().error.code == ER_NEED_REPREPARE && attempt == 0) continue;
      return r;
    }
  }

 private:
  struct Entry {
    std::string sql;
    StmtPtr stmt;
  };

  std::expected<MYSQL_STMT*, RunFailure> statement(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->stmt.get();
    }
    auto stmt = prepare(mysql, sql);
    if (!stmt && stmt.error().error.code == ER_MAX_PREPARED_STMT_COUNT_REACHED && !lru_.empty()) {
      // The server's limit on open statements is shared by all sessions: give back ours and try again.
      index_.clear();
      lru_.clear();
      stmt = prepare(mysql, sql);
    }
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (lru_.size() >= kStatementCacheSize) {
      index_.erase(lru_.back().sql);
      lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(sql), std::move(*stmt)});
    index_.emplace(lru_.front().sql, lru_.begin());
    return lru_.front().stmt.get();
  }

  void forget(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      const auto entry = it->second;
      index_.erase(it);  // first: its key points into the entry
      lru_.erase(entry);
    }
  }

  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  Scratch scratch_;
  std::list<Entry> lru_;  // most recently used first
  // Keyed by the entries' own SQL text, looked up by any string_view without a copy.
  std::unordered_map<std::string_view, std::list<Entry>::iterator, SqlHash, std::equal_to<>> index_;
};

class MariaDatabase final : public Database {
 public:
  explicit MariaDatabase(Options options) : options_(std::move(options)) {
    if (options_.maxConnections == 0) options_.maxConnections = 1;
  }

  ~MariaDatabase() override = default;

  std::expected<ExecResult, Error> exec(std::string_view sql, std::span<const Param> params) override {
    auto r = run(sql, params, false);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->exec;
  }

  std::expected<ResultSet, Error> query(std::string_view sql, std::span<const Param> params) override {
    auto r = run(sql, params, true);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->rows);
  }

  void writeMetrics(base::metrics::Writer& out) const override {
    unsigned open, idle;
    {
      std::lock_guard lock(mu_);
      open = open_;
      idle = static_cast<unsigned>(idle_.size());
    }
    out.family("opsdesk_db_connections", "gauge", "Database connections of the pool, by state.");
    out.sample("opsdesk_db_connections", {{"state", "idle"}}, static_cast<std::uint64_t>(idle));
    // Connections being opened count as in use: they hold a place in the pool.
    out.sample("opsdesk_db_connections", {{"state", "in_use"}}, static_cast<std::uint64_t>(open - idle));
    out.gauge("opsdesk_db_connections_max", "Most database connections the pool opens.", options_.maxConnections);
    out.counter("opsdesk_db_statements_total", "Database statements run.", statements_.value());
    out.counter("opsdesk_db_errors_total", "Database statements that failed, a missing single row not included.",
                errors_.value());
    out.family("opsdesk_db_connection_wait_seconds", "histogram", "Time a statement waited for a pooled connection.");
    out.histogram("opsdesk_db_connection_wait_seconds", {}, connectionWait_);
  }


  void logMissingRow(std::string_view sql) override {
    if (options_.logFailures) writeLog("record not found", sql);
  }

  void close() override {
    std::vector<ConnectionPtr> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<unsigned>(idle.size());
      waiters_.notifyAll();
    }
    idle.clear();  // outside the lock: closing a connection talks to the server
  }

  // Opens the first connection and asks the server's version, so that a bad address or login fails now.
  std::expected<void, Error> check() {
    auto r = query("SELECT VERSION()", {});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

 private:
  using ConnectionPtr = std::unique_ptr<Connection>;

  std::expected<RunResult, Error> run(std::string_view sql, std::span<const Param> params, bool wantRows) {
    statements_.add();
    for (int attempt = 0;; ++attempt) {
      const bool fresh = attempt > 0;
      const auto waitFrom = Clock::now();
      auto conn = acquire(fresh);
      connectionWait_.observe(Clock::now() - waitFrom);
      if (!conn) {
        errors_.add();
        logFailure(conn.error(), sql);
        return std::unexpected(std::move(conn.error()));
      }
      auto r = (*conn)->run(sql, params, wantRows);
      if (r) {
        release(std::move(*conn), false);
        return std::move(*r);
      }
      const unsigned code = r.error().error.code;
      const bool lost = IsConnectionLost(code);
      release(std::move(*conn), lost || isClientError(code));
      // A connection found dead before the statement was executed: the statement never ran, so it is
      // safe to send it once more on a new connection. After execution started it may have run.
      if (lost && r.error().beforeExecute && !fresh) continue;
      errors_.add();
      logFailure(r.error().error, sql);
      return std::unexpected(std::move(r.error().error));
    }
  }

  // A connection for one statement: a pooled one (pinged first when it sat idle), or a new one. With
  // `fresh`, always a new one.
  std::expected<ConnectionPtr, Error> acquire(bool fresh) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return std::unexpected(Error{kErrorNotOpen, "database pool closed"});
      if (!fresh && !idle_.empty()) {
        ConnectionPtr c = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();  // the checks below are system calls or a round trip: other threads go on meanwhile
        const bool spoke = c->peerSpoke();
        if (!spoke && Clock::now() - c->lastUsed <= options_.idleCheckAfter) return c;
        const bool alive = !spoke && ping(c->mysql) == 0;
        if (alive) return c;
        c.reset();
        lock.lock();
        --open_;
        continue;
      }
      if (open_ < options_.maxConnections) {
        ++open_;
        lock.unlock();
        auto c = connect();
        lock.lock();
        if (!c) {
          --open_;
          waiters_.notifyOne();
        }
        return c;
      }
      if (fresh && !idle_.empty()) {
        // At the limit: make room for the new connection by closing the longest-idle one.
        ConnectionPtr oldest = std::move(idle_.front());
        idle_.erase(idle_.begin());
        --open_;
        lock.unlock();
        oldest.reset();
        lock.lock();
        continue;
      }
      waiters_.wait(lock);  // on a fiber this parks the fiber, never its event thread
    }
  }

  void release(ConnectionPtr c, bool broken) {
    if (!broken) {
      c->lastUsed = Clock::now();
      std::lock_guard lock(mu_);
      if (!closed_) {
        idle_.push_back(std::move(c));
        waiters_.notifyOne();
        return;
      }
    }
    c.reset();
    std::lock_guard lock(mu_);
    --open_;
    waiters_.notifyOne();
  }

  std::expected<ConnectionPtr, Error> connect() {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return std::unexpected(Error{CR_OUT_OF_MEMORY, "cannot allocate a database connection"});
    auto conn = std::make_unique<Connection>(m);

    unsigned port = 3306;
    if (!options_.port.empty()) {
      unsigned long v = 0;
      bool ok = options_.port.size() <= 5;
      for (char ch : options_.port) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + static_cast<unsigned long>(ch - '0');
      }
      if (!ok || v == 0 || v > 65535) return std::unexpected(Error{kErrorUsage, "invalid port \"" + options_.port + "\""});
      port = static_cast<unsigned>(v);
    }

    const unsigned connectTimeout = options_.connectTimeoutSeconds;
    const unsigned ioTimeout = 120;  // a server that stops answering does not hold a thread for ever
    const unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" means TCP too, never the Unix socket
    const my_bool reconnect = 0;  // reconnecting silently would lose the session settings
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The non-blocking calls are used on fibers only; the blocking ones keep working beside them.
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);

    const char* host = options_.host.empty() ? "127.0.0.1" : options_.host.c_str();
    const char* db = options_.database.empty() ? nullptr : options_.database.c_str();
    if (!realConnect(m, host, options_.user.c_str(), options_.password.c_str(), db, port))
      return std::unexpected(connError(m));

    // Best effort: a zone the server does not accept leaves the server's own.
    const Param zone[] = {std::string(localOffsetText())};
    Scratch scratch;
    auto r = runStatement(m, "SET time_zone = ?", zone, false, scratch);
    if (!r && IsConnectionLost(r.error().error.code)) return std::unexpected(std::move(r.error().error));
    return conn;
  }

  void logFailure(const Error& e, std::string_view sql) {
    if (!options_.logFailures) return;
    writeLog("Error " + std::to_string(e.code) + ": " + e.message, sql);
  }

  void writeLog(std::string_view what, std::string_view sql) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " [db] " + std::string(what) + " | " + std::string(sql) + "\n";
    std::lock_guard lock(logMu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  Options options_;
  base::metrics::Counter statements_;  // every exec and query
  base::metrics::Counter errors_;      // those that failed (no connection, or the statement failed)
  base::metrics::Histogram connectionWait_{base::metrics::kWaitBounds};
  mutable std::mutex mu_;
  fiber::WaitList waiters_;  // guarded by mu_: statements waiting for a connection
  std::vector<ConnectionPtr> idle_;  // guarded by mu_; oldest first
  unsigned open_ = 0;                // guarded by mu_; idle and in use
  bool closed_ = false;              // guarded by mu_: close() was called
  std::mutex logMu_;
};

}  // namespace

base::Result<std::unique_ptr<Database>> Open(const Options& options) {
  std::call_once(g_libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  auto db = std::make_unique<MariaDatabase>(options);
  if (auto r = db->check(); !r) return std::unexpected(std::move(r.error()));
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace platform::db
