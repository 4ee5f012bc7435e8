/*
 * Turns a printf-style format and its arguments into one finished console line and sends it to
 * standard error or to an installed writer. The Sprintf template converts each argument with
 * ArgText, FormatArgs merges those texts into the format, and Write drops debug lines that are
 * switched off, picks the JSON or coloured form and emits the result. The two settings are atomics
 * that can be read without a lock, while one mutex guards the writer and keeps lines from mixing.
 * Bad formats and failed writes to standard error are absorbed here, so logging does not become an
 * error for the caller.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>


namespace logger {

// ---- argument text ---------------------------------------------------------------------------------

std::string ArgText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06", then laid out the way a
  // shortest "%g" does: plain notation for exponents -4..5, scientific otherwise.
  char buf[64];
  // Examples: 1234.5 becomes "1.2345e+03", which gives digits "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  const auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // std::from_chars accepts a minus sign but not a plus, so the plus has to go first or the
  // exponent would stay 0.
  if (expText.starts_with('+')) expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // Negative zero keeps its sign and prints as "-0".
  if (digits == "0") return out + "0";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1e6 gives "1e+06", 1e100 gives "1e+100".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Three layouts follow. 0.00025 has exp -4, so pointPos is -3 and three zeros go after "0.";
  // 100000 has the single digit "1" and pointPos 6, so five zeros are appended; 1234.5 has
  // pointPos 4, so the point falls inside the digits.
  const int pointPos = exp + 1;  // digits before the decimal point
  if (pointPos <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointPos), '0');
    out += digits;
  } else if (static_cast<std::size_t>(pointPos) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(pointPos) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(pointPos));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(pointPos));
  }
  return out;
}

// ---- formatting ------------------------------------------------------------------------------------

namespace {

bool isVerbLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Number of UTF-8 code points (continuation bytes are not counted).
std::size_t textWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `count` code points of `s`.
std::string_view firstChars(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cutting only where the next code point starts keeps the continuation bytes of the last
      // character kept.
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

}  // namespace

std::string FormatArgs(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const auto pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    bool leftAlign = false, zeroPad = false;
    // '+', '#' and space are accepted but change nothing. A leading '0' is consumed here as a
    // flag, so "%05d" has zeroPad set and width 5.
    while (i < format.size() && std::string_view("-+# 0").find(format[i]) != std::string_view::npos) {
      if (format[i] == '-') leftAlign = true;
      if (format[i] == '0') zeroPad = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // The cap prevents overflow on a long run of digits and limits the padding one placeholder
      // can produce.
      width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(format[i] - '0'), 4096);
      ++i;
    }
    bool hasPrecision = false;
    std::size_t precision = 0;
    if (i < format.size() && format[i] == '.') {
      // A dot without digits means precision 0, so "%.s" prints no text but still uses up its
      // argument.
      hasPrecision = true;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = std::min<std::size_t>(precision * 10 + static_cast<std::size_t>(format[i] - '0'), 4096);
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (!isVerbLetter(verb)) {
      out += "%!";
      out += verb;
      // Keep a multi-byte character whole.
      while (i < format.size() && (static_cast<unsigned char>(format[i]) & 0xC0) == 0x80) out += format[i++];
      out += "(NOVERB)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    std::string_view text = args[next++];
    // The cut comes before the width is measured, so "%5.2s" with "abcd" gives three spaces and
    // "ab".
    if (hasPrecision && (verb == 's' || verb == 'v')) text = firstChars(text, precision);
    const std::size_t w = textWidth(text);
    if (w >= width) {
      out.append(text);
    } else if (leftAlign) {
      out.append(text);
      out.append(width - w, ' ');
    } else if (zeroPad && verb == 'd' && !text.empty() && (text.front() == '-' || text.front() == '+')) {
      out += text.front();
      out.append(width - w, '0');
      out.append(text.substr(1));
    } else {
      out.append(width - w, zeroPad && verb == 'd' ? '0' : ' ');
      out.append(text);
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

// ---- console ---------------------------------------------------------------------------------------

namespace {

std::atomic<bool> gDebug{false};
std::atomic<bool> gColorized{false};

std::mutex gWriteMutex;
std::function<void(std::string_view)> gWriter;  // guarded by gWriteMutex; empty = standard error

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data; the loop then continues with the rest.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // console output must never fail the caller
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::tm localNow(std::time_t* unixSeconds = nullptr) {
  const std::time_t now = std::time(nullptr);
  if (unixSeconds) *unixSeconds = now;
  // localtime_r fills a caller-owned struct, so threads logging at once do not share the static
  // buffer of localtime.
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Error: return "error";
  }
  return "info";
}

std::string jsonLine(Level level, std::string_view message) {
  std::time_t now = 0;
  localNow(&now);
  // ordered_json keeps the insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["level"] = levelName(level);
  j["time"] = static_cast<std::int64_t>(now);
  j["message"] = message;
  // The default error handler throws on invalid UTF-8, so replacement is requested. Line feeds
  // inside the message are escaped, which keeps each entry on one line.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

std::string colorLine(Level level, std::string_view message) {
  const std::tm tm = localNow();
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string_view tag;
  switch (level) {
    case Level::Debug: tag = "\x1b[33mDBG\x1b[0m"; break;
    case Level::Info: tag = "\x1b[32mINF\x1b[0m"; break;
    case Level::Error: tag = "\x1b[1;31mERR\x1b[0m"; break;
  }
  std::string line = "\x1b[90m";
  line += time;
  line += "\x1b[0m ";
  line += tag;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace

// The two flags are stored separately, so a line written during the call may see one new and one
// old setting.
void Configure(bool debug, bool colorized) {
  gDebug = debug;
  gColorized = colorized;
}

bool DebugEnabled() { return gDebug.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view message) {
  if (level == Level::Debug && !DebugEnabled()) return;
  std::string line;
  // The line is built before the lock is taken, so formatting does not hold up other threads. If
  // building it throws, the line is dropped.
  try {
    line = gColorized ? colorLine(level, message) : jsonLine(level, message);
  } catch (...) {
    return;
  }
  std::lock_guard lock(gWriteMutex);
  // The writer runs with the mutex held, so it must not log or call SetConsoleWriter itself: the
  // mutex is not recursive.
  if (gWriter) {
    gWriter(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void SetConsoleWriter(std::function<void(std::string_view line)> writer) {
  // Waiting for the lock means that no thread is still inside the old writer once this returns.
  std::lock_guard lock(gWriteMutex);
  gWriter = std::move(writer);
}

std::string getTime() {
  const std::tm tm = localNow();
  char buf[64];
  // tm_mon counts from 0 and tm_year from 1900, hence the corrections.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %02d-%02d-%04d ", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

}  // namespace logger
