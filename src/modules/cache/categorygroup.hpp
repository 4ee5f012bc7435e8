#pragma once
// The category cache: every loaded group, one entry per category in the order the category was first
// met, groups in the order they were added. main owns the one instance and passes it by reference to
// what reads or changes it; tests build their own. Every method takes the cache's lock for its own
// duration (shared to read, exclusive to change) and may be called from any thread. Category names
// and ids are compared byte for byte.
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modules/structs/groups.hpp"

namespace cache {

class CategoryGroups {
 public:
  CategoryGroups() = default;
  CategoryGroups(const CategoryGroups&) = delete;
  CategoryGroups& operator=(const CategoryGroups&) = delete;

  // Appends the group to its category's entry, or a new entry at the end. A group already present
  // under the same id is not looked for: adding it again gives a second copy.
  void AddCategoryGroup(std::string category, std::string id, std::string name,
                        structs::List<structs::GlobalInputs> globalInputs, structs::List<structs::Task> tasks);

  // A copy of the category's entry, or an empty CategoryGroup (empty Category, Groups null) when the
  // category has none.
  structs::CategoryGroup GetCategoryGroupByCategory(std::string_view category) const;

  bool ExistsCategory(std::string_view category) const;

  // Removes the category's entry; the other entries keep their order. No entry: no change.
  void RemoveCategory(std::string_view category);
  // Same effect as RemoveCategory (the name the category reload uses).
  void RemoveAllCategoryGroupsByCategory(std::string_view category);

  // A copy of the whole cache, taken under the lock.
  std::vector<structs::CategoryGroup> GetCategoryGroups() const;

  // The names of all categories in the cache, in ascending byte order: the list of group task
  // categories that the web client may show. Empty when no group is loaded (JSON encoders send that as
  // null). Every user gets the same list.
  std::vector<std::string> GetAvailableCategories() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<structs::CategoryGroup> entries_;  // guarded by mu_
};

}  // namespace cache
