#pragma once
// Console logging (structured, levels debug/info/error) and shipping of log lines to the log manager.
// Messages use printf-style placeholders: %s and %v take an argument's text form, %d a decimal integer,
// %% is a literal percent. Formatting never reads past the arguments given (a missing one prints
// "%!s(MISSING)"-like text instead of failing).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace logger {

// Text form of one argument.
inline std::string ArgText(std::string_view s) { return std::string(s); }
inline std::string ArgText(const std::string& s) { return s; }
inline std::string ArgText(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string ArgText(bool b) { return b ? "true" : "false"; }
// The shortest text that reads back as the same double: "5", "0.25", "1e+06", "1.5e-07", "+Inf", "NaN".
std::string ArgText(double d);
template <class T>
  requires std::is_integral_v<T>
std::string ArgText(T v) {
  return std::to_string(v);
}

// Formats `format` with already converted arguments. Every verb letter takes the next argument's text
// (%s, %v and %d as they are; others likewise); flags and width pad it ("%-10s", "%5d"), a precision
// cuts %s/%v to that many characters. "%%" is "%". Mistakes show in the text, never as a failure:
// a verb without argument gives "%!d(MISSING)", a "%" at the end "%!(NOVERB)", arguments left over are
// appended as "%!(EXTRA a, b)".
std::string FormatArgs(std::string_view format, const std::vector<std::string>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<std::string>{ArgText(args)...});
}

enum class Level { Debug, Info, Error };

// Configures the console from Cfg.Debug and Cfg.ColorizedOutput. Safe to call once at start.
// Before it runs, lines are written as JSON at info level.
void InitLogger();
bool DebugEnabled();
// Writes one console line (dropped below the configured level). Thread-safe.
// JSON form: {"level":"info","time":<Unix seconds>,"message":"..."}, invalid UTF-8 replaced by U+FFFD.
// Coloured form: "HH:MM:SS INF message" with a coloured level tag (DBG, INF, ERR).
void Write(Level level, std::string_view message);

// Replaces the console output (standard error) with `writer`, which receives each finished line
// including its trailing line feed; an empty function restores standard error. For tests.
void SetConsoleWriter(std::function<void(std::string_view line)> writer);

template <class... A>
void Debug(std::string_view format, const A&... args) {
  if (DebugEnabled()) Write(Level::Debug, Sprintf(format, args...));
}
template <class... A>
void Info(std::string_view format, const A&... args) {
  Write(Level::Info, Sprintf(format, args...));
}
template <class... A>
void Error(std::string_view format, const A&... args) {
  Write(Level::Error, Sprintf(format, args...));
}

// "HH:MM:SS DD-MM-YYYY " in local time: the time prefix of a shipped line.
std::string getTime();

// Limits of the log shipper. Lines wait in one bounded queue and a fixed set of threads sends them.
struct ShipperLimits {
  unsigned threads = 4;
  std::size_t queueCapacity = 10000;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  // Bytes of the log manager's answer kept for the console line; the rest is discarded.
  std::size_t maxAnswerBytes = 64 * 1024;
};
// Takes effect for lines queued afterwards; the thread count can only grow. Thread-safe.
void SetShipperLimits(const ShipperLimits& limits);

// Queues one line for the log manager ("system" or "grouptasks" stream) and returns at once: a POST of
// {"Type":type,"Logs":["I " + getTime() + message]} to Cfg.LogManagerServerUrl + "/v1/log", followed
// by the console info line "Log manager request, code: %d, body: %s" (code 0 and an empty body when no
// answer came or no URL is configured). When the queue is full the line is dropped with a console
// error. The shipped text itself never goes to the console.
void ShipLine(std::string_view type, std::string message);

template <class... A>
void AddSystemLog(std::string_view format, const A&... args) {
  ShipLine("system", Sprintf(format, args...));
}
template <class... A>
void AddGroupTasksLog(std::string_view format, const A&... args) {
  ShipLine("grouptasks", Sprintf(format, args...));
}

}  // namespace logger
