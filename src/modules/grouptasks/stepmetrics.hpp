#pragma once
// Counts of step runs by how they ended, for GET /metrics.
#include <cstdint>

#include "base/metrics.hpp"
#include "modules/grouptasks/slots.hpp"

namespace grouptasks {

// Counts one step run that ended with `status` (a GroupTasksStatus* value): its script finished,
// failed or was canceled, it failed before a script could start, or it stopped for input. Any thread.
void CountStepRun(std::uint8_t status);

// Writes opsdesk_step_runs_total by final status, and the step scripts running and waiting for one of
// `slots`. Any thread.
void WriteStepMetrics(base::metrics::Writer& out, const ScriptSlots& slots);

}  // namespace grouptasks
