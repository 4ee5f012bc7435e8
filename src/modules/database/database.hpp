#pragma once
// The shared database handle and the start-up migration.
#include <memory>

#include "modules/database/records.hpp"
#include "platform/db.hpp"

namespace database {

// Opens DB from Cfg.MariaDB and migrates the eleven tables in order. On a connection failure it prints
// the client's error text on standard error and ends the process with status 2.
void InitDatabase();

// Creates missing tables and adds missing columns for every record, in migration order. Outcomes are
// not checked (the statement log reports failures in debug mode).
// Then creates the secondary indexes the lists and lookups read by (MigrateIndexes).
void MigrateAll(Database& db);

// Creates each missing secondary index of the tables (idx_<table>_<columns>, see MigrateIndex).
void MigrateIndexes(Database& db);

// The shared handle; valid after InitDatabase (or SetDB in tests).
Database& DB();
void SetDB(std::unique_ptr<Database> db);

}  // namespace database
