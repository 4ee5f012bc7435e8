// The login throttle driven by a fake clock: scripts of attempts with what each is answered (admitted,
// or the Retry-After seconds), the lock-out log lines, parallel attempts and the bound on what it keeps.
#include "modules/administration/loginthrottle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "utils/log_capture.hpp"

namespace {

using administration::LoginThrottle;
using Outcome = LoginThrottle::Outcome;
using namespace std::chrono_literals;

constexpr Outcome kFail = Outcome::kFailed;
constexpr Outcome kOk = Outcome::kSucceeded;

// One attempt in a script. `outcome` is not used when `retryAfter` is not 0, because a refused
// attempt has nothing to finish.
struct Step {
  std::chrono::seconds after;  // the clock moves this far before the attempt
  std::string user;            // counted under this key, and logged as this name
  std::string address;
  Outcome outcome;  // how the attempt ends when it is admitted
  int retryAfter;   // 0: admitted; otherwise refused with this Retry-After
};

// Each copy carries `after` too, so a step with a delay would move the clock n times; the scripts
// repeat only steps with 0s.
std::vector<Step> times(int n, const Step& step) { return std::vector<Step>(static_cast<std::size_t>(n), step); }

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Defined before kCases, which copies it: globals of one file are initialised in the order of
// their definitions.
const Step kAliceFails{0s, "alice", "10.0.0.1", kFail, 0};

Step alice(std::chrono::seconds after, Outcome outcome, int retryAfter) {
  return {after, "alice", "10.0.0.1", outcome, retryAfter};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Times add up along a script. In the doubling case the waits run 30, 60, 120, 240 and 480 s, then
// 900 where doubling would give 960. In the sliding window case, 1 + 7 failures stand at 10
// minutes; at 15 minutes the very first has just expired, so the next two are the 9th and the
// 10th, and the 10th locks for 30 s.
const Case kCases[] = {
    {"the 10th failure is still answered; every attempt after it waits out 30 s, the right password too",
     join({times(10, kAliceFails),
           {alice(0s, kOk, 30), alice(0s, kFail, 30), alice(29s, kOk, 1), alice(1s, kFail, 0), alice(0s, kOk, 60)}})},
    {"each failure that follows a lock-out doubles it, up to 15 minutes",
     join({times(10, kAliceFails),
           {alice(30s, kFail, 0), alice(0s, kFail, 60), alice(60s, kFail, 0), alice(0s, kFail, 120),
            alice(120s, kFail, 0), alice(0s, kFail, 240), alice(240s, kFail, 0), alice(0s, kFail, 480),
            alice(480s, kFail, 0), alice(0s, kFail, 900), alice(900s, kFail, 0), alice(0s, kFail, 900)}})},
    {"refused attempts are not failures",
     join({times(10, kAliceFails), times(20, alice(0s, kFail, 30)), {alice(30s, kFail, 0), alice(0s, kFail, 60)}})},
    {"a successful login starts the count again",
     join({times(9, kAliceFails), {alice(0s, kOk, 0)}, times(9, kAliceFails), {alice(0s, kFail, 0), alice(0s, kOk, 30)}})},
    {"a successful login after a lock-out ends the doubling",
     join({times(10, kAliceFails), {alice(30s, kOk, 0)}, times(10, kAliceFails), {alice(0s, kOk, 30)}})},
    {"the window slides: a failure 15 minutes old no longer counts",
     join({{kAliceFails, alice(10min, kFail, 0)}, times(7, kAliceFails),
           {alice(5min, kFail, 0), alice(0s, kFail, 0), alice(0s, kOk, 30)}})},
    {"a lock-out is forgotten a whole window after it ended",
     join({times(10, kAliceFails), {alice(30s + 15min, kFail, 0), alice(0s, kOk, 0)}})},
    {"a name's failures count from every address; other names are not held up",
     join({{{0s, "alice", "10.0.0.1", kFail, 0}, {0s, "alice", "10.0.0.2", kFail, 0}},
           times(8, {0s, "alice", "10.0.0.3", kFail, 0}),
           {{0s, "alice", "10.0.0.4", kOk, 30}, {0s, "bob", "10.0.0.4", kOk, 0}}})},
    {"an address locks for 15 minutes after its 100th failure, for every name",
     [] {
       // A hundred different names fail once each, so no name comes near its own limit of 10 and
       // only the address can lock.
       std::vector<Step> steps;
       for (int i = 0; i < 100; ++i) steps.push_back({0s, "user" + std::to_string(i), "10.0.0.9", kFail, 0});
       steps.push_back({0s, "somebody", "10.0.0.9", kOk, 900});
       // The same name passes from another address, which shows that the refusal before it came
       // from the address alone.
       steps.push_back({0s, "somebody", "10.0.0.8", kOk, 0});
       steps.push_back({899s, "somebody", "10.0.0.9", kOk, 1});
       steps.push_back({1s, "somebody", "10.0.0.9", kFail, 0});
       // Unlike a name, which a single failure locks again right after its lock-out, the address
       // still admits after one.
       steps.push_back({0s, "somebody", "10.0.0.9", kOk, 0});
       return steps;
     }()},
    {"a success does not reset its address's count",
     [] {
       // 99 failures, a success, then one more failure make 100. Had the success cleared the
       // address, the count would be 1 and the last step would be admitted.
       std::vector<Step> steps;
       for (int i = 0; i < 99; ++i) steps.push_back({0s, "user" + std::to_string(i), "10.0.0.9", kFail, 0});
       steps.push_back({0s, "known", "10.0.0.9", kOk, 0});
       steps.push_back({0s, "other", "10.0.0.9", kFail, 0});
       steps.push_back({0s, "known", "10.0.0.9", kOk, 900});
       return steps;
     }()},
    {"when name and address are both locked, the longer lock-out is the wait",
     [] {
       // Alice's 9 and the other names' 90 put the address at 99. Her next failure locks her name
       // for 30 s and the address for 900 s, and the answer is the longer: 900, then 890 ten
       // seconds later.
       std::vector<Step> steps = times(9, kAliceFails);
       for (int i = 0; i < 90; ++i) steps.push_back({0s, "user" + std::to_string(i), "10.0.0.1", kFail, 0});
       steps.push_back(kAliceFails);  // alice's 10th and the address's 100th failure
       steps.push_back(alice(0s, kOk, 900));
       steps.push_back(alice(10s, kOk, 890));
       return steps;
     }()},
};

TEST(LoginThrottleTest, ScriptsOfAttempts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh clock and throttle for each script, so no failure or lock-out carries over to the
    // next.
    fakes::FakeClock clock;
    LoginThrottle throttle(clock);
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      clock.advance(step.after);
      // The first argument is the key that failures are counted under, the second the name written
      // to the log; here they are the same.
      auto attempt = throttle.admit(step.user, step.user, step.address);
      if (step.retryAfter == 0) {
        // Fatal, because the steps after a wrong answer would run against a state the script does
        // not describe.
        ASSERT_TRUE(attempt) << "refused, Retry-After " << attempt.error().count();
        attempt->finish(step.outcome);
      } else {
        ASSERT_FALSE(attempt) << "admitted";
        EXPECT_EQ(attempt.error(), std::chrono::seconds(step.retryAfter));
      }
    }
  }
}

TEST(LoginThrottleTest, EachLockOutLogsOneLineWithTheNameOrTheAddress) {
  testing_utils::LogCapture log;
  fakes::FakeClock clock;
  // Limits not named here keep their defaults, so the lock-outs still last 30 s for a name and 900
  // s for an address.
  LoginThrottle throttle(clock, {.accountFailures = 3, .addressFailures = 5});
  for (int i = 0; i < 3; ++i) throttle.admit("key-of-alice", "Alice", "10.0.0.1")->finish(kFail);
  clock.advance(30s);
  // Same key, other spelling: it counts as the 4th failure and doubles the wait, while the log
  // shows the name as typed in this attempt.
  throttle.admit("key-of-alice", "ALICE", "10.0.0.1")->finish(kFail);
  throttle.admit("bob", "bob", "10.0.0.1")->finish(kFail);  // the address's 5th

  std::vector<std::string> lines;
  for (const std::string& line : log.lines())
    if (line.find("locked") != std::string::npos) lines.push_back(line);
  // Three lock-outs, three lines. Fatal, since the checks below index into `lines`.
  ASSERT_EQ(lines.size(), 3u) << log.all();
  EXPECT_NE(lines[0].find("\"Login of Alice locked for 30 s after 3 failures\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"Login of ALICE locked for 60 s after 4 failures\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"Login of 10.0.0.1 locked for 900 s after 5 failures\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[0].find("\"level\":\"info\""), std::string::npos) << lines[0];

  // Failures that left the window are not in the count.
  throttle.admit("carol", "carol", "10.0.0.2")->finish(kFail);
  clock.advance(15min);
  // Carol's first failure is now exactly a window old, so the third of these locks with a count of
  // 3, not 4.
  for (int i = 0; i < 3; ++i) throttle.admit("carol", "carol", "10.0.0.2")->finish(kFail);
  EXPECT_TRUE(log.contains("Login of carol locked for 30 s after 3 failures")) << log.all();
}

TEST(LoginThrottleTest, ParallelAttemptsCannotSlipPastALockOut) {
  fakes::FakeClock clock;
  LoginThrottle throttle(clock);
  // A clean account takes any number of attempts at once.
  std::vector<LoginThrottle::Attempt> clean;
  for (int i = 0; i < 20; ++i) {
    auto attempt = throttle.admit("carol", "carol", "10.0.0.1");
    ASSERT_TRUE(attempt);
    // Kept alive in the vector so that all 20 are open at once, twice the failures that would lock
    // the name.
    clean.push_back(std::move(*attempt));
  }
  for (auto& attempt : clean) attempt.finish(kOk);

  // One short of the limit of 10.
  for (int i = 0; i < 9; ++i) throttle.admit("alice", "alice", "10.0.0.1")->finish(kFail);
  {
    // One more failure would lock: a second attempt must wait for the first.
    auto last = throttle.admit("alice", "alice", "10.0.0.1");
    ASSERT_TRUE(last);
    // Refused although it comes from another address: open attempts are held against the name. The
    // 1 s is a short wait for the first attempt to end, not a lock-out.
    auto second = throttle.admit("alice", "alice", "10.0.0.2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), 1s);
    // An attempt dropped unfinished gives its place back.
  }
  // Admitted, so the dropped attempt did not count as a failure either; it would have been the
  // 10th and locked the name for 30 s.
  auto last = throttle.admit("alice", "alice", "10.0.0.1");
  ASSERT_TRUE(last);
  last->finish(kFail);
  EXPECT_EQ(throttle.admit("alice", "alice", "10.0.0.1").error(), 30s);

  // After a lock-out one attempt at a time, since any failure locks again.
  clock.advance(30s);
  // The lock-out is over, but while this attempt is open a second one is told to wait 1 s. Its
  // failure then brings the doubled lock-out of 60 s.
  auto probe = throttle.admit("alice", "alice", "10.0.0.1");
  ASSERT_TRUE(probe);
  EXPECT_EQ(throttle.admit("alice", "alice", "10.0.0.1").error(), 1s);
  probe->finish(kFail);
  EXPECT_EQ(throttle.admit("alice", "alice", "10.0.0.1").error(), 60s);
}

TEST(LoginThrottleTest, KeepsAtMostMaxEntriesDroppingTheLeastRecentlyUsed) {
  fakes::FakeClock clock;
  {
    LoginThrottle throttle(clock, {.accountFailures = 2, .maxEntries = 3});
    throttle.admit("a", "a", "10.0.0.1")->finish(kFail);
    throttle.admit("b", "b", "10.0.0.2")->finish(kFail);
    throttle.admit("c", "c", "10.0.0.3")->finish(kFail);
    // The returned attempt is dropped at once: it adds no failure, but being admitted is enough to
    // refresh the entry.
    EXPECT_TRUE(throttle.admit("a", "a", "10.0.0.1"));  // a is used again: b is now the oldest
    throttle.admit("d", "d", "10.0.0.4")->finish(kFail);  // b goes
    EXPECT_EQ(throttle.trackedAccounts(), 3u);
    EXPECT_EQ(throttle.trackedAddresses(), 3u);

    // Locks only because a's first failure was kept when d came in.
    throttle.admit("a", "a", "10.0.0.1")->finish(kFail);  // a's second failure: locked
    EXPECT_FALSE(throttle.admit("a", "a", "10.0.0.1"));
    // With its old failure still remembered, b would now have two and be locked; the next line
    // shows it is not.
    throttle.admit("b", "b", "10.0.0.2")->finish(kFail);  // b counts from one again
    EXPECT_TRUE(throttle.admit("b", "b", "10.0.0.2"));
  }
  LoginThrottle throttle(clock);
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "user" + std::to_string(i);
    // Each pass uses a new name and a new address, so without the bound both counts would reach
    // 20000.
    throttle.admit(name, name, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256))->finish(kFail);
  }
  EXPECT_EQ(throttle.trackedAccounts(), 10000u);
  EXPECT_EQ(throttle.trackedAddresses(), 10000u);
  // Successful logins of clean accounts leave nothing behind.
  LoginThrottle quiet(clock);
  // The keys differ each time, so any entry left by a success would show up in the count.
  for (int i = 0; i < 100; ++i) quiet.admit("u" + std::to_string(i), "u", "10.0.0.1")->finish(kOk);
  EXPECT_EQ(quiet.trackedAccounts(), 0u);
}

}  // namespace
