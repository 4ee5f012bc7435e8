/*
 * Builds MySQL statement text from table descriptions and the caller's SQL fragments, without
 * running any of it. Table, column and index names go through quote, while conditions, sort orders
 * and SET lists are inserted unchanged and must already be valid SQL. The order of a Fields list
 * fixes the column order, and with it the order in which the caller binds values or reads results.
 * Parameters are bound in the order of their marks in the text, so in update those of the SET list
 * come before those of the condition.
 */
#include "modules/database/record_sql.hpp"

#include "modules/database/record.hpp"

namespace database::sql {
namespace {

// An empty condition leaves out WHERE altogether, so update and remove then act on the whole
// table.
std::string whereClause(std::string_view where) {
  return where.empty() ? std::string() : " WHERE " + std::string(where);
}

std::string columnList(const Fields& fields) {
  std::string out;
  for (const FieldInfo* f : fields) {
    // quote returns at least two characters, so `out` is empty only before the first column.
    if (!out.empty()) out += ", ";
    out += quote(f->column);
  }
  return out;
}

}  // namespace

// The name is copied unchanged between the quotes, so it must not hold a backquote itself.
std::string quote(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size() + 2);
  out += '`';
  out += identifier;
  out += '`';
  return out;
}

// The result points into `table`, which must outlive it. The loop takes references so that the
// addresses are those of the entries, not of a loop copy.
Fields storedFields(const RecordInfo& table) {
  Fields out;
  for (const FieldInfo& f : table)
    if (f.isStored()) out.push_back(&f);
  return out;
}

// The Kind::Id column becomes the primary key; if there were several, the last would. Without one,
// as in role_permissions, the key clause is left out and both columns are nullable.
std::string createTable(const RecordInfo& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote(table.table) + " (";
  const FieldInfo* key = nullptr;
  bool firstColumn = true;
  for (const FieldInfo* f : storedFields(table)) {
    if (!firstColumn) sql += ", ";
    firstColumn = false;
    sql += quote(f->column) + " " + std::string(ColumnType(f->kind));
    if (f->kind == Kind::Id) {
      sql += " NOT NULL";
      key = f;
    } else {
      sql += " NULL";
    }
  }
  if (key != nullptr) sql += ", PRIMARY KEY (" + quote(key->column) + ")";
  sql += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return sql;
}

// NULL lets rows already in the table take the new column without a value.
std::string addColumn(const RecordInfo& table, const FieldInfo& field) {
  return "ALTER TABLE " + quote(table.table) + " ADD COLUMN " + quote(field.column) + " " +
         std::string(ColumnType(field.kind)) + " NULL";
}

// The name depends on the columns and their order, so another column list gives another index
// name. MySQL allows at most 64 characters here.
std::string indexName(const RecordInfo& table, const Fields& columns) {
  std::string name = "idx_" + std::string(table.table);
  for (const FieldInfo* f : columns) name += "_" + std::string(f->column);
  return name;
}

std::string createIndex(const RecordInfo& table, const Fields& columns) {
  std::string sql = "CREATE INDEX " + quote(indexName(table, columns)) + " ON " + quote(table.table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql += ", ";
    sql += quote(columns[i]->column);
    const Kind kind = columns[i]->kind;
    // MySQL cannot index a TEXT or BLOB column without a prefix length. Other kinds are indexed
    // whole.
    if (kind == Kind::LongText || kind == Kind::Text || kind == Kind::Json)
      sql += "(" + std::to_string(kIndexPrefixChars) + ")";
  }
  sql += ")";
  return sql;
}

// Two fields and three rows give "(?, ?), (?, ?), (?, ?)", six values bound row by row. `rows`
// must be at least 1, as 0 leaves nothing after VALUES.
std::string insert(const RecordInfo& table, const Fields& fields, std::size_t rows) {
  std::string placeholders = "(";
  for (std::size_t i = 0; i < fields.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
  placeholders += ")";
  std::string sql = "INSERT INTO " + quote(table.table) + " (" + columnList(fields) + ") VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i != 0) sql += ", ";
    sql += placeholders;
  }
  return sql;
}

// Bind the condition's values first, then the limit, then the offset. MySQL accepts OFFSET only
// after LIMIT, so `withOffset` needs `limited` as well.
std::string select(const RecordInfo& table, const Fields& fields, std::string_view where, std::string_view orderBy,
                   bool limited, bool withOffset) {
  std::string sql = "SELECT " + columnList(fields) + " FROM " + quote(table.table) + whereClause(where);
  if (!orderBy.empty()) sql += " ORDER BY " + std::string(orderBy);
  if (limited) sql += " LIMIT ?";
  if (withOffset) sql += " OFFSET ?";
  return sql;
}

std::string assignments(const Fields& fields) {
  std::string out;
  for (const FieldInfo* f : fields) {
    if (!out.empty()) out += ", ";
    out += quote(f->column) + " = ?";
  }
  return out;
}

std::string update(const RecordInfo& table, std::string_view setSql, std::string_view where) {
  return "UPDATE " + quote(table.table) + " SET " + std::string(setSql) + whereClause(where);
}

std::string count(const RecordInfo& table, std::string_view where) {
  return "SELECT COUNT(*) FROM " + quote(table.table) + whereClause(where);
}

// With `times` 2 the rows start with 0 and 1, and the condition's parameters are bound twice in a
// row. With 0 the result is an empty string, which is no statement to run.
std::string countEach(const RecordInfo& table, std::string_view where, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i) out += " UNION ALL ";
    out += "SELECT " + std::to_string(i) + ", COUNT(*) FROM " + quote(table.table) + whereClause(where);
  }
  return out;
}

std::string remove(const RecordInfo& table, std::string_view where) {
  return "DELETE FROM " + quote(table.table) + whereClause(where);
}

}  // namespace database::sql
