/*
 * Tests the picture cache alone through a table of steps, then the shared fetching in front of it
 * with fetches running on other threads. In the second part a test asks for an item, waits until
 * the fake fetch has been entered, and only then releases it, so requests made in between are sure
 * to overlap the fetch. Answers arrive through callbacks in a collector on which the test thread
 * blocks. Both parts take the time from a fake clock, so lifetimes and slot waits pass only when a
 * test advances it.
 */
#include "modules/equipment/thumbnails.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using equipment::Picture;
using equipment::ThumbnailCache;
using equipment::Thumbnails;

Picture picture(std::size_t bytes) {
  return std::make_shared<const equipment::PictureBytes>(equipment::PictureBytes{std::string(bytes, 'p'), {}});
}

// Each case runs its steps against one cache: put a picture of some size, move the time on, or look an
// item up and expect it present (with its size) or absent; the count and bytes held are checked after
// every step.
TEST(ThumbnailCache, KeepsPicturesWithinItsBoundsForTheirTimeToLive) {
  enum class Op { Put, Advance, Hit, Miss };
  struct Step {
    Op op;
    std::string id;
    std::size_t bytes = 0;                 // Put: picture size; Hit: expected size
    std::chrono::milliseconds by{0};       // Advance
    std::size_t entries = 0, held = 0;     // afterwards
  };
  struct Case {
    const char* name;
    ThumbnailCache::Limits limits;
    std::vector<Step> steps;
  };
  // Default limits: the first two cases therefore also pin the default time to live at five
  // minutes.
  const ThumbnailCache::Limits standard;
  // With room for two, looking up "a" makes "b" the one used longest ago, so putting "c" drops "b"
  // although "a" was put first.
  ThumbnailCache::Limits twoEntries;
  twoEntries.maxEntries = 2;
  // Holding 4 + 4 bytes, a put of 8 would make 16; dropping "a" leaves 12, still over 10, so "b"
  // goes too and 8 remain. A picture of 9 would fit the total but exceeds the 8 allowed for one
  // entry.
  ThumbnailCache::Limits tenBytes;
  tenBytes.maxBytes = 10;
  tenBytes.maxEntryBytes = 8;
  // Passing time alone removes nothing: after the last Advance of the first case the expired entry
  // still counts as 1 entry and 3 bytes, and the lookup that misses brings both to 0. The Hit 1 ms
  // earlier does not prolong its life.
  const Case cases[] = {
      {"an entry lives five minutes from when it was put",
       standard,
       {{Op::Put, "1", 3, {}, 1, 3},
        {Op::Advance, "", 0, 5min - 1ms, 1, 3},
        {Op::Hit, "1", 3, {}, 1, 3},
        {Op::Advance, "", 0, 1ms, 1, 3},
        {Op::Miss, "1", 0, {}, 0, 0}}},
      {"putting again replaces the entry and its time",
       standard,
       {{Op::Put, "1", 3, {}, 1, 3},
        {Op::Advance, "", 0, 4min, 1, 3},
        {Op::Put, "1", 5, {}, 1, 5},
        {Op::Advance, "", 0, 4min, 1, 5},
        {Op::Hit, "1", 5, {}, 1, 5}}},
      {"the count bound drops the entry used longest ago",
       twoEntries,
       {{Op::Put, "a", 1, {}, 1, 1},
        {Op::Put, "b", 1, {}, 2, 2},
        {Op::Hit, "a", 1, {}, 2, 2},
        {Op::Put, "c", 1, {}, 2, 2},
        {Op::Miss, "b", 0, {}, 2, 2},
        {Op::Hit, "a", 1, {}, 2, 2},
        {Op::Hit, "c", 1, {}, 2, 2}}},
      {"the byte bound drops as many as it takes",
       tenBytes,
       {{Op::Put, "a", 4, {}, 1, 4},
        {Op::Put, "b", 4, {}, 2, 8},
        {Op::Put, "c", 8, {}, 1, 8},
        {Op::Miss, "a", 0, {}, 1, 8},
        {Op::Miss, "b", 0, {}, 1, 8},
        {Op::Hit, "c", 8, {}, 1, 8}}},
      {"a picture over the entry bound is not kept",
       tenBytes,
       {{Op::Put, "a", 9, {}, 0, 0}, {Op::Miss, "a", 0, {}, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeClock clock;
    ThumbnailCache cache(c.limits, clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case Op::Put: cache.put(s.id, picture(s.bytes)); break;
        case Op::Advance: clock.advance(s.by); break;
        case Op::Hit: {
          Picture found = cache.find(s.id);
          // ASSERT, not EXPECT, because the next line dereferences the picture; a failure ends the
          // whole test, later cases included.
          ASSERT_TRUE(found);
          EXPECT_EQ(found->bytes.size(), s.bytes);
          break;
        }
        case Op::Miss: EXPECT_FALSE(cache.find(s.id)); break;
      }
      EXPECT_EQ(cache.size(), s.entries);
      EXPECT_EQ(cache.bytes(), s.held);
    }
  }
}

// A fetch that counts its calls per stock item and holds each until the test releases it, then gives
// the picture or error set for that item.
class FakeFetch {
 public:
  Thumbnails::Fetch fetch() {
    return [this](const std::string& id) -> base::Result<requestclient::StorixApiResponse> {
      // The call is counted before the wait, so waitForCalls can return while the fetch is still
      // held. Waiting gives up the mutex, which lets release() in, and failing_ is read only
      // afterwards, so the release decides the outcome.
      std::unique_lock lock(mutex_);
      ++calls_[id];
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      if (failing_) return base::Fail(base::ErrorKind::OutsideService, "Storix thumbnail request failed, code: 500");
      requestclient::StorixApiResponse answer;
      answer.StatusCode = 200;
      answer.Body = "png of " + id;
      // As the real client does: the answer's bytes are held in the budget.
      if (budget_) answer.Held = budget_->take(answer.Body.size()).value();
      return answer;
    };
  }
  // The gate stays open for later fetches until hold(). A plain release() also clears an earlier
  // failing one.
  void release(bool failing = false) {
    std::lock_guard lock(mutex_);
    open_ = true;
    failing_ = failing;
    changed_.notify_all();
  }
  // Takes no lock, so it must be called before the first fetch starts.
  void holdBytesIn(base::ByteBudget& budget) { budget_ = &budget; }
  // Call it only when earlier fetches have answered: one that has not yet rechecked open_ after a
  // release would stay held.
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void waitForCalls(const std::string& id, int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_[id] >= n; });
  }
  int calls(const std::string& id) {
    std::lock_guard lock(mutex_);
    return calls_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;              // guarded by mutex_
  bool failing_ = false;           // guarded by mutex_
  std::map<std::string, int> calls_;  // guarded by mutex_
  base::ByteBudget* budget_ = nullptr;
};

// What the requests were answered, in the order the answers came.
class Answers {
 public:
  // Pictures and errors both become text, so one vector comparison checks count, order and
  // content. The callback may run on the test's own thread or on another, hence the lock.
  Thumbnails::Done done() {
    return [this](base::Result<Picture> r) {
      std::lock_guard lock(mutex_);
      got_.push_back(r ? (*r)->bytes : "error " + std::to_string(r.error().code) + ": " + r.error().message);
      changed_.notify_all();
    };
  }
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> got_;  // guarded by mutex_
};

class ThumbnailsTest : public ::testing::Test {
 protected:
  // The transport only fails, since pictures come from fetch_; the client serves here for its
  // request slots and byte budget.
  ThumbnailsTest()
      : storix_(limits(), clock_, [](const platform::httpclient::Request&) -> base::Result<platform::httpclient::Response> {
          return base::Fail(base::ErrorKind::OutsideService, "no transport in this test");
        }),
        thumbnails_(storix_, ThumbnailCache::Limits{}, clock_, fetch_.fetch()) {
    fetch_.holdBytesIn(storix_.budget());
  }
  // A test that ended early may leave a fetch held; opening the gate first lets it finish.
  ~ThumbnailsTest() override {
    fetch_.release();
    storix_.stop();
  }
  // A single slot lets one held fetch keep every other item waiting.
  static requestclient::StorixLimits limits() {
    requestclient::StorixLimits l;
    l.maxConcurrentRequests = 1;
    return l;
  }

  // Declaration order matters: thumbnails_ is built from the three members above it and is
  // destroyed before them.
  fakes::FakeClock clock_;
  FakeFetch fetch_;
  requestclient::StorixClient storix_;
  Thumbnails thumbnails_;
};

TEST_F(ThumbnailsTest, RequestsDuringAFetchShareItAndLaterOnesAreServedFromTheCache) {
  Answers answers;
  for (int i = 0; i < 3; ++i) thumbnails_.get("7", answers.done());
  fetch_.waitForCalls("7", 1);
  EXPECT_EQ(thumbnails_.fetching(), 1u);
  fetch_.release();
  EXPECT_EQ(answers.waitFor(3), std::vector<std::string>(3, "png of 7"));
  // Holds only if the fetch is taken off the count before its last waiter is answered.
  EXPECT_EQ(thumbnails_.fetching(), 0u);
  // Three answers, one copy: the cached one, counted once.
  EXPECT_EQ(storix_.budget().used(), std::string("png of 7").size());

  // Cached: answered on the calling thread, without a fetch, until the entry's time is over.
  fetch_.hold();
  // A fetch would block at the closed gate and waitFor(4) would hang, so this answer can only come
  // from the cache.
  thumbnails_.get("7", answers.done());
  EXPECT_EQ(answers.waitFor(4).back(), "png of 7");
  EXPECT_EQ(fetch_.calls("7"), 1);
  clock_.advance(5min);
  fetch_.release();
  thumbnails_.get("7", answers.done());
  answers.waitFor(5);
  EXPECT_EQ(fetch_.calls("7"), 2);
}

TEST_F(ThumbnailsTest, AFailureReachesEveryWaiterAndIsNotCached) {
  Answers answers;
  thumbnails_.get("7", answers.done());
  thumbnails_.get("7", answers.done());
  fetch_.waitForCalls("7", 1);
  fetch_.release(/*failing=*/true);
  EXPECT_EQ(answers.waitFor(2),
            std::vector<std::string>(2, "error 0: Storix thumbnail request failed, code: 500"));
  EXPECT_EQ(storix_.budget().used(), 0u);

  // The gate is already open; this call switches failing off.
  fetch_.release();
  thumbnails_.get("7", answers.done());
  EXPECT_EQ(answers.waitFor(3).back(), "png of 7");
  EXPECT_EQ(fetch_.calls("7"), 2);
}

TEST_F(ThumbnailsTest, NoSlotWithinTheWaitAnswersEveryWaiterWithNoSlot) {
  Answers answers;
  thumbnails_.get("1", answers.done());  // holds the only slot
  fetch_.waitForCalls("1", 1);
  thumbnails_.get("2", answers.done());
  thumbnails_.get("2", answers.done());
  // The sleeper's deadline is set from the time at which it goes to sleep, so advancing earlier
  // would push the deadline along and the wait would not end.
  clock_.waitForSleepers(1);
  clock_.advance(1s);
  const std::string noSlot = "error " + std::to_string(requestclient::kNoSlot) + ": no free slot for an inventory request";
  EXPECT_EQ(answers.waitFor(2), std::vector<std::string>(2, noSlot));
  EXPECT_EQ(thumbnails_.fetching(), 1u);  // "2" may be asked for again
  fetch_.release();
  EXPECT_EQ(answers.waitFor(3).back(), "png of 1");
  EXPECT_EQ(fetch_.calls("2"), 0);
}

}  // namespace
