#pragma once
// Group definition records: what one group's index.json holds, and one category cache entry.
// JSON keys are the lower camel case names of index.json ("category", "globalInputs", ...). Reading
// matches keys without regard to ASCII letter case and never fails: what cannot be read stays empty.
#include <string>
#include <string_view>
#include <type_traits>

#include "modules/structs/fields.hpp"

namespace structs {

struct GlobalInputs {
  std::string ParameterName;
  std::string Type;
  std::string DisplayName;
  Json Options;  // any JSON value, passed through unchanged; null when absent
};

struct TaskParameter {
  std::string ParameterName;
  std::string Type;
  std::string DisplayName;
  bool Global = false;
  Json Options;
};

struct Task {
  std::string Name;
  std::string OnFinish;  // only "pause" has an effect
  bool UndoPossible = false;
  bool RepeatPossible = false;
  std::string ScriptPath;
  List<TaskParameter> Parameters;
  // The step's time limit in seconds from index.json's "timeout"; 0: none. Not in the field table: it is
  // read by the group loader, which checks it, and clients never see it.
  double TimeLimitSeconds = 0;
};

struct Group {
  std::string Category;
  std::string Id;  // the group's folder name
  std::string Name;
  List<::structs::GlobalInputs> GlobalInputs;
  List<Task> Tasks;
};

struct CategoryGroup {
  std::string Category;
  List<Group> Groups;
};

// Field descriptions (fields.hpp): JSON keys are the index.json names; ToJson(record) writes them in
// field order.
const RecordInfo& describeRecord(std::type_identity<GlobalInputs>);
const RecordInfo& describeRecord(std::type_identity<TaskParameter>);
const RecordInfo& describeRecord(std::type_identity<Task>);
const RecordInfo& describeRecord(std::type_identity<Group>);
const RecordInfo& describeRecord(std::type_identity<CategoryGroup>);

// Reads `j` into a record the way index.json is read: keys matched case-insensitively, unknown keys
// ignored, a value of the wrong JSON type leaves its field as it was. Never throws.
void FromJson(const Json& j, GlobalInputs& v);
void FromJson(const Json& j, TaskParameter& v);
void FromJson(const Json& j, Task& v);
void FromJson(const Json& j, Group& v);
void FromJson(const Json& j, CategoryGroup& v);

// Parses index.json text. Text that is not JSON at all gives a group whose fields are all empty;
// invalid UTF-8 inside strings becomes U+FFFD. Never throws.
Group ParseGroup(std::string_view text);

// nlohmann conversions (to_json for every described record is in fields.hpp).
inline void from_json(const Json& j, GlobalInputs& v) { FromJson(j, v); }
inline void from_json(const Json& j, TaskParameter& v) { FromJson(j, v); }
inline void from_json(const Json& j, Task& v) { FromJson(j, v); }
inline void from_json(const Json& j, Group& v) { FromJson(j, v); }
inline void from_json(const Json& j, CategoryGroup& v) { FromJson(j, v); }

}  // namespace structs
