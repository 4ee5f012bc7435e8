#pragma once
// The record layer. Each table record is a plain struct plus one field table (Table<R>); everything that
// repeats per column is generated from that table: CREATE TABLE, the missing-column migration, insert,
// "update the non-zero fields", select into records, and JSON encode/decode. Values always travel as
// bound parameters.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/db.hpp"

namespace database {

using Json = nlohmann::ordered_json;
using platform::db::Database;
using platform::db::Error;
using platform::db::Param;
using Params = std::vector<Param>;

// Column kinds; each maps to one column type.
enum class Kind {
  Id,        // text primary key: varchar(191)
  Text,      // longtext
  LongText,  // text
  Json,      // json
  Bool,      // boolean
  U8,        // tinyint unsigned
  I64,       // bigint
  U64,       // bigint unsigned
  Time,      // datetime(3) NULL
};

// The column type a kind is created with ("varchar(191)", "longtext", "datetime(3)" ...). MariaDB shows
// some of them in its own form: json as longtext, boolean as tinyint(1), bigint as bigint(20).
std::string_view ColumnType(Kind kind);

template <class R>
using Member = std::variant<std::string R::*, bool R::*, std::uint8_t R::*, std::int64_t R::*, std::uint64_t R::*,
                            structs::TimePoint R::*>;

template <class R>
struct Field {
  const char* name;    // JSON key and field name, e.g. "RoleId"
  const char* column;  // column name, e.g. "role_id"; nullptr for a field that is not stored
  Kind kind;
  Member<R> member;
};

// Specialised once per record in records.hpp:
//   static constexpr std::string_view name = "users";
//   static const std::vector<Field<R>>& fields();
template <class R>
struct Table;

}  // namespace database

#include "modules/database/record_impl.hpp"  // the generated operations (templates)
