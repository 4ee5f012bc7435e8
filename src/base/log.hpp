#pragma once
// Console logging: structured lines at the levels debug, info and error, on standard error.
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

#include "base/result.hpp"

namespace logger {

// Text form of one argument.
inline std::string ArgText(std::string_view s) { return std::string(s); }
inline std::string ArgText(const std::string& s) { return s; }
inline std::string ArgText(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string ArgText(bool b) { return b ? "true" : "false"; }
// An Error prints as its message alone, so a line reads the same whichever form carried the text.
inline std::string ArgText(const base::Error& e) { return e.message; }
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

// Sets the level (debug lines only when `debug`) and the form (coloured text when `colorized`, else
// JSON lines). Before the first call, lines are written as JSON at info level. Any thread.
void Configure(bool debug, bool colorized);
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

}  // namespace logger
