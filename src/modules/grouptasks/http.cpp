#include "modules/grouptasks/http.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/database/database.hpp"
#include "modules/grouptasks/lifecycle.hpp"
#include "modules/grouptasks/locks.hpp"
#include "modules/utils/utils.hpp"

namespace grouptasks {
namespace {

using InputObject = std::vector<std::pair<std::string, std::string>>;  // members in the order given

// The list of objects with string members, or nullopt when the text is anything else. A null member
// counts as an empty text and a null object as an empty one, as a null list counts as an empty list.
std::optional<std::vector<InputObject>> parseInputObjects(const std::string& text) {
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  std::vector<InputObject> objects;
  if (parsed.is_null()) return objects;
  if (!parsed.is_array()) return std::nullopt;
  for (const auto& item : parsed) {
    InputObject object;
    if (item.is_null()) {
      objects.push_back(std::move(object));
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    for (const auto& [name, value] : item.items()) {
      if (value.is_null()) {
        object.emplace_back(name, std::string());
      } else if (value.is_string()) {
        object.emplace_back(name, value.get<std::string>());
      } else {
        return std::nullopt;
      }
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

// The value of the last member of that name (a repeated key: the last one counts, as in a JSON map).
const std::string* member(const InputObject& object, const std::string& name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : object) {
    if (key == name) found = &value;
  }
  return found;
}

// The listing's order and its reverse; both end with the id, so that pages never repeat or skip a task.
constexpr std::string_view kNewestFirst = "`started_at` DESC, `id` DESC";
constexpr std::string_view kOldestFirst = "`started_at` ASC, `id` ASC";
constexpr std::string_view kOfCategory = "`category` = ?";

std::int64_t pagesOf(std::int64_t rows) {
  return rows <= 0 ? 0 : (rows - 1) / utils::GroupTasksPaginationLimit + 1;
}

}  // namespace

std::int64_t TotalTaskPages(Runtime& rt, const std::string& category) {
  auto rows = rt.taskCounts.count(rt.db, category);
  return rows ? pagesOf(*rows) : 0;
}

base::Result<TaskListPage> ListGroupTasks(Runtime& rt, const std::string& category, std::int64_t page) {
  constexpr std::int64_t limit = utils::GroupTasksPaginationLimit;
  const std::int64_t offset = utils::PageOffset(page, limit);
  const database::Params params{category};
  auto rows = rt.taskCounts.count(rt.db, category);
  if (!rows) return base::Fail(std::move(rows.error()));
  const std::int64_t total = *rows;
  TaskListPage answer;
  if (offset < total) {
    base::Result<std::vector<database::GroupTasks>> tasks;
    if (offset > total / 2) {
      // Skipping `offset` rows walks that many index entries; from the other end only the rest.
      const std::int64_t take = std::min(limit, total - offset);
      tasks = database::Find<database::GroupTasks>(rt.db, kOfCategory, params, kOldestFirst, take,
                                                   total - offset - take);
      if (tasks) std::reverse(tasks->begin(), tasks->end());
    } else {
      tasks = database::Find<database::GroupTasks>(rt.db, kOfCategory, params, kNewestFirst, limit, offset);
    }
    if (!tasks) return base::Fail(std::move(tasks.error()));
    answer.tasks = std::move(*tasks);
  }
  answer.totalPages = pagesOf(total);
  return answer;
}

base::Result<structs::GetGroupTaskStepsResponse> GetGroupTaskSteps(Runtime& rt, const std::string& groupTaskId) {
  structs::GetGroupTaskStepsResponse answer;
  if (auto task = database::First<database::GroupTasks>(rt.db, "`id` = ?", {groupTaskId})) {
    answer.GroupTask = std::move(*task);
  } else if (!task.error().notFound()) {
    return base::Fail(std::move(task.error()));
  }

  auto rows = database::Find<database::GroupTaskSteps>(rt.db, "`group_tasks_id` = ?", {groupTaskId});
  if (!rows) return base::Fail(std::move(rows.error()));
  std::vector<database::GroupTaskSteps> steps = std::move(*rows);

  const auto locks = rt.locks.GetLockedGroupTaskSteps();
  const auto inputs = rt.locks.GetGroupTaskStepsInputs();
  for (auto& step : steps) {
    if (step.Status == GroupTasksStatusRunning) {
      // A running step's output is held in memory until the step ends; the row has none of it yet.
      if (auto live = rt.live.text(step.Id)) step.Log = std::move(*live);
      continue;
    }
    if (step.Status != GroupTasksStatusInputRequired) continue;
    step.Inputs = GetGroupTaskStepsInputsValue(inputs, step.GroupTasksId, step.Step);
    for (const auto& lock : locks) {
      if (lock.GroupTaskId == step.GroupTasksId) step.LockedByUserId = lock.LockedByUserId;
    }
  }
  answer.GroupTaskSteps = structs::List<database::GroupTaskSteps>(std::move(steps));
  return answer;
}

std::expected<std::string, GlobalInputsError> BuildApiGlobalInputs(const structs::Group& group,
                                                                   const std::string& globalInputsJson) {
  const auto objects = parseInputObjects(globalInputsJson);
  if (!objects) return std::unexpected(GlobalInputsError::Malformed);

  for (const auto& input : group.GlobalInputs) {
    bool given = false;
    for (const auto& object : *objects) {
      const std::string* value = member(object, input.ParameterName);
      if (value && !value->empty()) given = true;
    }
    if (!given) return std::unexpected(GlobalInputsError::MissingInput);
  }

  if (group.GlobalInputs.empty()) return std::string("null");
  nlohmann::ordered_json stored = nlohmann::ordered_json::array();
  for (const auto& input : group.GlobalInputs) {
    for (const auto& object : *objects) {
      if (const std::string* value = member(object, input.ParameterName)) {
        stored.push_back({{"parameterName", input.ParameterName}, {"value", *value}});
      }
    }
  }
  return utils::MarshalJson(stored);
}

}  // namespace grouptasks
