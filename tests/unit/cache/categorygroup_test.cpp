/*
 * Checks a cache that maintains a list of categories, each with its groups. The tests fill it
 * through add() and mostly compare the whole content through layout(), which turns it into one
 * line of text. Order is part of the contract, for categories as well as for groups. Reads hand
 * out copies, and threads may read and write at the same time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "modules/cache/categorygroup.hpp"

namespace cache {
namespace {

class CategoryCacheTest : public ::testing::Test {
 protected:
  // The name is derived from the id, so a test can tell from the name alone which group it got.
  void add(const std::string& category, const std::string& id) {
    cache_.AddCategoryGroup(category, id, "name of " + id, {}, {});
  }
  // "category:id,id|category:id" in cache order.
  std::string layout() const {
    std::string out;
    for (const auto& entry : cache_.GetCategoryGroups()) {
      if (!out.empty()) out += "|";
      out += entry.Category + ":";
      // The comma goes before every group but the first, so a category with one group has none.
      for (std::size_t i = 0; i < entry.Groups.size(); ++i) out += (i ? "," : "") + entry.Groups[i].Id;
    }
    return out;
  }

  CategoryGroups cache_;
};

TEST_F(CategoryCacheTest, EntriesKeepFirstMetOrderAndGroupsTheirAddingOrder) {
  add("Production", "b");
  add("Lab", "a");
  add("Production", "a");
  add("production", "c");  // differs in letter case only: a category of its own
  add("Production", "b");  // same id again: a second copy
  EXPECT_EQ(layout(), "Production:b,a,b|Lab:a|production:c");

  const auto production = cache_.GetCategoryGroupByCategory("Production");
  EXPECT_EQ(production.Category, "Production");
  ASSERT_EQ(production.Groups.size(), 3u);
  EXPECT_EQ(production.Groups[0].Category, "Production");
  EXPECT_EQ(production.Groups[0].Name, "name of b");
  EXPECT_TRUE(cache_.ExistsCategory("production"));
  EXPECT_FALSE(cache_.ExistsCategory("PRODUCTION"));
}

TEST_F(CategoryCacheTest, RemovalKeepsTheOrderOfTheOthers) {
  add("A", "1");
  add("B", "2");
  add("C", "3");
  // Both ways of removing are used here, RemoveCategory and RemoveAllCategoryGroupsByCategory;
  // each takes the whole entry out of the list. Removing a category that is not there changes
  // nothing.
  cache_.RemoveCategory("B");
  EXPECT_EQ(layout(), "A:1|C:3");
  cache_.RemoveAllCategoryGroupsByCategory("A");
  cache_.RemoveCategory("missing");
  EXPECT_EQ(layout(), "C:3");
  add("A", "4");  // comes back at the end
  EXPECT_EQ(layout(), "C:3|A:4");
}

TEST_F(CategoryCacheTest, ReadersGetCopies) {
  add("A", "1");
  auto all = cache_.GetCategoryGroups();
  // Changes the copy at two depths, the group's id and then the list itself, since a shallow copy
  // could still share one of them.
  all[0].Groups[0].Id = "changed";
  all[0].Groups.clear();
  auto one = cache_.GetCategoryGroupByCategory("A");
  one.Groups[0].Name = "changed";
  EXPECT_EQ(layout(), "A:1");
  EXPECT_EQ(cache_.GetCategoryGroupByCategory("A").Groups[0].Name, "name of 1");
}

TEST_F(CategoryCacheTest, MissingCategoryGivesAnEmptyEntryWrittenWithNullGroups) {
  const auto none = cache_.GetCategoryGroupByCategory("nothing");
  EXPECT_EQ(none.Category, "");
  EXPECT_TRUE(none.Groups.empty());
  // The JSON has null for the groups, not an empty array.
  EXPECT_EQ(structs::ToJson(none).dump(), R"({"category":"","groups":null})");
}

TEST_F(CategoryCacheTest, AvailableCategoriesAreSortedByteWiseEachOnce) {
  EXPECT_TRUE(cache_.GetAvailableCategories().empty());
  add("b", "1");
  add("Zeta", "2");
  add("", "3");
  add("b", "4");
  add("Ärger", "5");
  add("a", "6");
  // Byte order puts upper-case Z (0x5A) before a (0x61) and the Ä, which starts with 0xC3, after
  // all ASCII letters. The empty name counts as a category, and b, added twice, appears once.
  const std::vector<std::string> expected = {"", "Zeta", "a", "b", "Ärger"};
  EXPECT_EQ(cache_.GetAvailableCategories(), expected);
}

TEST_F(CategoryCacheTest, ConcurrentReadersAndWritersSeeWholeEntries) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string category = "C" + std::to_string(t);
        cache_.AddCategoryGroup(category, std::to_string(i), "n", {}, {});
        // Other threads are adding and removing meanwhile. An entry without groups would mean that
        // a reader got in between creating a category and storing its first group.
        for (const auto& entry : cache_.GetCategoryGroups()) EXPECT_FALSE(entry.Groups.empty());
        // Each thread removes its own category after every 50th addition. The last one, at i =
        // 199, follows its final addition, so the cache is empty once all are joined.
        if (i % 50 == 49) cache_.RemoveCategory(category);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(cache_.GetCategoryGroups().size(), 0u);
}

}  // namespace
}  // namespace cache
