// Reading JSON into table records (record.hpp FromJson). Writing them is the shared encoder of
// structs/fields.hpp.
#include <limits>
#include <optional>
#include <type_traits>

#include "base/text.hpp"
#include "modules/database/record.hpp"

namespace database::detail {
namespace {

using structs::FieldInfo;
using structs::TimePoint;

// The unsigned test has to come first: nlohmann's is_number_integer is also true for unsigned
// numbers, and reading one above the int64 maximum as signed would change its value. A float is
// refused even when it is whole, so 3.0 fails. On false, `value` keeps what it held.
template <class T, class BasicJson>
bool readInteger(const BasicJson& v, T& value) {
  // Only integral JSON numbers that fit the field.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    // For a std::uint8_t, 255 passes and 256 is refused; for a std::int64_t, 2^63 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    value = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto s = v.template get<std::int64_t>();
    // An unsigned T has the minimum 0, so -1 stops here instead of wrapping round to a large
    // number.
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
    // Catches positive numbers that are held as signed. The `s > 0` test keeps negatives out of
    // the unsigned comparison, where -1 would count as the largest value.
    if (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return false;
    value = static_cast<T>(s);
    return true;
  }
  return false;
}

template <class BasicJson>
bool readValue(const BasicJson& v, const structs::ValueRef& target) {
  // The pointer type held in the variant selects the branch at compile time, so the JSON type must
  // match the C++ member: 0 or 1 is not taken for a bool.
  return std::visit(
      [&](auto p) -> bool {
        using T = decltype(p);
        if constexpr (std::is_same_v<T, std::string*>) {
          // get_ref throws when the type differs, so this test turns a mismatch into a plain
          // false.
          if (!v.is_string()) return false;
          *p = v.template get_ref<const std::string&>();
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (!v.is_boolean()) return false;
          *p = v.template get<bool>();
        } else if constexpr (std::is_same_v<T, TimePoint*>) {
          if (!v.is_string()) return false;
          auto t = structs::ParseRfc3339(v.template get_ref<const std::string&>());
          if (!t) return false;
          *p = *t;
        } else if constexpr (std::is_same_v<T, std::uint8_t*> || std::is_same_v<T, std::int64_t*> ||
                             std::is_same_v<T, std::uint64_t*>) {
          return readInteger(v, *p);
        } else {
          return false;  // table records hold no other kind of value
        }
        return true;
      },
      target);
}

template <class BasicJson>
std::expected<void, std::string> readObject(const BasicJson& j, RecordRef record) {
  if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));
  // A bad value does not end the loop: later keys are still read, so the record may be partly
  // filled when an error is returned. Only the first message is kept. {"Status": 300} on a
  // GroupTasks gives "cannot read number into field Status".
  std::optional<std::string> firstError;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const FieldInfo* f = nullptr;
    // Goes over the whole description, so fields without a column are read too.
    for (const FieldInfo& candidate : *record.info)
      if (candidate.key == key) {
        f = &candidate;
        break;
      }
    if (f == nullptr) {
      // Ignoring case is the second choice, so an exact key is never taken by an earlier field
      // that differs only in case.
      for (const FieldInfo& candidate : *record.info)
        if (base::iequals(candidate.key, key)) {
          f = &candidate;
          break;
        }
    }
    const auto& v = it.value();
    // Unknown keys are skipped, and null leaves the member at its present value rather than
    // clearing it.
    if (f == nullptr || v.is_null()) continue;
    if (!readValue(v, f->value(record.object)) && !firstError)
      firstError = "cannot read " + std::string(v.type_name()) + " into field " + std::string(f->name);
  }
  if (firstError) return std::unexpected(std::move(*firstError));
  return {};
}

}  // namespace

// If two keys match one field, such as "ID" and "Id", the later one wins. This type iterates in
// sorted key order, the ordered one in insertion order.
std::expected<void, std::string> fromJson(const nlohmann::json& j, RecordRef record) { return readObject(j, record); }
std::expected<void, std::string> fromJson(const nlohmann::ordered_json& j, RecordRef record) {
  return readObject(j, record);
}

}  // namespace database::detail
