#pragma once
// The process configuration, read once at start from the environment (and .env) and read-only after.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace config {

struct FolderPaths {
  std::string GroupTasksGroups;
  std::string GroupTasksRunningTasks;
  std::string LogsGroupTasks;
  std::string LogsSystem;
  std::string PublicStatic;
};

struct MariaDB {
  std::string Hostname;
  std::string Port;
  std::string Username;
  std::string Password;
  std::string DatabaseName;
};

struct StorixAPI {
  std::string Base;
  std::string Token;
  // Inventory requests running at once (STORIX_MAX_CONCURRENT_REQUESTS, 1 to 256, default 4); a request
  // that finds no slot within 1 s is answered 503.
  std::size_t MaxConcurrentRequests = 4;
  // Bytes that the inventory service's answers hold together while they arrive and until they are sent
  // on (STORIX_MAX_BYTES_IN_FLIGHT, default 64 MiB); an answer that would pass it is abandoned.
  std::size_t MaxBytesInFlight = 64u << 20;
};

// Read deadlines of HTTP connections. The values are fixed; tests shorten them with
// OPSDESK_TEST_HTTP_HEADER_TIMEOUT_MS, OPSDESK_TEST_HTTP_IDLE_TIMEOUT_MS and
// OPSDESK_TEST_HTTP_BODY_GRACE_MS (milliseconds, positive).
struct HttpDeadlines {
  std::chrono::milliseconds Header{30000};     // a request's headers, from accept or from its first byte
  std::chrono::milliseconds Idle{75000};       // a keep-alive connection waiting for its next request
  std::chrono::milliseconds BodyGrace{10000};  // how far a body may fall behind 1 KiB/s
};

// Lower limits of the login throttle for tests, so that they are reached in a few requests; 0 keeps
// the normal limit. Read from OPSDESK_TEST_LOGIN_USER_FAILURES, OPSDESK_TEST_LOGIN_ADDRESS_FAILURES and
// OPSDESK_TEST_LOGIN_LOCK_SECONDS (an account's first lock-out).
struct TestLoginLimits {
  unsigned UserFailures = 0;
  unsigned AddressFailures = 0;
  unsigned FirstLockSeconds = 0;
};

// Lower limits of the /ws endpoint, for tests that reach them with a few connections; 0 keeps the
// built-in value. Read from OPSDESK_TEST_WS_HELD_BYTES (bytes that unfinished inbound messages of all
// connections may hold) and OPSDESK_TEST_WS_MESSAGE_SECONDS (time an unfinished message may take).
struct WebSocketTestLimits {
  unsigned HeldBytes = 0;
  unsigned MessageSeconds = 0;
};

struct Config {
  bool Debug = false;
  bool ColorizedOutput = false;
  std::string Host;
  std::string Port;
  std::string LogManagerServerUrl;
  ::config::FolderPaths FolderPaths;
  ::config::MariaDB MariaDB;
  ::config::StorixAPI StorixAPI;
  std::string MasterAccountPassword;
  // E-mail address given to the first account when the users table is empty (MASTER_ACCOUNT_EMAIL).
  std::string MasterAccountEmail;
  // Most client connections served at once, WebSocket ones included (MAX_CONNECTIONS); 0, the value
  // when unset or not a positive number, means the open-file limit minus 256.
  std::size_t MaxConnections = 0;
  // The token a scraper of GET /metrics must show as "Authorization: Bearer <token>" (METRICS_TOKEN);
  // empty: only loopback peers may read it.
  std::string MetricsToken;
  ::config::HttpDeadlines HttpDeadlines;
  // Step scripts that may run at once (GROUPTASKS_MAX_CONCURRENT_STEPS); unset or not a positive whole
  // number: DefaultMaxConcurrentSteps().
  unsigned GroupTasksMaxConcurrentSteps = 0;
  // Time limit of a step script in seconds when its task sets none (GROUPTASKS_STEP_TIME_LIMIT_SECONDS);
  // 0: none. A value that is not a number of at least 0 gives a console error and no limit.
  double GroupTasksStepTimeLimitSeconds = 0;
  // Days the local audit log files (YYYY-MM-DD.log in the two log folders) are kept before they are
  // removed (LOG_RETENTION_DAYS, default 90); 0 keeps every file. Any text but a whole number gives a
  // console error and the default.
  unsigned LogRetentionDays = 90;
  ::config::TestLoginLimits TestLogin;
  ::config::WebSocketTestLimits WsTest;
};

// Twice the number of CPUs this process may run on (its affinity mask), at least 2.
unsigned DefaultMaxConcurrentSteps();

// Written by LoadConfig before any other thread exists; read-only afterwards.
extern Config Cfg;

// Container mode: the environment variable DOCKER is set to a non-empty text.
bool InDocker();

// Prints "Load env from system" (container mode) or "Load env from file" and loads ./.env without
// overriding variables already set, then fills Cfg from the environment. Unset keys read as empty.
void LoadConfig();

// Fills a Config from the process environment only (no .env, no output).
Config ReadConfigFromEnvironment();

// True only for the exact text "true".
bool ParseBool(std::string_view value);

// Parses .env text, one KEY=VALUE per line:
// - blank lines and lines starting with "#" are ignored, as are lines without "=" or with a key that is
//   not [A-Za-z_][A-Za-z0-9_.]*; an optional "export " prefix is dropped; CRLF and LF both end a line;
// - a value wrapped in matching single or double quotes is taken between them (double quotes
//   understand \n, \r, \t, \" and \\; single quotes are literal) and anything after the closing quote
//   is ignored; an unquoted value is trimmed and ends before a "#" that follows a blank, so a value
//   holding " #" must be quoted;
// - later duplicates do not override earlier ones; values holding a NUL byte are dropped.
// Any input is accepted; malformed lines are skipped.
std::map<std::string, std::string> ParseEnvFile(std::string_view text);

// Puts the pairs of `path` into the environment without overriding variables already set (even when
// set to empty text). A missing or unreadable file is ignored.
void LoadEnvFile(const std::string& path);

}  // namespace config
