#pragma once
// The fakes a group-task Runtime is built from in tests: an outbox that records, a process runner with
// chosen outcomes, a clock that moves when told, step locks (ticker not started), a category cache of
// the test's own, script slots for two scripts at once and live outputs (ticker not started).
// runtime(db) binds them to a database.
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "fakes/fake_process_runner.hpp"
#include "modules/cache/categorygroup.hpp"
#include "modules/grouptasks/live.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/grouptasks/slots.hpp"

namespace fakes {

struct GroupTasksFakes {
  FakeOutbox outbox;
  FakeProcessRunner processes;
  FakeClock clock;
  grouptasks::StepLocks locks{clock, outbox};
  cache::CategoryGroups categories;
  grouptasks::ScriptSlots scripts{kScripts};
  grouptasks::LiveOutputs live{clock, outbox};  // ticker not started: tests run its passes

  static constexpr unsigned kScripts = 2;

  grouptasks::Runtime runtime(platform::db::Database& db) {
    return grouptasks::Runtime{db, outbox, processes, clock, locks, categories, scripts, live};
  }
};

}  // namespace fakes
