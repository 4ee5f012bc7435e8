/*
 * Turns group definition text into Group records and holds the field tables that drive both
 * reading and writing them. ParseGroup repairs the encoding, checks the nesting depth, parses, and
 * hands the result to the lenient decoder, which fills nested lists by walking the same tables. A
 * failure at any step before decoding returns a default Group, so callers get no separate error
 * signal.
 */
#include "modules/structs/groups.hpp"

#include "base/utf8.hpp"

namespace structs {
namespace {

// Deeper JSON is refused as a whole: copying and writing a JSON value recurse once per level, and
// group definitions never come near this.
constexpr int kMaxNestingDepth = 1000;

// Counts open brackets outside strings without building any JSON. A depth of 1000 passes and 1001
// is refused. Brackets are not matched by kind, since the parser rejects mismatches later.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and expose
        // brackets inside it to the count.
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

// Entry order is the order of keys in the output. The tables themselves may stand in any order,
// because nested records are found through the declarations in the header.
OPSDESK_DESCRIBE(GlobalInputs, "",
                 field<&GlobalInputs::ParameterName>("ParameterName").jsonKey("parameterName"),
                 field<&GlobalInputs::Type>("Type").jsonKey("type"),
                 field<&GlobalInputs::DisplayName>("DisplayName").jsonKey("displayName"),
                 field<&GlobalInputs::Options>("Options").jsonKey("options"))
OPSDESK_DESCRIBE(TaskParameter, "",
                 field<&TaskParameter::ParameterName>("ParameterName").jsonKey("parameterName"),
                 field<&TaskParameter::Type>("Type").jsonKey("type"),
                 field<&TaskParameter::DisplayName>("DisplayName").jsonKey("displayName"),
                 field<&TaskParameter::Global>("Global").jsonKey("global"),
                 field<&TaskParameter::Options>("Options").jsonKey("options"))
OPSDESK_DESCRIBE(Task, "", field<&Task::Name>("Name").jsonKey("name"),
                 field<&Task::OnFinish>("OnFinish").jsonKey("onFinish"),
                 field<&Task::UndoPossible>("UndoPossible").jsonKey("undoPossible"),
                 field<&Task::RepeatPossible>("RepeatPossible").jsonKey("repeatPossible"),
                 field<&Task::ScriptPath>("ScriptPath").jsonKey("scriptPath"),
                 field<&Task::Parameters>("Parameters").jsonKey("parameters"))
OPSDESK_DESCRIBE(Group, "", field<&Group::Category>("Category").jsonKey("category"),
                 field<&Group::Id>("Id").jsonKey("id"), field<&Group::Name>("Name").jsonKey("name"),
                 field<&Group::GlobalInputs>("GlobalInputs").jsonKey("globalInputs"),
                 field<&Group::Tasks>("Tasks").jsonKey("tasks"))
OPSDESK_DESCRIBE(CategoryGroup, "", field<&CategoryGroup::Category>("Category").jsonKey("category"),
                 field<&CategoryGroup::Groups>("Groups").jsonKey("groups"))

void FromJson(const Json& j, GlobalInputs& v) { DecodeJsonLenient(j, Ref(v)); }
void FromJson(const Json& j, TaskParameter& v) { DecodeJsonLenient(j, Ref(v)); }
void FromJson(const Json& j, Task& v) { DecodeJsonLenient(j, Ref(v)); }
// Nested inputs and tasks are filled through their tables, not through the overloads above.
void FromJson(const Json& j, Group& v) { DecodeJsonLenient(j, Ref(v)); }
void FromJson(const Json& j, CategoryGroup& v) { DecodeJsonLenient(j, Ref(v)); }

Group ParseGroup(std::string_view text) {
  Group group;
  // Must come before parsing: the parser rejects invalid UTF-8, so one bad byte would otherwise
  // empty the whole group.
  const std::string valid = ToValidUtf8(text);
  if (nestsTooDeep(valid)) return group;
  const Json j = Json::parse(valid, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return group;
  FromJson(j, group);
  return group;
}

}  // namespace structs
