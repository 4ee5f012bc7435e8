// The table of a shard's live connections against a std::map doing the same: random inserts and erases
// over sizes that make the table grow and its probe runs wrap around its end, where a removal that
// moves entries back wrongly leaves one unreachable or finds one that is gone.
#include "platform/ws_livetable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace platform::http::detail {
namespace {

struct Item {
  int value;
};

TEST(WsLiveTable, InsertsAndErasesAsAMapDoes) {
  for (const std::size_t pool : {3u, 40u, 1000u}) {
    SCOPED_TRACE(pool);
    std::mt19937 rng(static_cast<unsigned>(pool));
    std::vector<std::shared_ptr<Item>> items;
    for (std::size_t i = 0; i < pool; ++i) items.push_back(std::make_shared<Item>(Item{static_cast<int>(i)}));
    WsLiveTable<Item> table;
    std::map<const Item*, bool> in;
    for (int step = 0; step < 20000; ++step) {
      const auto& item = items[rng() % pool];
      if (in[item.get()]) {
        auto owner = table.erase(item.get());
        ASSERT_EQ(owner, item);
        EXPECT_EQ(table.find(item.get()), nullptr);
        EXPECT_EQ(table.erase(item.get()), nullptr);  // a second erase finds nothing
        in[item.get()] = false;
      } else {
        table.insert(item);
        in[item.get()] = true;
      }
      if (step % 97 == 0) {
        std::size_t live = 0;
        for (const auto& it : items) {
          const bool expected = in[it.get()];
          live += expected;
          ASSERT_EQ(table.find(it.get()), expected ? it.get() : nullptr) << it->value;
        }
        ASSERT_EQ(table.size(), live);
        std::size_t visited = 0;
        table.forEach([&](const std::shared_ptr<Item>& owner) {
          EXPECT_TRUE(in[owner.get()]);
          ++visited;
        });
        ASSERT_EQ(visited, live);
      }
    }
  }
}

TEST(WsLiveTable, OwnsItsEntriesUntilErasedOrCleared) {
  WsLiveTable<Item> table;
  EXPECT_EQ(table.find(nullptr), nullptr);  // an empty table has no slots to look at
  EXPECT_EQ(table.erase(nullptr), nullptr);
  auto kept = std::make_shared<Item>(Item{1});
  std::weak_ptr<Item> dropped;
  {
    auto item = std::make_shared<Item>(Item{2});
    dropped = item;
    table.insert(item);
  }
  table.insert(kept);
  EXPECT_FALSE(dropped.expired());
  table.clear();
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(kept.get()), nullptr);
  table.insert(kept);  // usable again after clear()
  EXPECT_EQ(table.find(kept.get()), kept.get());
}

}  // namespace
}  // namespace platform::http::detail
