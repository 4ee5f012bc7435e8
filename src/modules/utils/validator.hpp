#pragma once
// The shared validator: rule texts such as "required,min=2,max=20" per record field, kept in rule maps
// that ValidatorInit registers for lists of records, plus the custom rule "numericstring".
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <type_traits>

#include "modules/structs/fields.hpp"

namespace utils {

// One validation failure.
struct ErrorResponse {
  std::string FailedField;  // record and field, e.g. "UserLoginRequest.Username"
  std::string Tag;          // the rule that failed, e.g. "min"
  std::string Value;        // the rule's parameter, e.g. "2"; empty for rules without one

  bool operator==(const ErrorResponse&) const = default;
};

// ToJson(failure) is {"FailedField", "Tag", "Value"}; ToJson(vector) an array of those ([] when empty).
const structs::RecordInfo& describeRecord(std::type_identity<ErrorResponse>);
using structs::ToJson;

// How a rule sees one field of a record.
enum class FieldKind { Text, U8, Int, Bool, TextList, IntList, Raw, Other };
struct FieldValue {
  std::string_view name;
  FieldKind kind = FieldKind::Other;
  std::string_view text;    // Text, Raw (the raw JSON text)
  std::int64_t number = 0;  // U8, Int
  bool flag = false;        // Bool
  bool present = false;     // TextList, IntList, Raw: the key was given
  std::size_t count = 0;    // TextList, IntList: number of items
};

// The log form of a failure list: "[UserLoginRequest.Username min=2, UserLoginRequest.Password required]".
std::string FormatErrors(const std::vector<ErrorResponse>& list);

// Field name -> rule text.
using RuleMap = std::map<std::string, std::string, std::less<>>;

// The four rule maps.
const RuleMap& generalRules();
const RuleMap& groupTaskRules();
const RuleMap& equipmentRules();
const RuleMap& notificationRules();

// A custom rule: true when the field passes. `param` is the text after "=" (empty if none).
using CustomRule = std::function<bool(const FieldValue& field, std::string_view param)>;

// Adds a custom rule under `tag`, replacing one of that name. Meant for start-up.
void RegisterValidation(std::string tag, CustomRule rule);

// Registers "numericstring" and the four rule maps. Called once during start-up; later calls do nothing.
// Safe to call from several threads.
void ValidatorInit();

// The failures of the fields of one record (by name, e.g. "UserLoginRequest"), in field order; at most
// one per field, the first rule of its rule text that fails.
std::vector<ErrorResponse> ValidateFields(std::string_view record, std::span<const FieldValue> fields);

// ValidateFields for the fields of a described record, under its record name.
std::vector<ErrorResponse> ValidateRecord(const structs::RecordRef& record);

// Empty when the record passes the rules registered for its type (records without rules always pass).
template <structs::Described R>
std::vector<ErrorResponse> ValidateStruct(const R& record) {
  return ValidateRecord(structs::Ref(record));
}

// Unicode code points in UTF-8 text; each byte of an ill-formed sequence counts as one.
std::size_t CodePointCount(std::string_view text);

}  // namespace utils
