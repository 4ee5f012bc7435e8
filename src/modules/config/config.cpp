/*
 * Turns environment variables, and outside container mode the pairs of .env, into the global Cfg.
 * LoadConfig first pushes the file's pairs into the process environment and then reads the
 * settings back from there, so both sources go through the same reader and real variables win over
 * the file. The small readers at the top each settle what an unset, malformed or oversized text
 * becomes: empty text, a default, or a logged error with a fallback. Code that uses Cfg has to run
 * after LoadConfig.
 */
#include "modules/config/config.hpp"

#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/log.hpp"

namespace config {

Config Cfg;

namespace {

std::string env(const char* key) {
  const char* v = std::getenv(key);
  // getenv gives null for an unset key, and a std::string must not be built from null. After this,
  // unset and empty look the same to the readers below.
  return v ? std::string(v) : std::string();
}

// A test setting: a positive decimal number up to 1,000,000; anything else reads as 0 (unset).
unsigned testCount(const char* key) {
  const std::string text = env(key);
  // Seven digits stay below 10,000,000, so the sum cannot overflow before the range check at the
  // end.
  if (text.empty() || text.size() > 7) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 1000000 ? value : 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key.front())) return false;
  for (char c : key) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

// The value part of one line (after "="). Returns nullopt for a value that cannot go into the
// environment.
std::optional<std::string> parseValue(std::string_view raw) {
  std::string_view v = trim(raw);
  std::string out;
  // A lone quote character has no partner and takes the unquoted branch, which keeps it as it
  // stands.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) {
    const char quote = v.front();
    bool closed = false;
    std::string inner;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == quote) {
        closed = true;
        break;
      }
      // Consuming the next character here keeps an escaped quote from ending the value: "a\"b"
      // gives a"b. A backslash at the very end has nothing to escape and is added as plain text.
      if (quote == '"' && c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': inner.push_back('\n'); break;
          case 'r': inner.push_back('\r'); break;
          case 't': inner.push_back('\t'); break;
          case '"': inner.push_back('"'); break;
          case '\\': inner.push_back('\\'); break;
          default:
            // An unknown escape keeps its backslash, so \d stays two characters.
            inner.push_back('\\');
            inner.push_back(n);
        }
        continue;
      }
      inner.push_back(c);
    }
    if (closed) {
      out = std::move(inner);
    } else {
      // No closing quote: the text is taken as it stands.
      out = std::string(v);
    }
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The character before the # decides: a#b # c gives a#b, because the first # follows a
      // letter and the second a blank.
      if (v[i] == '#' && (i == 0 || isBlank(v[i - 1]))) {
        v = trim(v.substr(0, i));
        break;
      }
    }
    out = std::string(v);
  }
  // setenv takes C strings, so a value holding a NUL would be cut short there.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A whole decimal number from 1 to `most`, or `fallback` for any other text (unset included).
std::size_t countSetting(const char* key, std::size_t fallback, std::size_t most) {
  const std::string text = env(key);
  // Eighteen digits stay below 10^18, which fits a 64-bit size_t, so the loop cannot overflow
  // before the range check.
  if (text.empty() || text.size() > 18) return fallback;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n >= 1 && n <= most ? n : fallback;
}

// Seconds from 0 up (a decimal fraction allowed); empty is 0. Any other text writes a console error and
// gives 0.
double secondsSetting(const char* key) {
  const std::string text = env(key);
  if (text.empty()) return 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod also accepts signs, exponents, hex, inf and nan, which the character check rules out.
  // The end check catches text such as 1.2.3, where strtod stops after 1.2, and isfinite catches a
  // digit string too large for a double.
  const bool digitsOnly = text.find_first_not_of("0123456789.") == std::string::npos;
  if (!digitsOnly || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
    logger::Error("Invalid %s %s: it must be a number of seconds, 0 or empty for none; no limit is used", key, text);
    return 0;
  }
  return value;
}

// A whole number of days from 0 up; empty gives `fallback`. Any other text writes a console error and
// gives `fallback`.
unsigned daysSetting(const char* key, unsigned fallback) {
  const std::string text = env(key);
  if (text.empty()) return fallback;
  // Nine digits give at most 999,999,999, which fits unsigned, and stoul cannot throw on such
  // text.
  if (text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<unsigned>(std::stoul(text));
  }
  logger::Error("Invalid %s %s: it must be a whole number of days, 0 to keep every file; %d is used", key, text,
                fallback);
  return fallback;
}

void readMilliseconds(const char* key, std::chrono::milliseconds& value) {
  // A count of 0 means unset or invalid and leaves the caller's default in place, so a deadline
  // cannot be set to zero this way.
  if (auto n = testCount(key)) value = std::chrono::milliseconds(n);
}

}  // namespace

unsigned DefaultMaxConcurrentSteps() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  // If the call fails, cpus stays 1 and the result is 2. With four CPUs in the mask the result is
  // 8.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return 2 * static_cast<unsigned>(cpus > 0 ? cpus : 1);
}

bool ParseBool(std::string_view value) { return value == "true"; }

// The text itself is not interpreted: DOCKER=false also selects container mode.
bool InDocker() { return !env("DOCKER").empty(); }

std::map<std::string, std::string> ParseEnvFile(std::string_view text) {
  std::map<std::string, std::string> result;
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first key and make
  // validKey reject it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves text empty, which ends the loop. The remainder is cut
    // off here, before the continue statements below, so a skipped line still moves the parser on.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The seven characters are the word and one blank; trim removes further blanks before the key.
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trim(line.substr(7));

    // The first = splits the line, so A=b=c gives A the value b=c.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (!validKey(key)) continue;
    auto value = parseValue(line.substr(eq + 1));
    if (!value) continue;
    result.emplace(std::string(key), std::move(*value));  // emplace keeps the first occurrence
  }
  return result;
}

void LoadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error drops the whole text, so a partly read file sets nothing.
  if (in.bad()) return;
  for (const auto& [key, value] : ParseEnvFile(text)) {
    // setenv changes the environment of the whole process and may not run beside getenv in another
    // thread, so this belongs to the single-threaded start.
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
  }
}

Config ReadConfigFromEnvironment() {
  Config c;
  c.Debug = ParseBool(env("DEBUG"));
  c.ColorizedOutput = ParseBool(env("COLORIZED_OUTPUT"));
  c.Host = env("HOST");
  c.Port = env("PORT");
  c.LogManagerServerUrl = env("LOG_MANAGER_SERVER_URL");
  c.FolderPaths.GroupTasksGroups = env("FOLDER_GROUPTASKS_GROUPS");
  c.FolderPaths.GroupTasksRunningTasks = env("FOLDER_GROUPTASKS_RUNNINGTASKS");
  c.FolderPaths.LogsGroupTasks = env("FOLDER_LOGS_GROUPTASKS");
  c.FolderPaths.LogsSystem = env("FOLDER_LOGS_SYSTEM");
  c.FolderPaths.PublicStatic = env("FOLDER_PUBLIC_STATIC");
  c.MariaDB.Hostname = env("MARIADB_HOSTNAME");
  c.MariaDB.Port = env("MARIADB_PORT");
  c.MariaDB.Username = env("MARIADB_USERNAME");
  c.MariaDB.Password = env("MARIADB_PASSWORD");
  c.MariaDB.DatabaseName = env("MARIADB_DATABASE_NAME");
  c.StorixAPI.Base = env("STORIX_API_BASE");
  c.StorixAPI.Token = env("STORIX_API_TOKEN");
  // The field's own initial value is passed as the fallback, so the default is kept in one place,
  // the struct. LogRetentionDays below works the same way.
  c.StorixAPI.MaxConcurrentRequests =
      countSetting("STORIX_MAX_CONCURRENT_REQUESTS", c.StorixAPI.MaxConcurrentRequests, 256);
  c.StorixAPI.MaxBytesInFlight =
      countSetting("STORIX_MAX_BYTES_IN_FLIGHT", c.StorixAPI.MaxBytesInFlight, std::size_t{1} << 40);
  c.MasterAccountPassword = env("MASTER_ACCOUNT_PASSWORD");
  c.MasterAccountEmail = env("MASTER_ACCOUNT_EMAIL");
  c.MaxConnections = countSetting("MAX_CONNECTIONS", 0, std::size_t{1} << 40);
  c.MetricsToken = env("METRICS_TOKEN");
  readMilliseconds("OPSDESK_TEST_HTTP_HEADER_TIMEOUT_MS", c.HttpDeadlines.Header);
  readMilliseconds("OPSDESK_TEST_HTTP_IDLE_TIMEOUT_MS", c.HttpDeadlines.Idle);
  readMilliseconds("OPSDESK_TEST_HTTP_BODY_GRACE_MS", c.HttpDeadlines.BodyGrace);
  c.TestLogin.UserFailures = testCount("OPSDESK_TEST_LOGIN_USER_FAILURES");
  c.TestLogin.AddressFailures = testCount("OPSDESK_TEST_LOGIN_ADDRESS_FAILURES");
  c.TestLogin.FirstLockSeconds = testCount("OPSDESK_TEST_LOGIN_LOCK_SECONDS");
  c.WsTest.HeldBytes = testCount("OPSDESK_TEST_WS_HELD_BYTES");
  c.WsTest.MessageSeconds = testCount("OPSDESK_TEST_WS_MESSAGE_SECONDS");
  // The upper limit of 100,000 makes the narrowing to unsigned lossless.
  c.GroupTasksMaxConcurrentSteps = static_cast<unsigned>(
      countSetting("GROUPTASKS_MAX_CONCURRENT_STEPS", DefaultMaxConcurrentSteps(), 100000));
  c.GroupTasksStepTimeLimitSeconds = secondsSetting("GROUPTASKS_STEP_TIME_LIMIT_SECONDS");
  c.LogRetentionDays = daysSetting("LOG_RETENTION_DAYS", c.LogRetentionDays);
  return c;
}

void LoadConfig() {
  // The mode is chosen before .env is read, so a DOCKER line in that file does not affect this
  // choice.
  if (InDocker()) {
    std::fputs("Load env from system\n", stdout);
  } else {
    std::fputs("Load env from file\n", stdout);
    LoadEnvFile(".env");
  }
  std::fflush(stdout);
  Cfg = ReadConfigFromEnvironment();
}

}  // namespace config
