// Field descriptions are static tables: OPSDESK_DESCRIBE defines describeRecord() for a record in a .cpp
// file, so the per-field accessors are instantiated once, in that file, and every header that names a
// record only declares its describeRecord().
#include "modules/structs/fields.hpp"

#include "base/text.hpp"

namespace structs {
namespace {

template <class T>
Json listJson(const List<T>& list) {
  if (list.writtenAsNull()) return Json(nullptr);
  Json j = Json::array();
  for (const T& item : list) j.push_back(item);
  return j;
}

// Picks the encoding from the pointer type the variant holds. A nested record goes back through
// EncodeJson, which calls this again for each of its fields.
Json encodeValue(const ValueRef& value) {
  return std::visit(
      [](auto target) -> Json {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, TimePoint*>) {
          return FormatRfc3339(*target);
        } else if constexpr (std::is_same_v<T, RawJson*>) {
          if (!target->present) return Json(nullptr);
          // With exceptions off, malformed text, even present but empty text, parses to a
          // discarded value; writing null for it keeps the rest of the record usable.
          Json parsed = Json::parse(target->text, nullptr, false);
          return parsed.is_discarded() ? Json(nullptr) : parsed;
        } else if constexpr (std::is_same_v<T, List<std::string>*> || std::is_same_v<T, List<std::int64_t>*>) {
          return listJson(*target);
        } else if constexpr (std::is_same_v<T, RecordRef>) {
          return EncodeJson(target);
        } else if constexpr (std::is_same_v<T, RecordListRef>) {
          // The rule of List::writtenAsNull, asked through ops because the element type is erased
          // here: absent and empty gives null, present and empty gives [].
          if (!*target.ops->present(target.list) && target.ops->size(target.list) == 0) return Json(nullptr);
          Json j = Json::array();
          for (std::size_t i = 0; i < target.ops->size(target.list); ++i)
            j.push_back(EncodeJson(target.ops->at(target.list, i)));
          return j;
        } else {
          return Json(*target);
        }
      },
      value);
}

// Types without a branch (integers, times, RawJson, lists of strings or integers) fall through
// with the field unchanged.
void decodeValueLenient(const Json& v, const ValueRef& value) {
  std::visit(
      [&](auto target) {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, std::string*>) {
          if (v.is_string()) *target = v.get_ref<const std::string&>();
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (v.is_boolean()) *target = v.get<bool>();
        } else if constexpr (std::is_same_v<T, Json*>) {
          *target = v;
        } else if constexpr (std::is_same_v<T, RecordRef>) {
          DecodeJsonLenient(v, target);
        } else if constexpr (std::is_same_v<T, RecordListRef>) {
          if (v.is_null()) {
            target.ops->reset(target.list);
          } else if (v.is_array()) {
            // Emptying first makes a repeated key replace the list: after "tasks" and then
            // "TASKS", only the second array's elements remain.
            target.ops->reset(target.list);
            *target.ops->present(target.list) = true;
            // Each element is appended before it is decoded, so [{"name":"a"}, 5] gives two
            // records, the second with default values.
            for (const Json& element : v) DecodeJsonLenient(element, target.ops->append(target.list));
          }
        }
      },
      value);
}

}  // namespace

// Compares the field name exactly, whereas DecodeJsonLenient compares the JSON key and ignores
// case.
const FieldInfo* RecordInfo::field(std::string_view name) const {
  for (const FieldInfo& f : *this)
    if (f.name == name) return &f;
  return nullptr;
}

Json EncodeJson(const RecordRef& record) {
  Json j = Json::object();
  for (const FieldInfo& f : *record.info) j[std::string(f.key)] = encodeValue(f.value(record.object));
  return j;
}

void DecodeJsonLenient(const Json& j, const RecordRef& record) {
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    for (const FieldInfo& f : *record.info) {
      // Input keys are taken in document order, so when "Name" and "name" both hold a usable
      // value, the later one wins.
      if (!base::iequals(f.key, key)) continue;
      decodeValueLenient(value, f.value(record.object));
      break;
    }
  }
}

}  // namespace structs
