#pragma once
// Console logging (structured, levels debug/info/error) and shipping of log lines to the log manager.
// Messages use printf-style placeholders: %s and %v take an argument's text form, %d a decimal integer,
// %% is a literal percent. Formatting never reads past the arguments given (a missing one prints
// "%!s(MISSING)"-like text instead of failing).
#include <cstdint>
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
std::string ArgText(double d);
template <class T>
  requires std::is_integral_v<T>
std::string ArgText(T v) {
  return std::to_string(v);
}

// Formats `format` with already converted arguments.
std::string FormatArgs(std::string_view format, const std::vector<std::string>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<std::string>{ArgText(args)...});
}

enum class Level { Debug, Info, Error };

// Configures the console from Cfg.Debug and Cfg.ColorizedOutput. Safe to call once at start.
void InitLogger();
bool DebugEnabled();
// Writes one console line (dropped below the configured level). Thread-safe.
void Write(Level level, std::string_view message);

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

// Queues one line for the log manager ("system" or "grouptasks" stream) and returns at once.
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
