/*
 * Keeps the loaded groups in one vector with one entry per category and answers lookups with
 * copies, so a caller holds no reference into guarded data. Readers share mu_ and changes take it
 * exclusively. A lookup scans the vector for an equal category name.
 */
#include "modules/cache/categorygroup.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace cache {
namespace {

// The category's entry in `entries` (const or not), or its end. Caller holds the cache's lock.
template <typename Entries>
auto findEntry(Entries& entries, std::string_view category) {
  // The iterator is good only while the lock is held, because a later push_back or erase can
  // invalidate it.
  return std::find_if(entries.begin(), entries.end(),
                      [&](const structs::CategoryGroup& entry) { return entry.Category == category; });
}

}  // namespace

void CategoryGroups::AddCategoryGroup(std::string category, std::string id, std::string name,
                                      structs::List<structs::GlobalInputs> globalInputs,
                                      structs::List<structs::Task> tasks) {
  structs::Group group;
  // Copied, not moved, because the lookup and a new entry below still need the name.
  group.Category = category;
  group.Id = std::move(id);
  group.Name = std::move(name);
  group.GlobalInputs = std::move(globalInputs);
  group.Tasks = std::move(tasks);

  // Search and append share one exclusive lock, so two threads adding the first group of a
  // category cannot both create an entry.
  std::unique_lock lock(mu_);
  auto entry = findEntry(entries_, category);
  if (entry != entries_.end()) {
    entry->Groups.push_back(std::move(group));
    return;
  }
  structs::CategoryGroup created;
  created.Category = std::move(category);
  created.Groups.present = true;
  created.Groups.push_back(std::move(group));
  entries_.push_back(std::move(created));
}

structs::CategoryGroup CategoryGroups::GetCategoryGroupByCategory(std::string_view category) const {
  std::shared_lock lock(mu_);
  auto entry = findEntry(entries_, category);
  if (entry == entries_.end()) return {};
  return *entry;
}

bool CategoryGroups::ExistsCategory(std::string_view category) const {
  std::shared_lock lock(mu_);
  return findEntry(entries_, category) != entries_.end();
}

void CategoryGroups::RemoveCategory(std::string_view category) {
  std::unique_lock lock(mu_);
  auto entry = findEntry(entries_, category);
  if (entry != entries_.end()) entries_.erase(entry);
}

// mu_ is not recursive, so locking is left to RemoveCategory.
void CategoryGroups::RemoveAllCategoryGroupsByCategory(std::string_view category) { RemoveCategory(category); }

std::vector<structs::CategoryGroup> CategoryGroups::GetCategoryGroups() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::vector<std::string> CategoryGroups::GetAvailableCategories() const {
  std::vector<std::string> categories;
  {
    std::shared_lock lock(mu_);
    for (const auto& entry : entries_) categories.push_back(entry.Category);
  }
  // Sorts the local list after the lock is released, so writers do not wait for it.
  std::sort(categories.begin(), categories.end());
  return categories;
}

}  // namespace cache
