#include "modules/grouptasks/taskcounts.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "modules/database/records.hpp"

namespace grouptasks {
namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string_view withoutTrailingSpaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// False only when the collation surely tells `a` and `b` apart: for ASCII text it ignores letter case
// and trailing spaces; beyond ASCII it may match accented and unaccented letters, so any such text may
// match.
bool mayMatch(std::string_view a, std::string_view b) {
  if (!isAscii(a) || !isAscii(b)) return true;
  return base::iequals(withoutTrailingSpaces(a), withoutTrailingSpaces(b));
}

}  // namespace

base::Result<> TaskCounts::load(platform::db::Database& db, const std::vector<std::string>& categories) {
  std::vector<database::Params> each;
  each.reserve(categories.size());
  for (const std::string& category : categories) each.push_back({category});
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    seen = changes_;
  }
  auto counted = database::CountEach<database::GroupTasks>(db, "`category` = ?", each);
  if (!counted) return base::Fail(std::move(counted.error()));
  std::lock_guard lock(mu_);
  // As in count(): a task stored meanwhile may or may not be in the answers.
  if (changes_ != seen) return {};
  for (std::size_t i = 0; i < categories.size(); ++i)
    if ((*counted)[i] >= keepFrom_) counts_.emplace(categories[i], (*counted)[i]);
  return {};
}

base::Result<std::int64_t> TaskCounts::count(platform::db::Database& db, const std::string& category) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = counts_.find(category); it != counts_.end()) return it->second;
    seen = changes_;
  }
  auto counted = database::Count<database::GroupTasks>(db, "`category` = ?", {category});
  if (!counted) return base::Fail(std::move(counted.error()));
  std::lock_guard lock(mu_);
  // A task stored while the statement ran may or may not be in its answer: keep none then.
  if (*counted >= keepFrom_ && changes_ == seen) counts_.emplace(category, *counted);
  return *counted;
}

void TaskCounts::added(const std::string& category) {
  std::lock_guard lock(mu_);
  ++changes_;
  forgetMatches(category);
  if (auto it = counts_.find(category); it != counts_.end()) ++it->second;
}

void TaskCounts::unsure(const std::string& category) {
  std::lock_guard lock(mu_);
  ++changes_;
  forgetMatches(category);
  counts_.erase(category);
}

void TaskCounts::forgetMatches(const std::string& category) {
  std::vector<std::string> stale;
  for (const auto& [kept, rows] : counts_)
    if (kept != category && mayMatch(kept, category)) stale.push_back(kept);
  for (const auto& kept : stale) counts_.erase(kept);
}

}  // namespace grouptasks
