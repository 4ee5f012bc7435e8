#pragma once
// A scratch database installed as the process's shared handle (database::DB()) behind a failure
// switch, for tests of code that reads the shared handle. Tests read and seed rows through inner(),
// which bypasses the switch. The handle is taken back when this object ends.
#include <memory>

#include "fakes/failing_database.hpp"
#include "fakes/scratch_database.hpp"
#include "modules/database/database.hpp"

namespace fakes {

class SharedScratchDatabase {
 public:
  SharedScratchDatabase() = default;
  SharedScratchDatabase(const SharedScratchDatabase&) = delete;
  SharedScratchDatabase& operator=(const SharedScratchDatabase&) = delete;
  ~SharedScratchDatabase() {
    if (failing_) database::SetDB(nullptr);
  }

  // Check it first with OPSDESK_REQUIRE_SCRATCH_DB(shared.scratch), then install().
  ScratchDatabase scratch;

  void install() {
    inner_ = scratch.release();
    auto failing = std::make_unique<FailingDatabase>(*inner_);
    failing_ = failing.get();
    database::SetDB(std::move(failing));
  }
  platform::db::Database& inner() { return *inner_; }
  FailingDatabase& failing() { return *failing_; }

 private:
  std::unique_ptr<platform::db::Database> inner_;
  FailingDatabase* failing_ = nullptr;  // owned by the shared handle
};

}  // namespace fakes
