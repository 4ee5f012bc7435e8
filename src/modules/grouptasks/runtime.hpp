#pragma once
// What group task runs reach outside themselves: the database, the outgoing messages, the child
// processes, the time, the step locks, the category cache, the slots that bound how many scripts
// run at once, the live output of running steps and the stored tasks' count per category. main
// builds one Runtime from the objects it owns and passes it by reference; tests build one from fakes
// (and a scratch database). Every member must outlive the runs that use it: a run started on a thread
// of its own holds the Runtime for its whole length.
#include "base/clock.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/grouptasks/live.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/grouptasks/slots.hpp"
#include "modules/grouptasks/taskcounts.hpp"
#include "platform/db.hpp"
#include "platform/process.hpp"
#include "socketclients/outbox.hpp"

namespace grouptasks {

struct Runtime {
  platform::db::Database& db;
  socketclients::Outbox& outbox;
  platform::process::ProcessRunner& processes;
  base::Clock& clock;
  StepLocks& locks;
  cache::CategoryGroups& categories;
  ScriptSlots& scripts;
  LiveOutputs& live;
  TaskCounts& taskCounts;
};

}  // namespace grouptasks
