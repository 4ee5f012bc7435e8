#include "modules/cache/categorygroup.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace cache {
namespace {

std::shared_mutex cgMu;
std::vector<structs::CategoryGroup> categoryGroups;  // guarded by cgMu

// Caller holds cgMu.
std::vector<structs::CategoryGroup>::iterator findEntry(std::string_view category) {
  return std::find_if(categoryGroups.begin(), categoryGroups.end(),
                      [&](const structs::CategoryGroup& entry) { return entry.Category == category; });
}

}  // namespace

void AddCategoryGroup(std::string category, std::string id, std::string name,
                      structs::List<structs::GlobalInputs> globalInputs, structs::List<structs::Task> tasks) {
  structs::Group group;
  group.Category = category;
  group.Id = std::move(id);
  group.Name = std::move(name);
  group.GlobalInputs = std::move(globalInputs);
  group.Tasks = std::move(tasks);

  std::unique_lock lock(cgMu);
  auto entry = findEntry(category);
  if (entry != categoryGroups.end()) {
    entry->Groups.push_back(std::move(group));
    return;
  }
  structs::CategoryGroup created;
  created.Category = std::move(category);
  created.Groups.present = true;
  created.Groups.push_back(std::move(group));
  categoryGroups.push_back(std::move(created));
}

structs::CategoryGroup GetCategoryGroupByCategory(std::string_view category) {
  std::shared_lock lock(cgMu);
  auto entry = findEntry(category);
  if (entry == categoryGroups.end()) return {};
  return *entry;
}

bool ExistsCategory(std::string_view category) {
  std::shared_lock lock(cgMu);
  return findEntry(category) != categoryGroups.end();
}

void RemoveCategory(std::string_view category) {
  std::unique_lock lock(cgMu);
  auto entry = findEntry(category);
  if (entry != categoryGroups.end()) categoryGroups.erase(entry);
}

void RemoveAllCategoryGroupsByCategory(std::string_view category) { RemoveCategory(category); }

std::vector<structs::CategoryGroup> GetCategoryGroups() {
  std::shared_lock lock(cgMu);
  return categoryGroups;
}

std::vector<std::string> GetAvailableCategories() {
  std::vector<std::string> categories;
  {
    std::shared_lock lock(cgMu);
    for (const auto& entry : categoryGroups) categories.push_back(entry.Category);
  }
  std::sort(categories.begin(), categories.end());
  return categories;
}

}  // namespace cache
