// The record layer's statements, run on a record's description (RecordRef): values become bound
// parameters, cells are read back into fields.
#include "modules/database/record.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "modules/database/record_sql.hpp"

namespace database {

// Turns record descriptions into statements, runs them on a Database and moves values in both
// directions. On a write, fields become parameters through toParam, and the update variants all
// end in update(), which adds the timestamp and refuses an empty WHERE. On a read, selectRows
// passes each cell to fromCell, which fills a record handed out by a callback, so one loop serves
// both single rows and lists. The SQL text and the parameters must be built from the same field
// list in the same order, because placeholders and cells are matched by position alone. No state
// is kept between calls, and failures come back as Results.
std::string_view ColumnType(Kind kind) {
  switch (kind) {
    case Kind::Id: return "varchar(191)";
    case Kind::LongText: return "longtext";
    case Kind::Text: return "text";
    case Kind::Json: return "json";
    case Kind::Bool: return "boolean";
    case Kind::U8: return "tinyint unsigned";
    case Kind::I64: return "bigint";
    case Kind::U64: return "bigint unsigned";
    case Kind::Time: return "datetime(3)";
  }
  // Reached only for a value without a case above. The switch has no default, so a compiler can
  // warn when a new kind is added without a column type.
  return "longtext";
}

namespace detail {
namespace {

using platform::db::kErrorDecode;
using platform::db::kErrorRecordNotFound;
using platform::db::kErrorUsage;
using structs::FieldInfo;
using structs::TimePoint;
using structs::ValueRef;

Error usageError(std::string message) { return Error{kErrorUsage, std::move(message)}; }

// An empty table name marks a described struct that is not stored. Callers check this before
// sending a statement, so no SQL goes out with a blank table name.
Result<> requireTable(const RecordInfo& table) {
  if (table.table.empty()) return base::Fail(usageError(std::string(table.name) + " is not a table record"));
  return {};
}

// Text for a `text` column is cut at a character boundary to what the column holds: the server would
// otherwise refuse the whole statement and every other value written with it (a step's status with its
// log) would be lost.
std::string fitTextColumn(const std::string& value) {
  // Both tests are needed: a short value with broken UTF-8 still has to be repaired, and a valid
  // but long one still has to be cut.
  if (value.size() <= kTextColumnMaxBytes && structs::IsValidUtf8(value)) return value;
  // Repair comes before the cut because it can change the length, and the limit must hold for the
  // bytes really sent. For example, 65,534 ASCII bytes followed by a three-byte character make
  // 65,537 bytes; the cut drops the whole character and leaves 65,534.
  const std::string valid = structs::ToValidUtf8(value);
  return std::string(structs::TruncateUtf8(valid, kTextColumnMaxBytes));
}

// Matches without regard to letter case, as MariaDB does for column names. A field that is not
// stored counts as unknown, so callers report it as a usage error. The pointer refers into the
// description and is not owned by the caller.
const FieldInfo* fieldByColumn(const RecordInfo& table, std::string_view column) {
  for (const FieldInfo& f : table)
    if (f.isStored() && base::iequals(f.column, column)) return &f;
  return nullptr;
}

// The time value of the stored field named `name` ("CreatedAt", "UpdatedAt"), when the record has one.
TimePoint* storedTime(RecordRef record, std::string_view name) {
  const FieldInfo* f = record.info->field(name);
  if (f == nullptr || !f->isStored()) return nullptr;
  const ValueRef v = f->value(record.object);
  // A field of this name that holds another type gives null, so fillInsertTimes leaves it alone.
  auto* t = std::get_if<TimePoint*>(&v);
  return t ? *t : nullptr;
}

// The kind is checked as well as the name because update() binds a time value to this column.
bool hasUpdatedAt(const RecordInfo& table) {
  const FieldInfo* f = table.field("UpdatedAt");
  return f != nullptr && f->isStored() && f->kind == Kind::Time;
}

// Tells first() whether it may fall back to ordering by `id`.
bool hasId(const RecordInfo& table) {
  const FieldInfo* f = table.field("Id");
  return f != nullptr && f->kind == Kind::Id;
}

// Only unset times are replaced, so a creation time supplied by the caller survives. Both fields
// receive the same `now`, which makes the two times of a fresh row equal.
void fillInsertTimes(RecordRef record, TimePoint now) {
  for (std::string_view name : {"CreatedAt", "UpdatedAt"})
    if (TimePoint* t = storedTime(record, name); t != nullptr && structs::IsZeroTime(*t)) *t = now;
}

// The value of a stored field as a bound parameter. Empty JSON text goes as NULL: a json column accepts
// only valid JSON or NULL. The zero time is bound as NULL by the platform.
Param toParam(RecordRef record, const FieldInfo& f) {
  // The variant holds a typed pointer to the member, and the branch is picked at compile time for
  // each pointer type. Cutting and NULL substitution affect only the bound value; the record
  // itself keeps its original text.
  return std::visit(
      [&](auto target) -> Param {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, std::string*>) {
          if (f.kind == Kind::Json && target->empty()) return platform::db::Null{};
          if (f.kind == Kind::Text) return fitTextColumn(*target);
          return *target;
        } else if constexpr (std::is_same_v<T, std::uint8_t*>) {
          // Widened so that a small unsigned field is bound in the same form as a U64 one.
          return static_cast<std::uint64_t>(*target);
        } else if constexpr (std::is_same_v<T, bool*> || std::is_same_v<T, std::int64_t*> ||
                             std::is_same_v<T, std::uint64_t*> || std::is_same_v<T, TimePoint*>) {
          return *target;
        } else {
          return platform::db::Null{};  // not a column value; table records store none of these
        }
      },
      f.value(record.object));
}

// True when a field holds its zero value (empty text, 0, false, the zero time).
bool isZero(RecordRef record, const FieldInfo& f) {
  // Decides what updateNonZero leaves out. A field cannot be reset to false, 0 or empty text that
  // way; updateFields and updateColumns can do it.
  return std::visit(
      [](auto target) -> bool {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, std::string*>) {
          return target->empty();
        } else if constexpr (std::is_same_v<T, TimePoint*>) {
          return structs::IsZeroTime(*target);
        } else if constexpr (std::is_same_v<T, bool*> || std::is_same_v<T, std::uint8_t*> ||
                             std::is_same_v<T, std::int64_t*> || std::is_same_v<T, std::uint64_t*>) {
          return *target == 0;
        } else {
          return true;  // not a column value
        }
      },
      f.value(record.object));
}

// Accepts a decimal integer only when it fills the whole text and fits T. Empty text, "12abc", a
// leading space or "+", and "-1" for an unsigned type all fail. The target may already have
// changed on failure: "12abc" stores 12 before the end check rejects it.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

// Reads one text cell into its field; NULL leaves the field at its zero value.
Result<> fromCell(RecordRef record, const FieldInfo& f, const std::optional<std::string>& cell) {
  if (!cell) return {};
  const std::string& text = *cell;
  const auto fail = [&]() {
    return base::Fail(Error{kErrorDecode, "cannot read column " + std::string(f.column) + " from \"" + text + "\""});
  };
  return std::visit(
      [&](auto target) -> Result<> {
        using T = decltype(target);
        if constexpr (std::is_same_v<T, std::string*>) {
          *target = text;
        } else if constexpr (std::is_same_v<T, bool*>) {
          // MariaDB keeps booleans as small integers, so the cell is a number: "0" is false, "1"
          // or "2" is true, and the word "true" is a decode error.
          std::int64_t v = 0;
          if (!parseNumber(text, v)) return fail();
          *target = v != 0;
        } else if constexpr (std::is_same_v<T, std::uint8_t*>) {
          // Read into a wider type and range-checked, so "256" is an error and does not wrap to 0.
          unsigned v = 0;
          if (!parseNumber(text, v) || v > 255) return fail();
          *target = static_cast<std::uint8_t>(v);
        } else if constexpr (std::is_same_v<T, TimePoint*>) {
          auto t = structs::ParseDbDateTime(text);
          if (!t) return fail();
          *target = *t;
        } else if constexpr (std::is_same_v<T, std::int64_t*> || std::is_same_v<T, std::uint64_t*>) {
          // Parsed straight into the member, so its own type sets the range: "-1" is fine for a
          // signed field and an error for an unsigned one.
          if (!parseNumber(text, *target)) return fail();
        } else {
          return fail();
        }
        return {};
      },
      f.value(record.object));
}

// The fields behind a list of column names (all stored fields when empty); an unknown name is an error
// of our own code.
Result<sql::Fields> fieldsForColumns(const RecordInfo& table, const std::vector<std::string_view>& columns) {
  // An empty list means the whole record. Callers for which that would be wrong, such as
  // updateFields and migrateIndex, must reject an empty list first.
  if (columns.empty()) return sql::storedFields(table);
  sql::Fields out;
  for (std::string_view c : columns) {
    // The result keeps the caller's order, not the description's. migrateIndex relies on this,
    // since column order decides which lookups an index can serve.
    const FieldInfo* f = fieldByColumn(table, c);
    if (f == nullptr) return base::Fail(usageError("no column " + std::string(c) + " in " + std::string(table.table)));
    out.push_back(f);
  }
  return out;
}

// Runs a select of `fields` and reads every row into a record that `next` hands out.
template <class Next>
Result<> selectRows(Database& db, const sql::Fields& fields, std::string_view sqlText, const Params& params,
                    Next next) {
  // `sqlText` must select exactly `fields`, in that order, because cells are assigned by position.
  auto rs = db.query(sqlText, params);
  if (!rs) return base::Fail(std::move(rs.error()));
  for (const auto& row : rs->rows) {
    // The reference is used only until the next row: with a vector sink, appending another record
    // may move the earlier ones. A cell that cannot be read stops the loop with this record partly
    // filled.
    const RecordRef record = next();
    for (std::size_t i = 0; i < fields.size() && i < row.size(); ++i)
      if (auto r = fromCell(record, *fields[i], row[i]); !r) return r;
  }
  return {};
}

// Shared last step of the update variants. `setParams` is taken by value because the timestamp and
// the WHERE values are appended to it.
Result<std::uint64_t> update(Database& db, const RecordInfo& table, std::string setSql, Params setParams,
                             std::string_view where, const Params& whereParams) {
  if (auto t = requireTable(table); !t) return base::Fail(std::move(t.error()));
  if (where.empty()) return base::Fail(usageError("update of " + std::string(table.table) + " without WHERE"));
  // A plain text search keeps the column from being assigned twice. A SET fragment that sets its
  // own time must therefore spell it exactly like this, with backticks and one space before the
  // equals sign.
  if (hasUpdatedAt(table) && setSql.find("`updated_at` =") == std::string::npos) {
    // The list can be empty when updateNonZero found only zero values; the statement then writes
    // just the timestamp.
    if (!setSql.empty()) setSql += ", ";
    setSql += "`updated_at` = ?";
    setParams.emplace_back(structs::Now());
  }
  // Happens only for a record without an UpdatedAt time, where no timestamp was added either.
  if (setSql.empty()) return std::uint64_t{0};  // nothing to write
  // Placeholders are filled from left to right and SET precedes WHERE. Setting a status on one id
  // binds {status, now, id}; another order would put values in the wrong columns.
  setParams.insert(setParams.end(), whereParams.begin(), whereParams.end());
  auto r = db.exec(sql::update(table, setSql, where), setParams);
  if (!r) return base::Fail(std::move(r.error()));
  return r->affectedRows;
}

}  // namespace

std::string createTableSql(const RecordInfo& table) { return sql::createTable(table); }

Result<> migrate(Database& db, const RecordInfo& table) {
  if (auto t = requireTable(table); !t) return t;
  const Params name = {std::string(table.table)};
  auto exists = db.query(sql::kTableExists, name);
  if (!exists) return base::Fail(std::move(exists.error()));
  // Only a single non-NULL cell other than "0" counts as present; an empty or oddly shaped answer
  // is treated as a missing table.
  const bool present = !exists->rows.empty() && exists->rows[0].size() == 1 && exists->rows[0][0] &&
                       *exists->rows[0][0] != "0";
  if (!present) {
    if (auto r = db.exec(sql::createTable(table)); !r) return base::Fail(std::move(r.error()));
    return {};
  }

  auto columns = db.query(sql::kColumnsOfTable, name);
  if (!columns) return base::Fail(std::move(columns.error()));
  std::optional<base::Error> firstError;
  // Compares names only: a column whose type differs from the description stays as it is, and
  // columns unknown to the description are not dropped.
  for (const FieldInfo* f : sql::storedFields(table)) {
    const bool found = std::any_of(columns->rows.begin(), columns->rows.end(), [&](const auto& row) {
      return !row.empty() && row[0] && base::iequals(*row[0], f->column);
    });
    if (found) continue;
    // Goes on after a failure so that the remaining columns still get their chance; only the first
    // error is kept for the caller.
    if (auto r = db.exec(sql::addColumn(table, *f)); !r && !firstError) firstError = std::move(r.error());
  }
  if (firstError) return base::Fail(std::move(*firstError));
  return {};
}

Result<> migrateIndex(Database& db, const RecordInfo& table, const std::vector<std::string_view>& columns) {
  if (auto t = requireTable(table); !t) return t;
  if (columns.empty()) return base::Fail(usageError("an index of " + std::string(table.table) + " without columns"));
  // The index name is built from the resolved fields, so "USER_ID" and "user_id" lead to the same
  // index.
  auto fields = fieldsForColumns(table, columns);
  if (!fields) return base::Fail(std::move(fields.error()));
  auto exists = db.query(sql::kIndexExists, Params{std::string(table.table), sql::indexName(table, *fields)});
  if (!exists) return base::Fail(std::move(exists.error()));
  const bool present = !exists->rows.empty() && exists->rows[0].size() == 1 && exists->rows[0][0] &&
                       *exists->rows[0][0] != "0";
  if (present) return {};
  if (auto r = db.exec(sql::createIndex(table, *fields)); !r) return base::Fail(std::move(r.error()));
  return {};
}

Result<> insert(Database& db, RecordRef record) {
  if (auto t = requireTable(*record.info); !t) return t;
  // Must run before the parameters are built, otherwise unset times would be bound as NULL.
  fillInsertTimes(record, structs::Now());
  const sql::Fields fields = sql::storedFields(*record.info);
  Params params;
  params.reserve(fields.size());
  for (const FieldInfo* f : fields) params.push_back(toParam(record, *f));
  if (auto r = db.exec(sql::insert(*record.info, fields, 1), params); !r) return base::Fail(std::move(r.error()));
  return {};
}

Result<> insertMany(Database& db, const RecordInfo& table, RecordSpan records) {
  if (auto t = requireTable(table); !t) return t;
  const sql::Fields fields = sql::storedFields(table);
  // At least 1, so that the division below is defined for a record without stored fields.
  const std::size_t perRow = std::max<std::size_t>(1, fields.size());
  // A prepared statement counts its placeholders in 16 bits, hence 65535. With 12 fields that
  // allows 5461 rows (65,532 values), so 10,000 records go out as 5461 and then 4539. The minimum
  // of 1 keeps the loop advancing.
  const std::size_t rowsPerStatement = std::max<std::size_t>(1, 65535 / perRow);
  // Taken once, so records with unset times share one timestamp even when they are split over
  // several statements.
  const structs::TimePoint now = structs::Now();
  for (std::size_t start = 0; start < records.size; start += rowsPerStatement) {
    const std::size_t end = std::min(records.size, start + rowsPerStatement);
    Params params;
    params.reserve((end - start) * fields.size());
    for (std::size_t i = start; i < end; ++i) {
      const RecordRef record = records.at(records.first, i);
      fillInsertTimes(record, now);
      for (const FieldInfo* f : fields) params.push_back(toParam(record, *f));
    }
    // No transaction is opened here: when a later statement fails, this function does not take
    // back the rows of the earlier ones.
    if (auto r = db.exec(sql::insert(table, fields, end - start), params); !r)
      return base::Fail(std::move(r.error()));
  }
  return {};
}

Result<std::uint64_t> updateNonZero(Database& db, RecordRef record, std::string_view where, const Params& params) {
  sql::Fields set;
  Params values;
  for (const FieldInfo* f : sql::storedFields(*record.info)) {
    if (f->kind == Kind::Id || isZero(record, *f)) continue;
    // A record that was loaded and then changed still carries its old UpdatedAt. Including it
    // would make update() see the column as already set and keep the stale time.
    if (f->column == "updated_at") continue;  // set automatically by update()
    set.push_back(f);
    values.push_back(toParam(record, *f));
  }
  return update(db, *record.info, sql::assignments(set), std::move(values), where, params);
}

Result<std::uint64_t> updateFields(Database& db, RecordRef record, const std::vector<std::string_view>& columns,
                                   std::string_view where, const Params& params) {
  // Without this check the empty list would mean every stored field to fieldsForColumns, and the
  // whole row, id included, would be overwritten.
  if (columns.empty()) return base::Fail(usageError("no columns to update"));
  auto fields = fieldsForColumns(*record.info, columns);
  if (!fields) return base::Fail(std::move(fields.error()));
  Params values;
  for (const FieldInfo* f : *fields) values.push_back(toParam(record, *f));
  return update(db, *record.info, sql::assignments(*fields), std::move(values), where, params);
}

Result<std::uint64_t> updateColumns(Database& db, const RecordInfo& table, const ColumnValues& columns,
                                    std::string_view where, const Params& params) {
  if (columns.empty()) return base::Fail(usageError("no columns to update"));
  sql::Fields set;
  Params values;
  for (const auto& [column, value] : columns) {
    const FieldInfo* f = fieldByColumn(table, column);
    if (f == nullptr) return base::Fail(usageError("no column " + column + " in " + std::string(table.table)));
    set.push_back(f);
    // Only strings for text columns are fitted; other values are bound as given. In particular,
    // the NULL that toParam puts in place of empty JSON text is not applied here.
    const auto* text = std::get_if<std::string>(&value);
    values.push_back(text && f->kind == Kind::Text ? Param(fitTextColumn(*text)) : value);
  }
  return update(db, table, sql::assignments(set), std::move(values), where, params);
}

Result<std::uint64_t> updateSet(Database& db, const RecordInfo& table, std::string_view setSql,
                                const Params& setParams, std::string_view where, const Params& whereParams) {
  // An empty list is refused here because update() would otherwise accept it and write only the
  // timestamp. The fragment is not checked against the description, and its values are not cut to
  // the column size.
  if (setSql.empty()) return base::Fail(usageError("no columns to update"));
  return update(db, table, std::string(setSql), setParams, where, whereParams);
}

Result<> first(Database& db, RecordRef out, const std::vector<std::string_view>& columns, std::string_view where,
               const Params& params, std::string_view orderBy) {
  const RecordInfo& table = *out.info;
  if (auto t = requireTable(table); !t) return t;
  auto fields = fieldsForColumns(table, columns);
  if (!fields) return base::Fail(std::move(fields.error()));
  // The caller's order wins, then `id`. A record with neither is read without ORDER BY, so which
  // of several matching rows comes back is up to the server.
  const std::string_view order = !orderBy.empty() ? orderBy : (hasId(table) ? std::string_view("`id`") : "");
  const std::string sqlText = sql::select(table, *fields, where, order, true, false);
  Params all = params;
  // LIMIT is a placeholder too and comes after the WHERE values, so its value must be last.
  all.emplace_back(std::int64_t{1});
  bool found = false;
  auto read = selectRows(db, *fields, sqlText, all, [&] {
    found = true;
    return out;  // LIMIT 1: at most one row
  });
  if (!read) return read;
  if (!found) {
    // An empty result is a successful query for the database, so the miss has to be reported to
    // the log separately. The read error is checked first, so a failed query is not mistaken for a
    // missing row.
    db.logMissingRow(sqlText);
    return base::Fail(Error{kErrorRecordNotFound, "record not found"});
  }
  return {};
}

Result<> find(Database& db, const RecordInfo& table, RowSink rows, const std::vector<std::string_view>& columns,
              std::string_view where, const Params& params, std::string_view orderBy, std::int64_t limit,
              std::int64_t offset) {
  if (auto t = requireTable(table); !t) return t;
  auto fields = fieldsForColumns(table, columns);
  if (!fields) return base::Fail(std::move(fields.error()));
  // A limit of 0 is a real limit and returns no rows; only a negative one means unlimited. A
  // negative offset is ignored.
  const bool limited = limit >= 0 || offset > 0;
  Params all = params;
  // SQL allows OFFSET only together with LIMIT, so an unlimited read with an offset uses the
  // largest possible limit: limit -1 and offset 20 bind 9223372036854775807 and then 20. There is
  // no fallback order as in first(), so callers that page need an `orderBy`.
  if (limited) all.emplace_back(limit >= 0 ? limit : std::numeric_limits<std::int64_t>::max());
  if (offset > 0) all.emplace_back(offset);
  return selectRows(db, *fields, sql::select(table, *fields, where, orderBy, limited, offset > 0), all,
                    [&] { return rows.append(rows.rows); });
}

Result<std::int64_t> count(Database& db, const RecordInfo& table, std::string_view where, const Params& params) {
  if (auto t = requireTable(table); !t) return base::Fail(std::move(t.error()));
  auto rs = db.query(sql::count(table, where), params);
  if (!rs) return base::Fail(std::move(rs.error()));
  std::int64_t n = 0;
  // A count query yields one row even when nothing matches, so a missing row or cell is an error
  // and not a zero.
  if (rs->rows.empty() || rs->rows[0].empty() || !rs->rows[0][0] || !parseNumber(*rs->rows[0][0], n))
    return base::Fail(Error{kErrorDecode, "cannot read the row count"});
  return n;
}

Result<std::vector<std::int64_t>> countEach(Database& db, const RecordInfo& table, std::string_view where,
                                            const std::vector<Params>& each) {
  if (auto t = requireTable(table); !t) return base::Fail(std::move(t.error()));
  // -1 marks an entry without an answer yet; a real count cannot be negative.
  std::vector<std::int64_t> counts(each.size(), -1);
  for (std::size_t from = 0; from < each.size(); from += kCountEachBatch) {
    const std::size_t n = std::min(kCountEachBatch, each.size() - from);
    Params params;
    // The values are joined into one flat list, so each entry must hold exactly as many as `where`
    // has placeholders; one short entry would shift all those after it.
    for (std::size_t i = from; i < from + n; ++i) params.insert(params.end(), each[i].begin(), each[i].end());
    auto rs = db.query(sql::countEach(table, where, n), params);
    if (!rs) return base::Fail(std::move(rs.error()));
    for (const auto& row : rs->rows) {
      // Each row carries an entry's position within its batch and that entry's count, so rows may
      // arrive in any order. A position outside the batch is refused before it is used as an
      // index.
      std::int64_t at = -1, c = 0;
      if (row.size() < 2 || !row[0] || !row[1] || !parseNumber(*row[0], at) || !parseNumber(*row[1], c) || at < 0 ||
          static_cast<std::size_t>(at) >= n)
        return base::Fail(Error{kErrorDecode, "cannot read the row counts"});
      // Positions start again at 0 in each batch. 250 entries make batches of 100, 100 and 50, and
      // position 7 in the third one fills counts[207].
      counts[from + static_cast<std::size_t>(at)] = c;
    }
  }
  // An entry that got no row fails the whole call, so the caller does not mistake a missing answer
  // for a count of zero.
  for (std::int64_t c : counts)
    if (c < 0) return base::Fail(Error{kErrorDecode, "cannot read the row counts"});
  return counts;
}

// Matching no row is a success with the count 0, unlike first(), where a missing row is an error.
// Callers that need to know whether something was deleted must look at the count.
Result<std::uint64_t> remove(Database& db, const RecordInfo& table, std::string_view where, const Params& params) {
  if (auto t = requireTable(table); !t) return base::Fail(std::move(t.error()));
  if (where.empty()) return base::Fail(usageError("delete from " + std::string(table.table) + " without WHERE"));
  auto r = db.exec(sql::remove(table, where), params);
  if (!r) return base::Fail(std::move(r.error()));
  return r->affectedRows;
}

}  // namespace detail
}  // namespace database
