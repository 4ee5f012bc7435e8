// The in-memory session cache alone: the one-second re-read, fills that raced with a drop, drops by
// user, and the bound on its size.
#include "modules/presence/session_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using presence::SessionCache;

const structs::TimePoint kT0 = structs::Now();

void put(SessionCache& cache, const std::string& id, const std::string& userId, structs::TimePoint at = kT0) {
  cache.fill(id, cache.ticket(id, at), {userId, at + 1h});
}

TEST(SessionCacheTest, AnEntryIsServedForASecondAfterItsReadThenReadAgainByOneCaller) {
  SessionCache cache;
  put(cache, "s1", "u1");
  struct Case {
    std::chrono::milliseconds at;
    bool served;
  };
  // In this order: the first caller past the second is sent to read; the others are served a little
  // longer meanwhile, then no one is.
  const Case cases[] = {{0ms, true},     {999ms, true},   {1000ms, false}, {1000ms, true},
                        {1099ms, true}, {1100ms, false}, {1200ms, false}, {-1ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    auto found = cache.find("s1", kT0 + c.at);
    ASSERT_EQ(found.has_value(), c.served);
    if (found) {
      EXPECT_EQ(found->userId, "u1");
    }
  }
  EXPECT_FALSE(cache.find("s2", kT0));
  // The re-read's answer makes the entry fresh again.
  put(cache, "s1", "u1", kT0 + 1100ms);
  EXPECT_TRUE(cache.find("s1", kT0 + 2000ms));
}

TEST(SessionCacheTest, AFillWhoseTicketPredatesADropIsNotKept) {
  SessionCache cache;
  struct Case {
    const char* name;
    void (*dropBetween)(SessionCache&);
    bool kept;
  };
  const Case cases[] = {
      {"no drop", [](SessionCache&) {}, true},
      {"the session dropped", [](SessionCache& c) { c.drop("s1"); }, false},
      {"its user dropped", [](SessionCache& c) { c.dropUser("u1"); }, false},
      {"everything dropped", [](SessionCache& c) { c.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache.clear();
    const auto ticket = cache.ticket("s1", kT0);
    c.dropBetween(cache);
    cache.fill("s1", ticket, {"u1", kT0 + 1h});
    EXPECT_EQ(cache.find("s1", kT0).has_value(), c.kept);
  }
  // A ticket taken after the drop fills as usual.
  put(cache, "s1", "u1");
  EXPECT_TRUE(cache.find("s1", kT0));
}

TEST(SessionCacheTest, DroppingAUserForgetsOnlyThatUsersSessions) {
  SessionCache cache;
  for (int i = 0; i < 200; ++i) put(cache, "s" + std::to_string(i), i % 2 ? "odd" : "even");
  cache.dropUser("odd");
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_TRUE(cache.find("s0", kT0));
  EXPECT_FALSE(cache.find("s1", kT0));
}

TEST(SessionCacheTest, AFullShardMakesRoomForTheNewestFill) {
  SessionCache cache(/*perShard=*/2);
  const std::size_t most = 2 * SessionCache::kShards;
  for (std::size_t i = 0; i < 10 * most; ++i) {
    const std::string id = "s" + std::to_string(i);
    put(cache, id, "u");
    ASSERT_TRUE(cache.find(id, kT0)) << "the newest fill is always kept";
  }
  EXPECT_LE(cache.size(), most);
  // A fill a second later clears its shard of the entries that would be read again anyway.
  const std::size_t before = cache.size();
  put(cache, "late", "u", kT0 + 2s);
  EXPECT_EQ(cache.size(), before - 1);
  EXPECT_TRUE(cache.find("late", kT0 + 2s));
}

}  // namespace
