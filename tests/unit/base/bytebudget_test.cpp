/*
 * Checks the accounting of a byte budget that is handed out through shares. A share grows if the
 * total over all shares stays within the capacity, and a refused growth leaves the total
 * unchanged. Shares give their bytes back when they are dropped or overwritten, so each test ends
 * by checking that the budget is back at 0.
 */
#include "base/bytebudget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

using base::ByteBudget;

// Two shares of one budget of 100 bytes grow in turn; each step says whether the growth fits and what
// the budget holds afterwards.
TEST(ByteBudget, SharesGrowWithinTheCapacityAndGiveBackWhenDropped) {
  struct Step {
    int share;  // 0 or 1
    std::size_t bytes;
    bool fits;
    std::size_t used;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  // In the last case 1 + kHuge wraps to 0, which a plain sum check would accept. kHuge - 1 gives
  // exactly kHuge, which does not wrap but is still far above 100.
  const Case cases[] = {
      {"up to the capacity exactly", {{0, 60, true, 60}, {1, 40, true, 100}, {0, 0, true, 100}}},
      {"one byte past it takes nothing", {{0, 60, true, 60}, {1, 41, false, 60}, {1, 40, true, 100}}},
      {"a share that failed can still grow", {{0, 101, false, 0}, {0, 100, true, 100}}},
      {"a size that would wrap around", {{0, 1, true, 1}, {1, kHuge, false, 1}, {1, kHuge - 1, false, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(100);
    {
      // The inner scope destroys both shares while the budget is still alive, so the check after
      // it sees what they gave back.
      ByteBudget::Share shares[2] = {budget.share(), budget.share()};
      for (const Step& step : c.steps) {
        EXPECT_EQ(shares[step.share].grow(step.bytes), step.fits) << step.bytes;
        EXPECT_EQ(budget.used(), step.used);
      }
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(ByteBudget, MovedAndResetSharesGiveBackOnce) {
  ByteBudget budget(100);
  auto taken = budget.take(30);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(budget.take(71));
  ByteBudget::Share moved = std::move(*taken);
  EXPECT_EQ(moved.size(), 30u);
  EXPECT_EQ(budget.used(), 30u);
  {
    ByteBudget::Share other = budget.share();
    ASSERT_TRUE(other.grow(50));
    other = std::move(moved);  // gives other's 50 back, takes over the 30
    EXPECT_EQ(budget.used(), 30u);
  }
  // taken and moved are still alive here, so 0 also shows that a moved-from share holds nothing.
  EXPECT_EQ(budget.used(), 0u);
  ByteBudget::Share none;  // belongs to no budget
  EXPECT_TRUE(none.grow(0));
  EXPECT_FALSE(none.grow(1));
}

// Shares on many threads never take more than the capacity together.
TEST(ByteBudget, NeverPassesTheCapacityUnderContention) {
  // Eight threads with up to five growths of 37 could ask for 1480 bytes at once, more than the
  // 1000 available, so refusals can occur.
  ByteBudget budget(1000);
  std::vector<std::thread> threads;
  std::atomic<bool> passed{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ByteBudget::Share s = budget.share();
        for (int k = 0; k < 5; ++k) {
          if (!s.grow(37)) break;
          if (budget.used() > budget.capacity()) passed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
