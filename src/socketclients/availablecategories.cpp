/*
 * Copies the category names out of the cached groups and sorts the copy, so the result does not
 * depend on the cache's own order.
 */
#include "socketclients/availablecategories.hpp"

#include <algorithm>

#include "modules/cache/categorygroup.hpp"

namespace socketclients {

std::vector<std::string> GetAvailableCategories(const std::string& /*userId*/) {
  std::vector<std::string> categories;
  for (const auto& entry : cache::GetCategoryGroups()) categories.push_back(entry.Category);
  std::sort(categories.begin(), categories.end());
  return categories;
}

}  // namespace socketclients
