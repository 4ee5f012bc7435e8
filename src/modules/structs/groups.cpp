#include "modules/structs/groups.hpp"

#include "base/utf8.hpp"

namespace structs {
namespace {

// Deeper JSON is refused as a whole: copying and writing a JSON value recurse once per level, and
// group definitions never come near this.
constexpr int kMaxNestingDepth = 1000;

bool keyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void readString(const Json& v, std::string& out) {
  if (v.is_string()) out = v.get_ref<const std::string&>();
}

void readBool(const Json& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
}

// null clears the list (it then reads as never given); an array replaces it; anything else keeps it.
template <class T>
void readList(const Json& v, List<T>& out) {
  if (v.is_null()) {
    out = List<T>();
    return;
  }
  if (!v.is_array()) return;
  List<T> list;
  list.present = true;
  list.reserve(v.size());
  for (const auto& element : v) {
    T item;
    FromJson(element, item);
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

template <class T>
Json listJson(const List<T>& list) {
  if (list.writtenAsNull()) return Json(nullptr);
  Json out = Json::array();
  for (const auto& item : list) out.push_back(ToJson(item));
  return out;
}

bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Json ToJson(const GlobalInputs& v) {
  Json j = Json::object();
  j["parameterName"] = v.ParameterName;
  j["type"] = v.Type;
  j["displayName"] = v.DisplayName;
  j["options"] = v.Options;
  return j;
}

Json ToJson(const TaskParameter& v) {
  Json j = Json::object();
  j["parameterName"] = v.ParameterName;
  j["type"] = v.Type;
  j["displayName"] = v.DisplayName;
  j["global"] = v.Global;
  j["options"] = v.Options;
  return j;
}

Json ToJson(const Task& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["onFinish"] = v.OnFinish;
  j["undoPossible"] = v.UndoPossible;
  j["repeatPossible"] = v.RepeatPossible;
  j["scriptPath"] = v.ScriptPath;
  j["parameters"] = listJson(v.Parameters);
  return j;
}

Json ToJson(const Group& v) {
  Json j = Json::object();
  j["category"] = v.Category;
  j["id"] = v.Id;
  j["name"] = v.Name;
  j["globalInputs"] = listJson(v.GlobalInputs);
  j["tasks"] = listJson(v.Tasks);
  return j;
}

Json ToJson(const CategoryGroup& v) {
  Json j = Json::object();
  j["category"] = v.Category;
  j["groups"] = listJson(v.Groups);
  return j;
}

Json ToJson(const List<Group>& groups) { return listJson(groups); }

void FromJson(const Json& j, GlobalInputs& v) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    if (keyIs(key, "parameterName")) readString(value, v.ParameterName);
    else if (keyIs(key, "type")) readString(value, v.Type);
    else if (keyIs(key, "displayName")) readString(value, v.DisplayName);
    else if (keyIs(key, "options")) v.Options = value;
  }
}

void FromJson(const Json& j, TaskParameter& v) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    if (keyIs(key, "parameterName")) readString(value, v.ParameterName);
    else if (keyIs(key, "type")) readString(value, v.Type);
    else if (keyIs(key, "displayName")) readString(value, v.DisplayName);
    else if (keyIs(key, "global")) readBool(value, v.Global);
    else if (keyIs(key, "options")) v.Options = value;
  }
}

void FromJson(const Json& j, Task& v) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    if (keyIs(key, "name")) readString(value, v.Name);
    else if (keyIs(key, "onFinish")) readString(value, v.OnFinish);
    else if (keyIs(key, "undoPossible")) readBool(value, v.UndoPossible);
    else if (keyIs(key, "repeatPossible")) readBool(value, v.RepeatPossible);
    else if (keyIs(key, "scriptPath")) readString(value, v.ScriptPath);
    else if (keyIs(key, "parameters")) readList(value, v.Parameters);
  }
}

void FromJson(const Json& j, Group& v) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    if (keyIs(key, "category")) readString(value, v.Category);
    else if (keyIs(key, "id")) readString(value, v.Id);
    else if (keyIs(key, "name")) readString(value, v.Name);
    else if (keyIs(key, "globalInputs")) readList(value, v.GlobalInputs);
    else if (keyIs(key, "tasks")) readList(value, v.Tasks);
  }
}

void FromJson(const Json& j, CategoryGroup& v) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    if (keyIs(key, "category")) readString(value, v.Category);
    else if (keyIs(key, "groups")) readList(value, v.Groups);
  }
}

Group ParseGroup(std::string_view text) {
  Group group;
  const std::string valid = ToValidUtf8(text);
  if (nestsTooDeep(valid)) return group;
  const Json j = Json::parse(valid, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return group;
  FromJson(j, group);
  return group;
}

}  // namespace structs
