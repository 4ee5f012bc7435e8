#pragma once
// The operations generated from a record's field table (Table<R>). Included at the end of record.hpp;
// include record.hpp (or records.hpp), not this file.
//
// `where` and `orderBy` arguments are SQL fragments written by our own code ("user_id = ?",
// "created_at DESC"), never text from a client; every value goes through `params`. An empty `where`
// selects every row for reads; updates and deletes refuse an empty `where` so that no code path can
// touch a whole table by accident (pass "1 = 1" to mean it).
//
// Every function returns an error value; none throws.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "base/utf8.hpp"

namespace database {

using ColumnValues = std::vector<std::pair<std::string, Param>>;

// Dumps JSON with invalid UTF-8 in strings replaced by U+FFFD (never throws on bad bytes).
template <class BasicJson>
std::string DumpJson(const BasicJson& j, int indent = -1) {
  return j.dump(indent, ' ', false, BasicJson::error_handler_t::replace);
}

// The most a `text` column (Kind::LongText) holds: 65,535 bytes.
inline constexpr std::size_t kTextColumnMaxBytes = 65535;

namespace detail {

// Text for a `text` column is cut at a character boundary to what the column holds: the server would
// otherwise refuse the whole statement and every other value written with it (a step's status with its
// log) would be lost.
inline std::string fitTextColumn(const std::string& value) {
  if (value.size() <= kTextColumnMaxBytes && structs::IsValidUtf8(value)) return value;
  const std::string valid = structs::ToValidUtf8(value);
  return std::string(structs::TruncateUtf8(valid, kTextColumnMaxBytes));
}

inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

inline std::string quote(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 2);
  out += '`';
  out += identifier;
  out += '`';
  return out;
}

inline Error usageError(std::string message) { return Error{platform::db::kErrorUsage, std::move(message)}; }

inline std::string whereClause(std::string_view where) {
  return where.empty() ? std::string() : " WHERE " + std::string(where);
}

template <class R>
std::vector<const Field<R>*> storedFields() {
  std::vector<const Field<R>*> out;
  for (const Field<R>& f : Table<R>::fields())
    if (f.column != nullptr) out.push_back(&f);
  return out;
}

template <class R>
const Field<R>* fieldByColumn(std::string_view column) {
  for (const Field<R>& f : Table<R>::fields())
    if (f.column != nullptr && equalFold(f.column, column)) return &f;
  return nullptr;
}

template <class R>
const Field<R>* fieldByName(std::string_view name) {
  for (const Field<R>& f : Table<R>::fields())
    if (name == f.name) return &f;
  return nullptr;
}

// The time member of a field named `name` ("CreatedAt", "UpdatedAt"), when the record has one.
template <class R>
structs::TimePoint R::*timeMember(std::string_view name) {
  const Field<R>* f = fieldByName<R>(name);
  if (f == nullptr || f->column == nullptr) return nullptr;
  auto* m = std::get_if<structs::TimePoint R::*>(&f->member);
  return m ? *m : nullptr;
}

template <class R>
bool hasUpdatedAt() {
  return timeMember<R>("UpdatedAt") != nullptr;
}

template <class R>
bool hasId() {
  const Field<R>* f = fieldByName<R>("Id");
  return f != nullptr && f->kind == Kind::Id;
}

// The value of a field as a bound parameter. Empty JSON text goes as NULL: a json column accepts only
// valid JSON or NULL.
template <class R>
Param toParam(const R& record, const Field<R>& f) {
  return std::visit(
      [&](auto member) -> Param {
        const auto& value = record.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (f.kind == Kind::Json && value.empty()) return platform::db::Null{};
          if (f.kind == Kind::LongText) return fitTextColumn(value);
          return value;
        } else if constexpr (std::is_same_v<T, bool>) {
          return value;
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          return static_cast<std::uint64_t>(value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return value;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return value;
        } else {
          return value;  // TimePoint; the zero time is bound as NULL
        }
      },
      f.member);
}

// True when a field holds its zero value (empty text, 0, false, the zero time).
template <class R>
bool isZero(const R& record, const Field<R>& f) {
  return std::visit(
      [&](auto member) -> bool {
        const auto& value = record.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value.empty();
        } else if constexpr (std::is_same_v<T, structs::TimePoint>) {
          return structs::IsZeroTime(value);
        } else {
          return value == T{};
        }
      },
      f.member);
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

// Reads one text cell into its field; NULL leaves the field at its zero value.
template <class R>
std::expected<void, Error> fromCell(R& record, const Field<R>& f, const std::optional<std::string>& cell) {
  if (!cell) return {};
  const std::string& text = *cell;
  const auto fail = [&]() {
    return std::unexpected(Error{platform::db::kErrorDecode,
                                 "cannot read column " + std::string(f.column) + " from \"" + text + "\""});
  };
  return std::visit(
      [&](auto member) -> std::expected<void, Error> {
        auto& value = record.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          value = text;
        } else if constexpr (std::is_same_v<T, bool>) {
          std::int64_t v = 0;
          if (!parseNumber(text, v)) return fail();
          value = v != 0;
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          unsigned v = 0;
          if (!parseNumber(text, v) || v > 255) return fail();
          value = static_cast<std::uint8_t>(v);
        } else if constexpr (std::is_same_v<T, structs::TimePoint>) {
          auto t = structs::ParseDbDateTime(text);
          if (!t) return fail();
          value = *t;
        } else {
          if (!parseNumber(text, value)) return fail();
        }
        return {};
      },
      f.member);
}

template <class R>
std::string columnList(const std::vector<const Field<R>*>& fields) {
  std::string out;
  for (const Field<R>* f : fields) {
    if (!out.empty()) out += ", ";
    out += quote(f->column);
  }
  return out;
}

// The fields behind a list of column names; an unknown name is an error of our own code.
template <class R>
std::expected<std::vector<const Field<R>*>, Error> fieldsForColumns(const std::vector<std::string_view>& columns) {
  if (columns.empty()) return storedFields<R>();
  std::vector<const Field<R>*> out;
  for (std::string_view c : columns) {
    const Field<R>* f = fieldByColumn<R>(c);
    if (f == nullptr)
      return std::unexpected(usageError("no column " + std::string(c) + " in " + std::string(Table<R>::name)));
    out.push_back(f);
  }
  return out;
}

template <class R>
std::expected<std::vector<R>, Error> selectRows(Database& db, const std::vector<const Field<R>*>& fields,
                                                std::string_view sql, const Params& params) {
  auto rs = db.query(sql, params);
  if (!rs) return std::unexpected(std::move(rs.error()));
  std::vector<R> out;
  out.reserve(rs->rows.size());
  for (const auto& row : rs->rows) {
    R record{};
    for (std::size_t i = 0; i < fields.size() && i < row.size(); ++i) {
      if (auto r = fromCell(record, *fields[i], row[i]); !r) return std::unexpected(std::move(r.error()));
    }
    out.push_back(std::move(record));
  }
  return out;
}

template <class R>
std::string selectSql(const std::vector<const Field<R>*>& fields, std::string_view where, std::string_view orderBy,
                      bool limited, bool withOffset) {
  std::string sql = "SELECT " + columnList(fields) + " FROM " + quote(Table<R>::name) + whereClause(where);
  if (!orderBy.empty()) sql += " ORDER BY " + std::string(orderBy);
  if (limited) sql += " LIMIT ?";
  if (withOffset) sql += " OFFSET ?";
  return sql;
}

template <class R>
std::expected<std::vector<R>, Error> find(Database& db, const std::vector<std::string_view>& columns,
                                          std::string_view where, const Params& params, std::string_view orderBy,
                                          std::int64_t limit, std::int64_t offset) {
  auto fields = fieldsForColumns<R>(columns);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const bool limited = limit >= 0 || offset > 0;
  Params all = params;
  if (limited) all.emplace_back(limit >= 0 ? limit : std::numeric_limits<std::int64_t>::max());
  if (offset > 0) all.emplace_back(offset);
  return selectRows<R>(db, *fields, selectSql<R>(*fields, where, orderBy, limited, offset > 0), all);
}

template <class R>
std::expected<R, Error> first(Database& db, const std::vector<std::string_view>& columns, std::string_view where,
                              const Params& params, std::string_view orderBy) {
  auto fields = fieldsForColumns<R>(columns);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const std::string_view order = !orderBy.empty() ? orderBy : (hasId<R>() ? std::string_view("`id`") : "");
  const std::string sql = selectSql<R>(*fields, where, order, true, false);
  Params all = params;
  all.emplace_back(std::int64_t{1});
  auto rows = selectRows<R>(db, *fields, sql, all);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    db.logMissingRow(sql);
    return std::unexpected(Error{platform::db::kErrorRecordNotFound, "record not found"});
  }
  return std::move(rows->front());
}

template <class R>
std::expected<std::uint64_t, Error> update(Database& db, std::string setSql, Params setParams, std::string_view where,
                                           const Params& whereParams) {
  if (where.empty()) return std::unexpected(usageError("update of " + std::string(Table<R>::name) + " without WHERE"));
  if (hasUpdatedAt<R>() && setSql.find("`updated_at` =") == std::string::npos) {
    if (!setSql.empty()) setSql += ", ";
    setSql += "`updated_at` = ?";
    setParams.emplace_back(structs::Now());
  }
  if (setSql.empty()) return std::uint64_t{0};  // nothing to write
  setParams.insert(setParams.end(), whereParams.begin(), whereParams.end());
  const std::string sql = "UPDATE " + quote(Table<R>::name) + " SET " + setSql + whereClause(where);
  auto r = db.exec(sql, setParams);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->affectedRows;
}

template <class R>
void fillInsertTimes(R& record, structs::TimePoint now) {
  for (const char* name : {"CreatedAt", "UpdatedAt"}) {
    if (auto m = timeMember<R>(name); m && structs::IsZeroTime(record.*m)) record.*m = now;
  }
}

}  // namespace detail

// The table's name ("users").
template <class R>
constexpr std::string_view TableName() {
  return Table<R>::name;
}

// CREATE TABLE for the record: one column per stored field, in field order, with the column type of its
// kind; `id` is the primary key when the record has one; every other column is NULL without default.
template <class R>
std::string CreateTableSql() {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + detail::quote(Table<R>::name) + " (";
  bool firstColumn = true;
  const Field<R>* key = nullptr;
  for (const Field<R>* f : detail::storedFields<R>()) {
    if (!firstColumn) sql += ", ";
    firstColumn = false;
    sql += detail::quote(f->column) + " " + std::string(ColumnType(f->kind));
    if (f->kind == Kind::Id) {
      sql += " NOT NULL";
      key = f;
    } else {
      sql += " NULL";
    }
  }
  if (key != nullptr) sql += ", PRIMARY KEY (" + detail::quote(key->column) + ")";
  sql += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return sql;
}

// Creates the table when the current database lacks it; otherwise adds each missing column (rows and
// existing columns are kept). Returns the first failure; a failing column does not stop the others.
template <class R>
std::expected<void, Error> Migrate(Database& db) {
  const Params table = {std::string(Table<R>::name)};
  auto exists = db.query(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", table);
  if (!exists) return std::unexpected(std::move(exists.error()));
  const bool present = !exists->rows.empty() && exists->rows[0].size() == 1 && exists->rows[0][0] &&
                       *exists->rows[0][0] != "0";
  if (!present) {
    auto r = db.exec(CreateTableSql<R>());
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  auto columns = db.query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?", table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::optional<Error> firstError;
  for (const Field<R>* f : detail::storedFields<R>()) {
    const bool found = std::any_of(columns->rows.begin(), columns->rows.end(), [&](const auto& row) {
      return !row.empty() && row[0] && detail::equalFold(*row[0], f->column);
    });
    if (found) continue;
    const std::string sql = "ALTER TABLE " + detail::quote(Table<R>::name) + " ADD COLUMN " + detail::quote(f->column) +
                            " " + std::string(ColumnType(f->kind)) + " NULL";
    if (auto r = db.exec(sql); !r && !firstError) firstError = std::move(r.error());
  }
  if (firstError) return std::unexpected(std::move(*firstError));
  return {};
}

// Inserts every stored field of `record`. CreatedAt and UpdatedAt that are still unset are set to now
// first (so the caller sees the stored times).
template <class R>
std::expected<void, Error> Insert(Database& db, R& record) {
  detail::fillInsertTimes(record, structs::Now());
  const auto fields = detail::storedFields<R>();
  std::string sql = "INSERT INTO " + detail::quote(Table<R>::name) + " (" + detail::columnList(fields) + ") VALUES (";
  Params params;
  params.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.push_back(detail::toParam(record, *fields[i]));
  }
  sql += ")";
  auto r = db.exec(sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Inserts all records as one batch (one statement per 65535 bound values). Unset CreatedAt/UpdatedAt are
// set to now. An empty list does nothing.
template <class R>
std::expected<void, Error> InsertMany(Database& db, std::span<R> records) {
  const auto fields = detail::storedFields<R>();
  const std::size_t perRow = fields.size();
  const std::size_t rowsPerStatement = std::max<std::size_t>(1, 65535 / std::max<std::size_t>(1, perRow));
  const structs::TimePoint now = structs::Now();
  std::string placeholders = "(";
  for (std::size_t i = 0; i < perRow; ++i) placeholders += i == 0 ? "?" : ", ?";
  placeholders += ")";
  for (std::size_t start = 0; start < records.size(); start += rowsPerStatement) {
    const std::size_t end = std::min(records.size(), start + rowsPerStatement);
    std::string sql =
        "INSERT INTO " + detail::quote(Table<R>::name) + " (" + detail::columnList(fields) + ") VALUES ";
    Params params;
    params.reserve((end - start) * perRow);
    for (std::size_t i = start; i < end; ++i) {
      detail::fillInsertTimes(records[i], now);
      if (i != start) sql += ", ";
      sql += placeholders;
      for (const Field<R>* f : fields) params.push_back(detail::toParam(records[i], *f));
    }
    if (auto r = db.exec(sql, params); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Writes the fields of `record` that are not empty text, zero, false or the zero time (the primary key
// is never written), plus updated_at = now when the record has it. Returns the affected row count.
template <class R>
std::expected<std::uint64_t, Error> UpdateNonZero(Database& db, const R& record, std::string_view where,
                                                  const Params& params = {}) {
  std::string set;
  Params values;
  for (const Field<R>* f : detail::storedFields<R>()) {
    if (f->kind == Kind::Id || detail::isZero(record, *f)) continue;
    if (std::string_view(f->column) == "updated_at") continue;  // set automatically below
    if (!set.empty()) set += ", ";
    set += detail::quote(f->column) + " = ?";
    values.push_back(detail::toParam(record, *f));
  }
  return detail::update<R>(db, std::move(set), std::move(values), where, params);
}

// Writes the named fields of `record`, zero values included, plus updated_at = now when the record has
// it. An unknown column is an error.
template <class R>
std::expected<std::uint64_t, Error> UpdateFields(Database& db, const R& record,
                                                 const std::vector<std::string_view>& columns, std::string_view where,
                                                 const Params& params = {}) {
  if (columns.empty()) return std::unexpected(detail::usageError("no columns to update"));
  auto fields = detail::fieldsForColumns<R>(columns);
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::string set;
  Params values;
  for (const Field<R>* f : *fields) {
    if (!set.empty()) set += ", ";
    set += detail::quote(f->column) + " = ?";
    values.push_back(detail::toParam(record, *f));
  }
  return detail::update<R>(db, std::move(set), std::move(values), where, params);
}

// Writes exactly the given column values, empty ones included, plus updated_at = now when the record has
// it (unless updated_at is among the columns). An unknown column is an error.
template <class R>
std::expected<std::uint64_t, Error> UpdateColumns(Database& db, const ColumnValues& columns, std::string_view where,
                                                  const Params& params = {}) {
  if (columns.empty()) return std::unexpected(detail::usageError("no columns to update"));
  std::string set;
  Params values;
  for (const auto& [column, value] : columns) {
    const Field<R>* f = detail::fieldByColumn<R>(column);
    if (f == nullptr)
      return std::unexpected(detail::usageError("no column " + column + " in " + std::string(Table<R>::name)));
    if (!set.empty()) set += ", ";
    set += detail::quote(f->column) + " = ?";
    const auto* text = std::get_if<std::string>(&value);
    values.push_back(text && f->kind == Kind::LongText ? Param(detail::fitTextColumn(*text)) : value);
  }
  return detail::update<R>(db, std::move(set), std::move(values), where, params);
}

// One column; the same as UpdateColumns with a single pair.
template <class R>
std::expected<std::uint64_t, Error> UpdateColumn(Database& db, std::string_view column, Param value,
                                                 std::string_view where, const Params& params = {}) {
  return UpdateColumns<R>(db, ColumnValues{{std::string(column), std::move(value)}}, where, params);
}

// An update whose SET list is an SQL fragment of our own code, for values the database computes:
// UpdateSet<UserApiKey>(db, "`usage_count` = `usage_count` + 1, `last_used` = ?", {Now()}, "`id` = ?", {id}).
// updated_at = now is added when the record has it.
template <class R>
std::expected<std::uint64_t, Error> UpdateSet(Database& db, std::string_view setSql, const Params& setParams,
                                              std::string_view where, const Params& whereParams = {}) {
  if (setSql.empty()) return std::unexpected(detail::usageError("no columns to update"));
  return detail::update<R>(db, std::string(setSql), setParams, where, whereParams);
}

// The first row matching `where`, ordered by `orderBy`, or by the primary key when that is empty and the
// record has one. No row gives the error kErrorRecordNotFound (Error::notFound()), which the statement
// log reports in debug mode.
template <class R>
std::expected<R, Error> First(Database& db, std::string_view where, const Params& params = {},
                              std::string_view orderBy = {}) {
  return detail::first<R>(db, {}, where, params, orderBy);
}

// As First, reading only the named columns; the other fields keep their zero values.
template <class R>
std::expected<R, Error> FirstColumns(Database& db, const std::vector<std::string_view>& columns, std::string_view where,
                                     const Params& params = {}, std::string_view orderBy = {}) {
  return detail::first<R>(db, columns, where, params, orderBy);
}

// All rows matching `where` (every row when empty), in `orderBy` order, at most `limit` rows (negative:
// no limit), skipping `offset` rows.
template <class R>
std::expected<std::vector<R>, Error> Find(Database& db, std::string_view where = {}, const Params& params = {},
                                          std::string_view orderBy = {}, std::int64_t limit = -1,
                                          std::int64_t offset = 0) {
  return detail::find<R>(db, {}, where, params, orderBy, limit, offset);
}

// As Find, reading only the named columns.
template <class R>
std::expected<std::vector<R>, Error> FindColumns(Database& db, const std::vector<std::string_view>& columns,
                                                 std::string_view where = {}, const Params& params = {},
                                                 std::string_view orderBy = {}, std::int64_t limit = -1,
                                                 std::int64_t offset = 0) {
  return detail::find<R>(db, columns, where, params, orderBy, limit, offset);
}

// The number of rows matching `where` (every row when empty).
template <class R>
std::expected<std::int64_t, Error> Count(Database& db, std::string_view where = {}, const Params& params = {}) {
  auto rs = db.query("SELECT COUNT(*) FROM " + detail::quote(Table<R>::name) + detail::whereClause(where), params);
  if (!rs) return std::unexpected(std::move(rs.error()));
  std::int64_t n = 0;
  if (rs->rows.empty() || rs->rows[0].empty() || !rs->rows[0][0] || !detail::parseNumber(*rs->rows[0][0], n))
    return std::unexpected(Error{platform::db::kErrorDecode, "cannot read the row count"});
  return n;
}

// Deletes the rows matching `where` (which must not be empty); returns how many were deleted.
template <class R>
std::expected<std::uint64_t, Error> Delete(Database& db, std::string_view where, const Params& params = {}) {
  if (where.empty()) return std::unexpected(detail::usageError("delete from " + std::string(Table<R>::name) + " without WHERE"));
  auto r = db.exec("DELETE FROM " + detail::quote(Table<R>::name) + detail::whereClause(where), params);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->affectedRows;
}

// The record as a JSON object: field names as keys, in field order, fields that are not stored included;
// times as RFC 3339 text (the zero time as "0001-01-01T00:00:00Z").
template <class R>
Json ToJson(const R& record) {
  Json j = Json::object();
  for (const Field<R>& f : Table<R>::fields()) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, structs::TimePoint>) {
            j[f.name] = structs::FormatRfc3339(value);
          } else {
            j[f.name] = value;
          }
        },
        f.member);
  }
  return j;
}

// A JSON array of records (empty list: []).
template <class R>
Json ToJson(const std::vector<R>& records) {
  Json j = Json::array();
  for (const R& r : records) j.push_back(ToJson(r));
  return j;
}

// Reads a JSON object into `record`. Keys match field names exactly or, failing that, regardless of
// letter case; unknown keys and null values are skipped. A value of the wrong type (or out of range, or
// a time that is not RFC 3339) is reported as the error after the other fields have been read.
template <class R, class BasicJson>
std::expected<void, std::string> FromJson(const BasicJson& j, R& record) {
  if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));
  std::optional<std::string> firstError;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Field<R>* f = detail::fieldByName<R>(key);
    if (f == nullptr) {
      for (const Field<R>& candidate : Table<R>::fields())
        if (detail::equalFold(candidate.name, key)) {
          f = &candidate;
          break;
        }
    }
    const auto& v = it.value();
    if (f == nullptr || v.is_null()) continue;
    const bool ok = std::visit(
        [&](auto member) -> bool {
          auto& value = record.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return false;
            value = v.template get_ref<const std::string&>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return false;
            value = v.template get<bool>();
          } else if constexpr (std::is_same_v<T, structs::TimePoint>) {
            if (!v.is_string()) return false;
            auto t = structs::ParseRfc3339(v.template get_ref<const std::string&>());
            if (!t) return false;
            value = *t;
          } else {
            // Integers: only integral JSON numbers that fit the field.
            if (v.is_number_unsigned()) {
              const auto u = v.template get<std::uint64_t>();
              if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
              value = static_cast<T>(u);
            } else if (v.is_number_integer()) {
              const auto s = v.template get<std::int64_t>();
              if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
              if (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return false;
              value = static_cast<T>(s);
            } else {
              return false;
            }
          }
          return true;
        },
        f->member);
    if (!ok && !firstError) firstError = "cannot read " + std::string(v.type_name()) + " into field " + f->name;
  }
  if (firstError) return std::unexpected(std::move(*firstError));
  return {};
}

// Parses JSON text and reads it into `record` (see FromJson); malformed text is an error.
template <class R>
std::expected<void, std::string> FromJsonText(std::string_view text, R& record) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("malformed JSON"));
  return FromJson(j, record);
}

}  // namespace database
