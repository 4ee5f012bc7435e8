#include "modules/grouptasks/taskcounts.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "modules/database/records.hpp"

namespace grouptasks {
namespace {

// One row per group of categories the collation matches as one: a member, the group's rows, and how
// many byte-wise different texts the group holds. Only a group of one text is kept, under that text.
constexpr std::string_view kCountsByCategory =
    "SELECT MIN(`category`), COUNT(*), COUNT(DISTINCT CAST(`category` AS BINARY)) FROM `group_tasks` "
    "GROUP BY `category`";

bool parseCount(const std::optional<std::string>& cell, std::int64_t& out) {
  if (!cell) return false;
  const char* end = cell->data() + cell->size();
  auto [p, ec] = std::from_chars(cell->data(), end, out);
  return ec == std::errc() && p == end;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string_view withoutTrailingSpaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// False only when the collation surely tells `a` and `b` apart: for ASCII text it ignores letter case
// and trailing spaces; beyond ASCII it may match accented and unaccented letters, so any such text may
// match.
bool mayMatch(std::string_view a, std::string_view b) {
  if (!isAscii(a) || !isAscii(b)) return true;
  a = withoutTrailingSpaces(a);
  b = withoutTrailingSpaces(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

base::Result<> TaskCounts::load(platform::db::Database& db) {
  auto rs = db.query(kCountsByCategory);
  if (!rs) return base::Fail(std::move(rs.error()));
  std::lock_guard lock(mu_);
  for (const auto& row : rs->rows) {
    std::int64_t rows = 0;
    std::int64_t texts = 0;
    if (row.size() != 3 || !row[0] || !parseCount(row[1], rows) || !parseCount(row[2], texts)) continue;
    if (texts == 1) counts_[*row[0]] = rows;
  }
  ++changes_;  // a count read before this one began may miss rows that this one saw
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
  if (changes_ == seen) counts_.emplace(category, *counted);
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
