// Step locks and live inputs, and the unlock ticker driven by a fake clock: every wait below is on an
// explicit event (the ticker entering its next sleep, a message arriving), never on time passing.
#include "modules/grouptasks/locks.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/protocol.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_outbox.hpp"
#include "modules/utils/constants.hpp"

namespace grouptasks {
namespace {

using std::chrono::seconds;

LockedGroupTaskSteps lockOf(const std::string& user, const std::string& task, std::uint8_t step,
                            structs::TimePoint at, const std::string& remember) {
  return {user, task, step, at, remember, "Demo"};
}

class StepLocksTest : public ::testing::Test {
 protected:
  fakes::FakeClock clock_;
  fakes::FakeOutbox outbox_;
  StepLocks locks_{clock_, outbox_};
};

TEST_F(StepLocksTest, TickerUnlocksOnceJustAfterTheLockedTimeAndRenewalKeepsTheLock) {
  const auto start = clock_.now();
  locks_.AddLockedGroupTaskStep(lockOf("u1", "gt-1", 2, start, "first"));
  locks_.AddLockedGroupTaskStep(lockOf("u2", "gt-2", 1, start, "other"));
  locks_.StartUnlockLockedGroupTaskStepsTicker();
  std::size_t sleeps = 1;
  clock_.waitForSleepCalls(sleeps);
  // One tick: advance a second and wait until the ticker has finished its pass and sleeps again.
  const auto tick = [&] {
    clock_.advance(seconds(1));
    clock_.waitForSleepCalls(++sleeps);
  };

  tick();
  tick();
  // u1 renews at start + 2 s, with another step and rememberId: the lock keeps its step (2).
  locks_.AddLockedGroupTaskStep(lockOf("u1", "gt-1", 3, clock_.now(), "second"));
  tick();  // start + 3 s: exactly the locked time for gt-2, not more
  EXPECT_TRUE(outbox_.sent().empty());

  tick();  // start + 4 s: gt-2 has been held for more than 3 s
  ASSERT_EQ(outbox_.sent().size(), 1u);
  EXPECT_EQ(outbox_.sent()[0].body.dump(), R"({"GroupTaskId":"gt-2","Step":1,"RememberId":"other"})");

  tick();  // start + 5 s: 3 s since the renewal
  EXPECT_EQ(outbox_.sent().size(), 1u);
  tick();  // start + 6 s
  for (int i = 0; i < 3; ++i) tick();  // and a few more: each lock is announced once
  const auto sent = outbox_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "BroadcastMessageToTopic");
  EXPECT_EQ(sent[1].target, "/group-tasks/Demo");
  EXPECT_EQ(sent[1].cmd, utils::SentCmdTaskUnlocked);
  EXPECT_EQ(sent[1].body.dump(), R"({"GroupTaskId":"gt-1","Step":2,"RememberId":"second"})");
  EXPECT_TRUE(locks_.GetLockedGroupTaskSteps().empty());
}

TEST_F(StepLocksTest, StoppedTickerSendsNothingAndDestructionEndsItsWait) {
  locks_.AddLockedGroupTaskStep(lockOf("u1", "gt-1", 1, clock_.now(), "r"));
  locks_.StartUnlockLockedGroupTaskStepsTicker();
  clock_.waitForSleepers(1);
  locks_.StopTicker();  // returns only once the ticker's thread has ended
  clock_.advance(seconds(60));
  EXPECT_TRUE(outbox_.sent().empty());
  EXPECT_EQ(locks_.GetLockedGroupTaskSteps().size(), 1u);

  // A ticker still asleep when its object goes away is stopped and joined by the destructor.
  fakes::FakeClock clock;
  auto other = std::make_unique<StepLocks>(clock, outbox_);
  other->StartUnlockLockedGroupTaskStepsTicker();
  clock.waitForSleepers(1);
  other.reset();
}

TEST_F(StepLocksTest, RemovalOfARenewedLockIsRefused) {
  const auto start = clock_.now();
  const auto old = lockOf("u1", "gt-1", 1, start, "a");
  locks_.AddLockedGroupTaskStep(old);
  const auto later = start + seconds(utils::GroupTaskLockedTime + 1);
  EXPECT_TRUE(IsLockExpired(old, later));
  // The copy the ticker took is expired, but the user renewed in between: the lock stays.
  locks_.AddLockedGroupTaskStep(lockOf("u1", "gt-1", 1, later, "b"));
  EXPECT_FALSE(locks_.RemoveLockedGroupTaskStep(old, later));
  locks_.UnlockExpiredGroupTaskSteps(later);
  EXPECT_TRUE(outbox_.sent().empty());
  EXPECT_TRUE(locks_.RemoveLockedGroupTaskStep(old, later + seconds(utils::GroupTaskLockedTime + 1)));
  EXPECT_TRUE(locks_.GetLockedGroupTaskSteps().empty());
}

TEST_F(StepLocksTest, InputsReplaceTheSameParameterAndListInOrderPerStep) {
  locks_.AddGroupTaskStepsInput({"gt-1", 2, "name", "ann"});
  locks_.AddGroupTaskStepsInput({"gt-1", 2, "size", {{"w", 3}}});
  locks_.AddGroupTaskStepsInput({"gt-1", 3, "name", "other step"});
  locks_.AddGroupTaskStepsInput({"gt-2", 2, "name", "other task"});
  locks_.AddGroupTaskStepsInput({"gt-1", 2, "name", "bob"});  // replaces, keeps its place
  const auto inputs = locks_.GetGroupTaskStepsInputs();
  EXPECT_EQ(inputs.size(), 4u);
  EXPECT_EQ(GetGroupTaskStepsInputsValue(inputs, "gt-1", 2),
            R"([{"parameterName":"name","value":"bob"},{"parameterName":"size","value":{"w":3}}])");
  EXPECT_EQ(GetGroupTaskStepsInputsValue(inputs, "gt-1", 4), "");
}

}  // namespace
}  // namespace grouptasks
