#pragma once
// The standard process metrics of a Linux process, read from /proc at each call.
#include <optional>
#include <string_view>

#include "base/metrics.hpp"

namespace platform {

// What /proc/self/stat gives: CPU seconds (user + system) and the start time in clock ticks after boot.
struct ProcStat {
  double cpuSeconds = 0;
  unsigned long long startTicks = 0;
};
// Reads the fields of a /proc/<pid>/stat line; nullopt when it is malformed. The command name in
// parentheses may hold spaces and parentheses of its own.
std::optional<ProcStat> ParseProcStat(std::string_view line, long ticksPerSecond);

// Writes process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds. A value that cannot be read is left
// out. Any thread.
void WriteProcessMetrics(base::metrics::Writer& out);

}  // namespace platform
