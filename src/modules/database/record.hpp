#pragma once
// The record layer. Each table record is a plain struct described once (structs/fields.hpp: JSON name,
// member, column, column kind); everything that repeats per column is generated from that description:
// CREATE TABLE, the missing-column migration, insert, "update the non-zero fields", select into records,
// and JSON encode/decode. Values always travel as bound parameters.
//
// `where` and `orderBy` arguments are SQL fragments written by our own code ("user_id = ?",
// "created_at DESC"), never text from a client; every value goes through `params`. An empty `where`
// selects every row for reads; updates and deletes refuse an empty `where` so that no code path can
// touch a whole table by accident (pass "1 = 1" to mean it).
//
// Every operation returns a Result (base/result.hpp) and none throws. Failures of the database keep its
// error number in Error::code; kErrorRecordNotFound (kind NotFound), kErrorDecode and kErrorUsage (kind
// Internal) are our own. The templates below only hand the record's description to the code in
// record.cpp (statements) and record_sql.cpp (SQL text).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/time.hpp"
#include "modules/structs/fields.hpp"
#include "platform/db.hpp"

namespace database {

using Json = nlohmann::ordered_json;
using platform::db::Database;
using platform::db::Error;
using platform::db::Param;
using Params = std::vector<Param>;
using ColumnValues = std::vector<std::pair<std::string, Param>>;
template <class T = void>
using Result = base::Result<T>;

// Column kinds (structs::ColumnKind); each maps to one column type.
using Kind = structs::ColumnKind;

// The column type a kind is created with ("varchar(191)", "longtext", "text", "datetime(3)" ...).
// MariaDB shows some of them in its own form: json as longtext, boolean as tinyint(1), bigint as
// bigint(20).
std::string_view ColumnType(Kind kind);

// The most a `text` column (Kind::Text) holds: 65,535 bytes. Longer text is cut at a character boundary
// before it is written.
inline constexpr std::size_t kTextColumnMaxBytes = 65535;

// The prefix that text columns are indexed by: 191 characters of utf8mb4 fit the key length of any
// InnoDB row format, and a longer value still compares in full (the row is read to check it).
inline constexpr std::size_t kIndexPrefixChars = 191;

// Dumps JSON with invalid UTF-8 in strings replaced by U+FFFD (never throws on bad bytes).
template <class BasicJson>
std::string DumpJson(const BasicJson& j, int indent = -1) {
  return j.dump(indent, ' ', false, BasicJson::error_handler_t::replace);
}

// A described record. The operations below refuse one whose description names no table (kErrorUsage)
// before any statement.
template <class R>
concept TableRecord = structs::Described<R>;

namespace detail {

using structs::RecordInfo;
using structs::RecordRef;

// Where rows read by a select go: `append` adds a default record to `rows` and returns it.
struct RowSink {
  void* rows;
  RecordRef (*append)(void* rows);
};
template <class R>
RowSink sinkOf(std::vector<R>& rows) {
  return RowSink{&rows, [](void* v) { return structs::Ref(static_cast<std::vector<R>*>(v)->emplace_back()); }};
}

// A span of records of one type, seen without the type.
struct RecordSpan {
  void* first;
  std::size_t size;
  RecordRef (*at)(void* first, std::size_t index);
};
template <class R>
RecordSpan spanOf(std::span<R> records) {
  return RecordSpan{records.data(), records.size(),
                    [](void* p, std::size_t i) { return structs::Ref(static_cast<R*>(p)[i]); }};
}

std::string createTableSql(const RecordInfo& table);
Result<> migrate(Database& db, const RecordInfo& table);
Result<> migrateIndex(Database& db, const RecordInfo& table, const std::vector<std::string_view>& columns);
Result<> insert(Database& db, RecordRef record);
Result<> insertMany(Database& db, const RecordInfo& table, RecordSpan records);
Result<std::uint64_t> updateNonZero(Database& db, RecordRef record, std::string_view where, const Params& params);
Result<std::uint64_t> updateFields(Database& db, RecordRef record, const std::vector<std::string_view>& columns,
                                   std::string_view where, const Params& params);
Result<std::uint64_t> updateColumns(Database& db, const RecordInfo& table, const ColumnValues& columns,
                                    std::string_view where, const Params& params);
Result<std::uint64_t> updateSet(Database& db, const RecordInfo& table, std::string_view setSql,
                                const Params& setParams, std::string_view where, const Params& whereParams);
Result<> first(Database& db, RecordRef out, const std::vector<std::string_view>& columns, std::string_view where,
               const Params& params, std::string_view orderBy);
Result<> find(Database& db, const RecordInfo& table, RowSink rows, const std::vector<std::string_view>& columns,
              std::string_view where, const Params& params, std::string_view orderBy, std::int64_t limit,
              std::int64_t offset);
Result<std::int64_t> count(Database& db, const RecordInfo& table, std::string_view where, const Params& params);
Result<std::vector<std::int64_t>> countEach(Database& db, const RecordInfo& table, std::string_view where,
                                            const std::vector<Params>& each);
Result<std::uint64_t> remove(Database& db, const RecordInfo& table, std::string_view where, const Params& params);
std::expected<void, std::string> fromJson(const nlohmann::json& j, RecordRef record);
std::expected<void, std::string> fromJson(const nlohmann::ordered_json& j, RecordRef record);

}  // namespace detail

// The table's name ("users").
template <TableRecord R>
std::string_view TableName() {
  return structs::Info<R>().table;
}

// CREATE TABLE for the record: one column per stored field, in field order, with the column type of its
// kind; `id` is the primary key when the record has one; every other column is NULL without default.
template <TableRecord R>
std::string CreateTableSql() {
  return detail::createTableSql(structs::Info<R>());
}

// Creates the table when the current database lacks it; otherwise adds each missing column (rows and
// existing columns are kept). Returns the first failure; a failing column does not stop the others.
template <TableRecord R>
Result<> Migrate(Database& db) {
  return detail::migrate(db, structs::Info<R>());
}

// Creates the secondary index over `columns` (in that order) unless the table has an index of its name,
// idx_<table>_<column>_<column>...; text columns are indexed by their first kIndexPrefixChars
// characters. An unknown column is an error (kErrorUsage) before any statement. Neither unique nor a
// foreign key: an index changes no answer, only how fast it comes.
template <TableRecord R>
Result<> MigrateIndex(Database& db, const std::vector<std::string_view>& columns) {
  return detail::migrateIndex(db, structs::Info<R>(), columns);
}

// Inserts every stored field of `record`. CreatedAt and UpdatedAt that are still unset are set to now
// first (so the caller sees the stored times).
template <TableRecord R>
Result<> Insert(Database& db, R& record) {
  return detail::insert(db, structs::Ref(record));
}

// Inserts all records as one batch (one statement per 65535 bound values). Unset CreatedAt/UpdatedAt are
// set to now. An empty list does nothing.
template <TableRecord R>
Result<> InsertMany(Database& db, std::span<R> records) {
  return detail::insertMany(db, structs::Info<R>(), detail::spanOf(records));
}

// Writes the fields of `record` that are not empty text, zero, false or the zero time (the primary key
// is never written), plus updated_at = now when the record has it. Returns the affected row count.
template <TableRecord R>
Result<std::uint64_t> UpdateNonZero(Database& db, const R& record, std::string_view where, const Params& params = {}) {
  return detail::updateNonZero(db, structs::Ref(record), where, params);
}

// Writes the named fields of `record`, zero values included, plus updated_at = now when the record has
// it. An unknown column is an error.
template <TableRecord R>
Result<std::uint64_t> UpdateFields(Database& db, const R& record, const std::vector<std::string_view>& columns,
                                   std::string_view where, const Params& params = {}) {
  return detail::updateFields(db, structs::Ref(record), columns, where, params);
}

// Writes exactly the given column values, empty ones included, plus updated_at = now when the record has
// it (unless updated_at is among the columns). An unknown column is an error.
template <TableRecord R>
Result<std::uint64_t> UpdateColumns(Database& db, const ColumnValues& columns, std::string_view where,
                                    const Params& params = {}) {
  return detail::updateColumns(db, structs::Info<R>(), columns, where, params);
}

// One column; the same as UpdateColumns with a single pair.
template <TableRecord R>
Result<std::uint64_t> UpdateColumn(Database& db, std::string_view column, Param value, std::string_view where,
                                   const Params& params = {}) {
  return UpdateColumns<R>(db, ColumnValues{{std::string(column), std::move(value)}}, where, params);
}

// An update whose SET list is an SQL fragment of our own code, for values the database computes:
// UpdateSet<UserApiKey>(db, "`usage_count` = `usage_count` + 1, `last_used` = ?", {Now()}, "`id` = ?", {id}).
// updated_at = now is added when the record has it.
template <TableRecord R>
Result<std::uint64_t> UpdateSet(Database& db, std::string_view setSql, const Params& setParams,
                                std::string_view where, const Params& whereParams = {}) {
  return detail::updateSet(db, structs::Info<R>(), setSql, setParams, where, whereParams);
}

// The first row matching `where`, ordered by `orderBy`, or by the primary key when that is empty and the
// record has one. No row gives the error kErrorRecordNotFound (Error::notFound()), which the statement
// log reports in debug mode.
template <TableRecord R>
Result<R> First(Database& db, std::string_view where, const Params& params = {}, std::string_view orderBy = {}) {
  R record{};
  if (auto r = detail::first(db, structs::Ref(record), {}, where, params, orderBy); !r)
    return std::unexpected(std::move(r.error()));
  return record;
}

// As First, reading only the named columns; the other fields keep their zero values.
template <TableRecord R>
Result<R> FirstColumns(Database& db, const std::vector<std::string_view>& columns, std::string_view where,
                       const Params& params = {}, std::string_view orderBy = {}) {
  R record{};
  if (auto r = detail::first(db, structs::Ref(record), columns, where, params, orderBy); !r)
    return std::unexpected(std::move(r.error()));
  return record;
}

// All rows matching `where` (every row when empty), in `orderBy` order, at most `limit` rows (negative:
// no limit), skipping `offset` rows.
template <TableRecord R>
Result<std::vector<R>> Find(Database& db, std::string_view where = {}, const Params& params = {},
                            std::string_view orderBy = {}, std::int64_t limit = -1, std::int64_t offset = 0) {
  std::vector<R> rows;
  if (auto r = detail::find(db, structs::Info<R>(), detail::sinkOf(rows), {}, where, params, orderBy, limit, offset);
      !r)
    return std::unexpected(std::move(r.error()));
  return rows;
}

// As Find, reading only the named columns.
template <TableRecord R>
Result<std::vector<R>> FindColumns(Database& db, const std::vector<std::string_view>& columns,
                                   std::string_view where = {}, const Params& params = {},
                                   std::string_view orderBy = {}, std::int64_t limit = -1, std::int64_t offset = 0) {
  std::vector<R> rows;
  if (auto r = detail::find(db, structs::Info<R>(), detail::sinkOf(rows), columns, where, params, orderBy, limit,
                            offset);
      !r)
    return std::unexpected(std::move(r.error()));
  return rows;
}

// The number of rows matching `where` (every row when empty).
template <TableRecord R>
Result<std::int64_t> Count(Database& db, std::string_view where = {}, const Params& params = {}) {
  return detail::count(db, structs::Info<R>(), where, params);
}

// Count for each of `each` (the parameters of `where`), in that order: one statement per
// kCountEachBatch of them instead of a round trip each.
inline constexpr std::size_t kCountEachBatch = 100;
template <TableRecord R>
Result<std::vector<std::int64_t>> CountEach(Database& db, std::string_view where, const std::vector<Params>& each) {
  return detail::countEach(db, structs::Info<R>(), where, each);
}

// Deletes the rows matching `where` (which must not be empty); returns how many were deleted.
template <TableRecord R>
Result<std::uint64_t> Delete(Database& db, std::string_view where, const Params& params = {}) {
  return detail::remove(db, structs::Info<R>(), where, params);
}

// ToJson(record): the record as a JSON object, field names as keys in field order, fields that are not
// stored included, times as RFC 3339 text (the zero time as "0001-01-01T00:00:00Z"); ToJson(vector) is a
// JSON array ([] when empty). Generated from the description (structs/fields.hpp).
using structs::ToJson;

// Reads a JSON object into `record`. Keys match field names exactly or, failing that, regardless of
// letter case; unknown keys and null values are skipped. A value of the wrong type (or out of range, or
// a time that is not RFC 3339) is reported as the error after the other fields have been read.
template <TableRecord R, class BasicJson>
std::expected<void, std::string> FromJson(const BasicJson& j, R& record) {
  return detail::fromJson(j, structs::Ref(record));
}

// Parses JSON text and reads it into `record` (see FromJson); malformed text is an error.
template <TableRecord R>
std::expected<void, std::string> FromJsonText(std::string_view text, R& record) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("malformed JSON"));
  return FromJson(j, record);
}

}  // namespace database
