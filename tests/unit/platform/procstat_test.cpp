// Reading /proc/<pid>/stat lines, whose command name may hold spaces and parentheses.
#include "platform/procstat.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Fields 3 to 22 after the name: utime (14) = 250, stime (15) = 50, starttime (22) = 123456.
constexpr const char* kTail = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 8 0 123456 1000 200\n";

TEST(ProcStatTest, ReadsCpuAndStartTime) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"(opsdesk-server)", true},
      {"(a b) c (d))", true},  // the last ")" ends the name
      {"()", true},
      {"opsdesk-server", false},  // no parentheses
  };
  for (const auto& c : cases) {
    const auto stat = ParseProcStat("4242 " + c.name + kTail, 100);
    ASSERT_EQ(stat.has_value(), c.ok) << c.name;
    if (!stat) continue;
    EXPECT_DOUBLE_EQ(stat->cpuSeconds, 3.0) << c.name;
    EXPECT_EQ(stat->startTicks, 123456u) << c.name;
  }
  EXPECT_FALSE(ParseProcStat("1 (x) S 1 2 3", 100));                  // cut short
  EXPECT_FALSE(ParseProcStat("1 (x) S 1 2 3 4 5 6 7 8 9 10 x 50 0 0 20 0 8 0 1", 100));  // not a number
  EXPECT_FALSE(ParseProcStat(std::string("1 (x)") + kTail, 0));
}

TEST(ProcStatTest, WritesTheStandardFamiliesOfThisProcess) {
  base::metrics::Writer out;
  WriteProcessMetrics(out);
  for (const char* family : {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
                             "process_open_fds gauge", "process_start_time_seconds gauge"}) {
    EXPECT_NE(out.text().find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
}

}  // namespace
}  // namespace platform
