/*
 * Checks record fields against rule texts and reports what failed. ValidatorInit fills a
 * process-wide registry with custom rules and per-record rule maps. ValidateRecord then flattens a
 * described record into FieldValue entries, and ValidateFields looks up the record's rules, splits
 * each text at its commas and runs the pieces through check. Until the rule maps are registered, a
 * record has no rules and passes. One shared mutex guards the registry: registration takes it
 * exclusively, validation shares it.
 */
#include "modules/utils/validator.hpp"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "modules/structs/requests.hpp"

namespace utils {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, CustomRule, std::less<>> custom;        // guarded by mu
  std::map<std::string, RuleMap, std::less<>> rulesByRecord;    // guarded by mu
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// callers need no set-up before taking the lock.
Registry& registry() {
  static Registry r;
  return r;
}

// ASCII digits only, with no sign, space or point: "007" passes, while "-5" and the empty string
// fail.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The whole text must be one decimal number that fits 64 bits. "20" gives 20; "", "+5", "20x" and
// an overflowing value give nullopt, which makes check fail the rule.
std::optional<std::int64_t> parseNumber(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isList(FieldKind k) { return k == FieldKind::TextList || k == FieldKind::IntList; }
bool isInteger(FieldKind k) { return k == FieldKind::U8 || k == FieldKind::Int; }

// Presence is judged by value for scalars and by the present flag for lists and raw JSON. An
// integer 0 or a false therefore fails, while a list that was given but has no items passes.
bool required(const FieldValue& f) {
  switch (f.kind) {
    case FieldKind::Text: return !f.text.empty();
    case FieldKind::U8:
    case FieldKind::Int: return f.number != 0;
    case FieldKind::Bool: return f.flag;
    case FieldKind::TextList:
    case FieldKind::IntList:
    case FieldKind::Raw: return f.present;
    case FieldKind::Other: return false;
  }
  return false;
}

// The size that "min" and "max" compare: characters of text, the value of an integer, items of a list.
std::optional<std::int64_t> measure(const FieldValue& f) {
  if (f.kind == FieldKind::Text) return static_cast<std::int64_t>(CodePointCount(f.text));
  // Raw JSON is measured in bytes, unlike Text, which is measured in code points.
  if (f.kind == FieldKind::Raw) return static_cast<std::int64_t>(f.text.size());
  if (isInteger(f.kind)) return f.number;
  if (isList(f.kind)) return static_cast<std::int64_t>(f.count);
  return std::nullopt;
}

// One rule. Unknown tags and unusable parameters fail, so a typo in a rule map shows at once.
bool check(const FieldValue& f, std::string_view tag, std::string_view param,
           const std::map<std::string, CustomRule, std::less<>>& custom) {
  if (tag == "required") return required(f);
  if (tag == "min" || tag == "max") {
    const auto limit = parseNumber(param);
    const auto size = measure(f);
    // Bool and Other have no size, so "min" and "max" fail on them whatever the limit.
    if (!limit || !size) return false;
    return tag == "min" ? *size >= *limit : *size <= *limit;
  }
  if (tag == "number") {
    if (isInteger(f.kind)) return true;
    return f.kind == FieldKind::Text && isDigits(f.text);
  }
  // Custom rules are looked up last, so one registered as "required", "min", "max" or "number" is
  // never reached. The rule runs while ValidateFields holds the registry lock, so it must not call
  // RegisterValidation, which would wait for that same lock.
  if (auto it = custom.find(tag); it != custom.end()) return it->second(f, param);
  return false;
}

}  // namespace

OPSDESK_DESCRIBE(ErrorResponse, "", field<&ErrorResponse::FailedField>("FailedField"),
                 field<&ErrorResponse::Tag>("Tag"), field<&ErrorResponse::Value>("Value"))

std::string FormatErrors(const std::vector<ErrorResponse>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].FailedField;
    out += ' ';
    out += list[i].Tag;
    if (!list[i].Value.empty()) out += "=" + list[i].Value;
  }
  out += "]";
  return out;
}

const RuleMap& generalRules() {
  // Order matters within a text, since the first failing rule is the one reported: an empty
  // Username yields "required", not "min".
  static const RuleMap m{{"Username", "required,min=2,max=20"}, {"Password", "required"}};
  return m;
}

const RuleMap& groupTaskRules() {
  static const RuleMap m{{"Category", "required"},
                         {"GroupId", "required"},
                         {"Description", "required"},
                         {"GlobalInputs", "required"}};
  return m;
}

const RuleMap& equipmentRules() {
  static const RuleMap m{{"StockItemId", "required,numericstring"},
                         {"Type", "required,number"},
                         {"Title", "required,max=60"},
                         {"Notes", "required"}};
  return m;
}

const RuleMap& notificationRules() {
  // A Type of 0 held as an integer already fails at "required"; "number" accepts any integer field
  // and matters for text.
  static const RuleMap m{{"Type", "required,number"}, {"Title", "required,max=255"}};
  return m;
}

void RegisterValidation(std::string tag, CustomRule rule) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.custom[std::move(tag)] = std::move(rule);
}

void ValidatorInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterValidation("numericstring", [](const FieldValue& f, std::string_view) {
      return f.kind == FieldKind::Text && isDigits(f.text);
    });
    // Takes the lock itself, so it has to run after RegisterValidation has released it; the mutex
    // is not recursive.
    const auto registerFor = [](const RuleMap& rules, std::initializer_list<std::string_view> records) {
      Registry& r = registry();
      std::unique_lock lock(r.mu);
      for (std::string_view record : records) {
        RuleMap& target = r.rulesByRecord[std::string(record)];
        // Merges field by field: registering a second map for a record replaces the rules of
        // fields both maps name and keeps the rest.
        for (const auto& [field, rule] : rules) target[field] = rule;
      }
    };
    using namespace structs;
    registerFor(generalRules(), {Info<UserLoginRequest>().name});
    registerFor(groupTaskRules(), {Info<ApiGroupTaskRequest>().name});
    registerFor(equipmentRules(),
                {Info<EquipmentRequest>().name, Info<GetDocumentationEquipmentRequest>().name,
                 Info<CreateEquipmentDocumentationRequest>().name, Info<EditEquipmentDocumentationRequest>().name});
    registerFor(notificationRules(), {Info<AddNotificationRequest>().name});
  });
}

std::vector<ErrorResponse> ValidateFields(std::string_view record, std::span<const FieldValue> fields) {
  std::vector<ErrorResponse> failures;
  Registry& r = registry();
  // Held until return, because the rule texts and the custom rules used below are read in place
  // from the registry.
  std::shared_lock lock(r.mu);
  const auto rules = r.rulesByRecord.find(record);
  if (rules == r.rulesByRecord.end()) return failures;

  for (const FieldValue& field : fields) {
    const auto rule = rules->second.find(field.name);
    if (rule == rules->second.end()) continue;
    std::string_view text = rule->second;
    // Takes one rule off the front per turn. "required,min=2,max=20" gives "required", then "min"
    // with "2", then "max" with "20". With no comma left, substr(0, npos) takes the remainder and
    // text becomes empty, ending the loop.
    while (!text.empty()) {
      const std::size_t comma = text.find(',');
      const std::string_view one = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
      // Skips the empty piece left by a doubled or leading comma.
      if (one.empty()) continue;
      const std::size_t eq = one.find('=');
      const std::string_view tag = one.substr(0, eq);
      const std::string_view param = eq == std::string_view::npos ? std::string_view{} : one.substr(eq + 1);
      if (!check(field, tag, param, r.custom)) {
        // Copies the names and the parameter into strings, so a failure stays valid after the lock
        // and the caller's views are gone.
        failures.push_back(ErrorResponse{std::string(record) + "." + std::string(field.name), std::string(tag),
                                         std::string(param)});
        break;
      }
    }
  }
  return failures;
}

std::vector<ErrorResponse> ValidateRecord(const structs::RecordRef& record) {
  std::vector<FieldValue> values;
  for (const structs::FieldInfo& f : *record.info) {
    // Starts as kind Other; a target type without a branch below keeps it and fails each built-in
    // rule.
    FieldValue v;
    v.name = f.name;
    std::visit(
        [&](auto target) {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, std::string*>) {
            v.kind = FieldKind::Text;
            // A view into the record, not a copy, so the record must stay unchanged until
            // ValidateFields returns.
            v.text = *target;
          } else if constexpr (std::is_same_v<T, std::uint8_t*>) {
            v.kind = FieldKind::U8;
            v.number = *target;
          } else if constexpr (std::is_same_v<T, std::int64_t*>) {
            v.kind = FieldKind::Int;
            v.number = *target;
          } else if constexpr (std::is_same_v<T, bool*>) {
            v.kind = FieldKind::Bool;
            v.flag = *target;
          } else if constexpr (std::is_same_v<T, structs::RawJson*>) {
            v.kind = FieldKind::Raw;
            v.text = target->text;
            v.present = target->present;
          } else if constexpr (std::is_same_v<T, structs::List<std::string>*> ||
                               std::is_same_v<T, structs::List<std::int64_t>*>) {
            v.kind = std::is_same_v<T, structs::List<std::string>*> ? FieldKind::TextList : FieldKind::IntList;
            v.present = target->present;
            v.count = target->size();
          }
        },
        f.value(record.object));
    values.push_back(v);
  }
  return ValidateFields(record.info->name, values);
}

// Decodes by lead byte and counts one per well-formed sequence. For C3 A9, len is 2 and cp goes
// from 3 to (3 << 6) | 0x29 = 0xE9, adding one to the count.
std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    unsigned cp = c;
    // C0 and C1 are left out because they could only begin overlong forms; they stay at len 1 and
    // fail the ASCII test below.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    // Also rejects a sequence cut off by the end of the text, which keeps the loop below from
    // reading past it.
    bool ok = len == 1 ? c < 0x80 : i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong three/four-byte forms, surrogates and values above U+10FFFF are ill-formed.
    if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    // After an ill-formed sequence only one byte is skipped, so the next is examined afresh: E2 82
    // followed by "a" counts as three.
    i += ok ? len : 1;
    ++count;
  }
  return count;
}

}  // namespace utils
