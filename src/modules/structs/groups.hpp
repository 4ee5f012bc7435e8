#pragma once
// Group definition records: what one group's index.json holds, and one category cache entry.
// JSON keys are the lower camel case names of index.json ("category", "globalInputs", ...). Reading
// matches keys without regard to ASCII letter case and never fails: what cannot be read stays empty.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace structs {

using Json = nlohmann::ordered_json;

// A list that remembers whether the JSON it came from gave it. An empty list that was never given is
// written as null; a given one (even empty) and any non-empty list as an array.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> items) : std::vector<T>(std::move(items)), present(true) {}

  bool present = false;
  bool writtenAsNull() const { return !present && this->empty(); }
};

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

// JSON forms, keys in field order.
Json ToJson(const GlobalInputs& v);
Json ToJson(const TaskParameter& v);
Json ToJson(const Task& v);
Json ToJson(const Group& v);
Json ToJson(const CategoryGroup& v);
// A JSON list of groups (null for an empty list that was never given).
Json ToJson(const List<Group>& groups);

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

// nlohmann conversions so records can be placed in larger JSON values (`Json j = group;`).
inline void to_json(Json& j, const GlobalInputs& v) { j = ToJson(v); }
inline void to_json(Json& j, const TaskParameter& v) { j = ToJson(v); }
inline void to_json(Json& j, const Task& v) { j = ToJson(v); }
inline void to_json(Json& j, const Group& v) { j = ToJson(v); }
inline void to_json(Json& j, const CategoryGroup& v) { j = ToJson(v); }
template <class T>
void to_json(Json& j, const List<T>& list) {
  if (list.writtenAsNull()) {
    j = nullptr;
    return;
  }
  j = Json::array();
  for (const auto& item : list) j.push_back(ToJson(item));
}
inline void from_json(const Json& j, GlobalInputs& v) { FromJson(j, v); }
inline void from_json(const Json& j, TaskParameter& v) { FromJson(j, v); }
inline void from_json(const Json& j, Task& v) { FromJson(j, v); }
inline void from_json(const Json& j, Group& v) { FromJson(j, v); }
inline void from_json(const Json& j, CategoryGroup& v) { FromJson(j, v); }

}  // namespace structs
