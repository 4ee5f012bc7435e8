#pragma once
// One way to describe the fields of a record, shared by table records (column and column kind), request
// records (the name that form, query, route and XML decoders and the validator use, and the JSON key)
// and response records (the JSON key). A record R is described by a function that argument-dependent
// lookup finds in R's namespace,
//   const structs::RecordInfo& describeRecord(std::type_identity<R>);
// declared beside R (before anything uses R as a described record) and defined in a .cpp with
// OPSDESK_DESCRIBE (end of this file), so that the per-field code is compiled once. Everything that
// walks fields (JSON encode and decode, the record layer's SQL, the decoders, the validator) works on a
// RecordRef, the record's description plus the address of one instance, and is not a template: the
// templates here only take that address.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"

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

// A JSON value kept as the text it arrived in (not parsed, not re-encoded), and whether its key was in
// the body. A JSON null counts as present, with the text "null".
struct RawJson {
  std::string text;
  bool present = false;
};

// The column type of a stored field; ColumnType (record layer) gives the SQL type of each.
enum class ColumnKind {
  Id,        // text primary key: varchar(191)
  LongText,  // longtext
  Text,      // text (65,535 bytes; values are cut to fit)
  Json,      // json
  Bool,      // boolean
  U8,        // tinyint unsigned
  I64,       // bigint
  U64,       // bigint unsigned
  Time,      // datetime(3)
};

struct RecordInfo;

// One record instance with its description. Built by Ref(); readers (encoders, the validator) get one
// from a const record and never write through it.
struct RecordRef {
  const RecordInfo* info = nullptr;
  void* object = nullptr;
};

// A List<R> of described records, seen without its element type.
struct RecordListOps {
  std::size_t (*size)(const void* list);
  RecordRef (*at)(void* list, std::size_t index);
  RecordRef (*append)(void* list);  // a new default element at the end
  bool* (*present)(void* list);     // the list's `present` flag
  void (*reset)(void* list);        // empty and not present
};
struct RecordListRef {
  void* list = nullptr;
  const RecordListOps* ops = nullptr;
};

// The address of one field's value, by its type.
using ValueRef = std::variant<std::string*, bool*, std::uint8_t*, std::int64_t*, std::uint64_t*, TimePoint*, Json*,
                              RawJson*, List<std::string>*, List<std::int64_t>*, RecordRef, RecordListRef>;

// One field. Built with field<&R::Member>("Name") and, where they apply, .jsonKey() and .stored().
struct FieldInfo {
  std::string_view name;            // the field name: validation names; form, query, route and XML names
  std::string_view key;             // the JSON key; the name unless the record gives its own
  ValueRef (*value)(void* record);  // the field's value in a record instance
  std::string_view column;          // table records: the column; empty for a field that is not stored
  ColumnKind kind = ColumnKind::LongText;

  constexpr FieldInfo jsonKey(std::string_view k) const {
    FieldInfo f = *this;
    f.key = k;
    return f;
  }
  constexpr FieldInfo stored(std::string_view c, ColumnKind k) const {
    FieldInfo f = *this;
    f.column = c;
    f.kind = k;
    return f;
  }
  bool isStored() const { return !column.empty(); }
};

struct RecordInfo {
  std::string_view name;   // the record's name, e.g. "UserLoginRequest" (validation failures name it)
  std::string_view table;  // table records: the table, e.g. "users"; empty otherwise
  const FieldInfo* fieldsBegin;
  std::size_t fieldCount;

  const FieldInfo* begin() const { return fieldsBegin; }
  const FieldInfo* end() const { return fieldsBegin + fieldCount; }
  // The field named `name` (exact match), or nullptr.
  const FieldInfo* field(std::string_view name) const;
};

template <class R>
concept Described = requires {
  { describeRecord(std::type_identity<R>{}) } -> std::same_as<const RecordInfo&>;
};

template <Described R>
const RecordInfo& Info() {
  return describeRecord(std::type_identity<R>{});
}

template <Described R>
RecordRef Ref(R& record) {
  return RecordRef{&Info<R>(), &record};
}
template <Described R>
RecordRef Ref(const R& record) {
  return RecordRef{&Info<R>(), const_cast<R*>(&record)};  // read only, see RecordRef
}

namespace detail {

template <auto M>
struct MemberPointer;
template <class C, class T, T C::*M>
struct MemberPointer<M> {
  using Record = C;
};

template <Described T>
RecordRef listAt(void* list, std::size_t i) {
  return Ref((*static_cast<List<T>*>(list))[i]);
}
template <Described T>
RecordRef listAppend(void* list) {
  return Ref(static_cast<List<T>*>(list)->emplace_back());
}

template <Described T>
inline constexpr RecordListOps kListOps = {
    [](const void* list) { return static_cast<const List<T>*>(list)->size(); },
    &listAt<T>,
    &listAppend<T>,
    [](void* list) { return &static_cast<List<T>*>(list)->present; },
    [](void* list) { *static_cast<List<T>*>(list) = List<T>(); },
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {
  using Element = T;
};

template <class T>
ValueRef valueOf(T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> ||
                std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, TimePoint> ||
                std::is_same_v<T, Json> || std::is_same_v<T, RawJson> || std::is_same_v<T, List<std::string>> ||
                std::is_same_v<T, List<std::int64_t>>) {
    return &value;
  } else if constexpr (Described<T>) {
    return Ref(value);
  } else {
    static_assert(IsList<T>::value && Described<typename IsList<T>::Element>, "a field of a type records cannot hold");
    return RecordListRef{&value, &kListOps<typename IsList<T>::Element>};
  }
}

template <auto M>
ValueRef memberValue(void* record) {
  return valueOf(static_cast<typename MemberPointer<M>::Record*>(record)->*M);
}

}  // namespace detail

// The field `member` of its record, named `name` (also its JSON key until .jsonKey() gives another).
template <auto M>
constexpr FieldInfo field(std::string_view name) {
  return FieldInfo{name, name, &detail::memberValue<M>, {}, ColumnKind::LongText};
}

// ---- JSON ---------------------------------------------------------------------------------------------

// The record as a JSON object: JSON keys in field order; times as RFC 3339 text (the zero time as
// "0001-01-01T00:00:00Z"); a List as null while it was never given and is empty, else an array; a nested
// record as an object; a RawJson as its value (null when absent); Json values as they are.
Json EncodeJson(const RecordRef& record);

template <Described R>
Json ToJson(const R& record) {
  return EncodeJson(Ref(record));
}

// A list of records: null when never given and empty (see List), otherwise an array.
template <Described R>
Json ToJson(const List<R>& list) {
  if (list.writtenAsNull()) return Json(nullptr);
  Json j = Json::array();
  for (const R& r : list) j.push_back(ToJson(r));
  return j;
}

// A vector of records: always an array ([] when empty).
template <Described R>
Json ToJson(const std::vector<R>& list) {
  Json j = Json::array();
  for (const R& r : list) j.push_back(ToJson(r));
  return j;
}

// Reads `j` into a record leniently: keys matched without regard to ASCII case, unknown keys ignored, a
// value of the wrong JSON type leaves its field as it was; null clears a List (it then reads as never
// given). Text, booleans, Json values and Lists of records are read; other fields are left alone.
// Never throws.
void DecodeJsonLenient(const Json& j, const RecordRef& record);

// nlohmann conversion so that records of this namespace can be placed in larger JSON values
// (`j["Users"] = response.Users;`); records of other namespaces are placed with ToJson().
template <Described R>
void to_json(Json& j, const R& record) {
  j = ToJson(record);
}
template <class T>
void to_json(Json& j, const List<T>& list) {
  if (list.writtenAsNull()) {
    j = nullptr;
    return;
  }
  j = Json::array();
  for (const auto& item : list) j.push_back(ToJson(item));
}

}  // namespace structs

// Defines the description of record R (see the top of this file), in R's namespace:
//   OPSDESK_DESCRIBE(UserLoginRequest, "", field<&UserLoginRequest::Username>("Username"), ...)
// The second argument is the table of a table record, "" for other records.
#define OPSDESK_DESCRIBE(R, table, ...)                                                     \
  const ::structs::RecordInfo& describeRecord(std::type_identity<R>) {                      \
    using ::structs::field;                                                                 \
    static constexpr ::structs::FieldInfo kFields[] = {__VA_ARGS__};                        \
    static constexpr ::structs::RecordInfo kInfo{#R, table, kFields, std::size(kFields)};   \
    return kInfo;                                                                           \
  }
