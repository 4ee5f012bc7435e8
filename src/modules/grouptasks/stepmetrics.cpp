/*
 * Counts ended step runs in one process-wide array indexed by status, and writes those counts with
 * the current load of the script slots.
 */
#include "modules/grouptasks/stepmetrics.hpp"

#include "modules/grouptasks/lifecycle.hpp"

namespace grouptasks {
namespace {

// Indexed by status; 0 and unknown values count as "other".
constexpr const char* kStatusNames[] = {"other",    "finished", "running", "canceled",
                                        "failed",   "input_required", "paused", "undo_ended"};
constexpr std::size_t kStatuses = sizeof kStatusNames / sizeof kStatusNames[0];

base::metrics::Counter* runCounts() {
  // Created on first use and never freed, so detached run threads can still count during process
  // exit.
  static auto* counts = new base::metrics::Counter[kStatuses];
  return counts;
}

}  // namespace

// Eight names give indexes 0 to 7; a status of 8 or more is counted at 0 instead of reading past
// the array.
void CountStepRun(std::uint8_t status) { runCounts()[status < kStatuses ? status : 0].add(); }

void WriteStepMetrics(base::metrics::Writer& out, const ScriptSlots& slots) {
  out.family("opsdesk_step_runs_total", "counter", "Step runs that ended, by the status they ended with.");
  for (std::uint8_t s : {GroupTasksStatusFinished, GroupTasksStatusFailed, GroupTasksStatusCanceled,
                         GroupTasksStatusInputRequired}) {
    out.sample("opsdesk_step_runs_total", {{"status", kStatusNames[s]}}, runCounts()[s].value());
  }
  // held() and waiting() lock separately, so the two gauges may show slightly different moments.
  out.gauge("opsdesk_steps_running", "Step scripts running now.", static_cast<double>(slots.held()));
  out.gauge("opsdesk_steps_waiting", "Step runs waiting for a free script slot.", static_cast<double>(slots.waiting()));
}

}  // namespace grouptasks
