#pragma once
// The list of group task categories that the web client may show.
#include <string>
#include <vector>

namespace socketclients {

// The names of all categories in the category cache, in ascending byte order; empty when no group is
// loaded (JSON encoders send that as null). Every user gets the same list: `userId` is not consulted.
std::vector<std::string> GetAvailableCategories(const std::string& userId);

}  // namespace socketclients
