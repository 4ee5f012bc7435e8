/*
 * Turns text from /proc, together with system limits and tick and page sizes, into process
 * metrics. WriteProcessMetrics reads its sources afresh on every call, and the helpers return
 * nullopt on failure, so an unreadable source drops only the metrics built on it. ParseProcStat
 * works on the line it is given; its result is used twice, first for CPU time and at the end,
 * added to the boot time, for the start time.
 */
#include "platform/procstat.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// Reads to the end of the file instead of asking for a size first, since files under /proc report
// a size of zero.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string key;
  double value = 0;
  // Looks at the first word of each line and skips the rest. A btime without a number fails the
  // stream, which ends the loop with nullopt.
  while (lines >> key) {
    if (key == "btime" && lines >> value) return value;
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::size_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The descriptor of the listing itself is not one of the process's own.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line, long ticksPerSecond) {
  const auto close = line.rfind(')');
  // The tick check also catches the -1 that sysconf returns on failure, so a filled ProcStat means
  // the rate can be divided by in WriteProcessMetrics too.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  // Fields after the name, numbered as in proc(5): state is field 3, utime 14, stime 15, starttime 22.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  auto field = [&](std::size_t number, unsigned long long& out) {
    // The first entry is field 3, so utime (14) is at index 11, and starttime (22) needs at least
    // 20 entries.
    const std::size_t i = number - 3;
    if (i >= fields.size()) return false;
    const auto f = fields[i];
    return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc();
  };
  unsigned long long utime = 0, stime = 0, start = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start)) return std::nullopt;
  // At 100 ticks per second, utime 250 and stime 50 give 3.0 seconds.
  return ProcStat{static_cast<double>(utime + stime) / static_cast<double>(ticksPerSecond), start};
}

void WriteProcessMetrics(base::metrics::Writer& out) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::optional<ProcStat> stat;
  if (auto line = readFile("/proc/self/stat")) stat = ParseProcStat(*line, ticks);
  if (stat) {
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, stat->cpuSeconds);
  }
  if (auto statm = readFile("/proc/self/statm")) {
    std::istringstream in(*statm);
    unsigned long long size = 0, resident = 0;
    if (in >> size >> resident) {
      out.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                static_cast<double>(size) * static_cast<double>(page));
      out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                static_cast<double>(resident) * static_cast<double>(page));
    }
  }
  if (auto fds = openDescriptors()) out.gauge("process_open_fds", "Number of open file descriptors.", *fds);
  rlimit lim{};
  // An unlimited soft limit has no number to report, so the gauge is left out.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out.gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(lim.rlim_cur));
  }
  if (stat) {
    // The start ticks count from boot: boot time 1000 and 250 ticks at 100 per second give 1002.5.
    if (auto boot = bootTime()) {
      out.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                *boot + static_cast<double>(stat->startTicks) / static_cast<double>(ticks));
    }
  }
}

}  // namespace platform
