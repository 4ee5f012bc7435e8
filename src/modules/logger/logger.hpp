#pragma once
// Shipping of log lines to the log manager ("system" and "grouptasks" streams), on top of the console
// logger of base/log.hpp, which this header brings along.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/metrics.hpp"

namespace logger {

// Configures the console from Cfg.Debug and Cfg.ColorizedOutput. Safe to call once at start.
void InitLogger();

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

// Waits until every queued line has been sent (or its sending has failed), or until `timeout` has
// passed; true when nothing is left. Lines queued meanwhile are waited for too. Thread-safe.
bool FlushShipper(std::chrono::milliseconds timeout);

// Queues one line for the log manager ("system" or "grouptasks" stream) and returns at once: a POST of
// {"Type":type,"Logs":["I " + getTime() + message]} to Cfg.LogManagerServerUrl + "/v1/log", followed
// by the console info line "Log manager request, code: %d, body: %s" (code 0 and an empty body when no
// answer came or no URL is configured). When the queue is full the line is dropped with a console
// error. The shipped text itself never goes to the console. The message is also queued, without the
// prefix, for the local audit log (audit.hpp) when that runs.
void ShipLine(std::string_view type, std::string message);

// Writes the shipper's families: lines waiting in its queue, lines the log manager accepted (a 2xx
// answer), lines dropped because the queue was full. Thread-safe.
void WriteShipperMetrics(base::metrics::Writer& out);

template <class... A>
void AddSystemLog(std::string_view format, const A&... args) {
  ShipLine("system", Sprintf(format, args...));
}
template <class... A>
void AddGroupTasksLog(std::string_view format, const A&... args) {
  ShipLine("grouptasks", Sprintf(format, args...));
}

}  // namespace logger
