#pragma once
// The SQL text of the record layer's statements, from a table record's description. No value ever
// appears in it: every value is a "?" bound by the caller. Used by record.cpp; include record.hpp
// instead elsewhere.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "modules/structs/fields.hpp"

namespace database::sql {

using structs::FieldInfo;
using structs::RecordInfo;
using Fields = std::vector<const FieldInfo*>;

// The existence checks of the migration; each takes the table name as its one parameter.
inline constexpr std::string_view kTableExists =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";
inline constexpr std::string_view kColumnsOfTable =
    "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";
// Takes the table name and the index name.
inline constexpr std::string_view kIndexExists =
    "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND "
    "INDEX_NAME = ?";

// `identifier` in backquotes.
std::string quote(std::string_view identifier);

// The stored fields of a table, in field order.
Fields storedFields(const RecordInfo& table);

std::string createTable(const RecordInfo& table);
std::string addColumn(const RecordInfo& table, const FieldInfo& field);
// "idx_<table>_<column>_<column>...".
std::string indexName(const RecordInfo& table, const Fields& columns);
// CREATE INDEX of that name over `columns` in order; text columns get the prefix length.
std::string createIndex(const RecordInfo& table, const Fields& columns);
// INSERT of `rows` rows of `fields`.
std::string insert(const RecordInfo& table, const Fields& fields, std::size_t rows);
// SELECT of `fields`; `limited` adds "LIMIT ?", `withOffset` "OFFSET ?".
std::string select(const RecordInfo& table, const Fields& fields, std::string_view where, std::string_view orderBy,
                   bool limited, bool withOffset);
// "`a` = ?, `b` = ?" for the fields.
std::string assignments(const Fields& fields);
std::string update(const RecordInfo& table, std::string_view setSql, std::string_view where);
std::string count(const RecordInfo& table, std::string_view where);
// One statement counting `where` `times` times over: row i is (i, the count with the i-th set of
// parameters), so the answer can be matched whatever order the rows arrive in.
std::string countEach(const RecordInfo& table, std::string_view where, std::size_t times);
std::string remove(const RecordInfo& table, std::string_view where);

}  // namespace database::sql
