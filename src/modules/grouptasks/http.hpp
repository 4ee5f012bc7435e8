#pragma once
// What the group task HTTP endpoints need from the module: one task with its steps as the pages show
// it, and the global inputs of a start over the API checked against the group's definition.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "modules/structs/groups.hpp"
#include "modules/structs/requests.hpp"

namespace grouptasks {

// The group task row (an empty record when there is none) and all of its step rows; the database's
// error when either cannot be read. Steps waiting for input (status 5) show the values typed so far as
// Inputs (empty text when none) and the user holding a lock on their group task as LockedByUserId (the
// last such lock in the list wins); a running step (status 2) whose script runs shows its output so
// far as Log. Any thread.
base::Result<structs::GetGroupTaskStepsResponse> GetGroupTaskSteps(Runtime& rt, const std::string& groupTaskId);

// The pages of a category's task list, GroupTasksPaginationLimit tasks each: 0 without tasks and when
// the count cannot be read. Any thread.
std::int64_t TotalTaskPages(Runtime& rt, const std::string& category);

// One page of a category's task list and the page count.
struct TaskListPage {
  std::vector<database::GroupTasks> tasks;  // newest first (started_at, then id, descending)
  std::int64_t totalPages = 0;
};

// Page `page` of the tasks whose category matches `category` (pages below 1 give the first); the
// database's error when the count or the page cannot be read. Pages past the middle are read from the oldest end, so
// that the last page costs what the first does. Any thread.
base::Result<TaskListPage> ListGroupTasks(Runtime& rt, const std::string& category, std::int64_t page);

// Why the global inputs of an API start were refused.
enum class GlobalInputsError {
  Malformed,     // not a JSON list of objects whose members are strings
  MissingInput,  // a global input of the group has no non-empty value in any object
};

// Reads the "GlobalInputs" of an API start (JSON text: a list of objects with string members; null
// counts as an empty list) and builds the stored form: for each global input of the group, in the
// group's order, and for each object that names it, in list order, {"parameterName","value"}.
// Members that name no global input of the group are dropped. Compact JSON text; "null" when the
// group has no global inputs. Never throws.
std::expected<std::string, GlobalInputsError> BuildApiGlobalInputs(const structs::Group& group,
                                                                   const std::string& globalInputsJson);

}  // namespace grouptasks
