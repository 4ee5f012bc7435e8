/*
 * Declares the table records as plain structs with public members, and a describeRecord overload
 * for each that gives generic code its field list. JSON reading fills a record through that list,
 * and the SQL builders take table and column names from it. The structs check nothing themselves:
 * links between records are plain id strings, and a member that no input sets keeps the default
 * given here.
 */
#pragma once
// The eleven table records, in migration order, with their field descriptions.
#include <cstdint>
#include <string>
#include <type_traits>

#include "modules/database/record.hpp"

namespace database {

// RoleId holds a role's id as text; createTable writes no foreign key, so the database does not
// enforce the link.
struct User {
  std::string Id;
  std::string RoleId;
  std::string Avatar;
  std::string Username;
  std::string Email;
  std::string Password;
  // The initializer matters because JSON reading skips absent and null keys; without it the flag
  // could be indeterminate.
  bool Deactivated = false;
  // Starts at the shared zero time, so a time that was never set has one known value.
  structs::TimePoint LastOnline = structs::ZeroTime();
  structs::TimePoint UpdatedAt = structs::ZeroTime();
  structs::TimePoint CreatedAt = structs::ZeroTime();
};

struct UserSession {
  std::string Id;
  std::string IdForDeletion;
  std::string UserId;
  std::string UserAgent;
  structs::TimePoint LastUsed = structs::ZeroTime();
  structs::TimePoint ExpiresAt = structs::ZeroTime();
};

struct GroupTasks {
  std::string Id;
  std::string CreatorUserId;
  std::string Category;
  std::string GroupId;
  std::string GroupName;
  std::string Description;
  // Eight bits wide, so JSON reading accepts 0 to 255 and refuses 256 or -1 instead of wrapping.
  std::uint8_t CurrentTasksStep = 0;
  std::uint8_t NumberOfSteps = 0;
  std::uint8_t Status = 0;
  // Held as text, so the JSON reader expects a string here and refuses a nested object.
  std::string GlobalInputs;  // JSON text
  structs::TimePoint StartedAt = structs::ZeroTime();
  structs::TimePoint EndedAt = structs::ZeroTime();
  std::string RememberId;  // not stored
};

struct GroupTaskSteps {
  std::string Id;
  std::string GroupTasksId;
  std::string CreatorUserId;
  std::uint8_t Step = 0;
  std::uint8_t Status = 0;
  // Log, Inputs and Files are plain strings to the JSON reader, which does not look at their
  // content.
  std::string Log;
  std::string Inputs;
  std::string Files;
  structs::TimePoint StartedAt = structs::ZeroTime();
  structs::TimePoint EndedAt = structs::ZeroTime();
  std::string LockedByUserId;  // not stored
};

struct Scanner {
  std::string Id;
  std::string Session;
  std::string Name;
  std::string UsedByUserId;
  std::string UserAgent;
  structs::TimePoint LastUsed = structs::ZeroTime();
  structs::TimePoint RegisteredAt = structs::ZeroTime();
};

struct Role {
  std::string Id;
  bool Master = false;
  std::string DisplayName;
  std::string Description;
  // Signed, so negative positions are valid.
  std::int64_t SortingOrder = 0;
  structs::TimePoint UpdatedAt = structs::ZeroTime();
  structs::TimePoint CreatedAt = structs::ZeroTime();
};

// Has no id of its own: a row is just the pair of a role and a permission. The table has no
// primary key, so it does not stop the same pair from being stored twice.
struct RolePermission {
  std::string RoleId;
  std::string PermissionId;
};

struct UserApiKey {
  std::string Id;
  std::string Token;
  std::string UserId;
  std::string Name;
  // Unsigned 64-bit, so JSON reading refuses a negative count.
  std::uint64_t UsageCount = 0;
  structs::TimePoint CreatedAt = structs::ZeroTime();
  structs::TimePoint LastUsed = structs::ZeroTime();
};

struct EquipmentDocumentation {
  std::string Id;
  std::string StockItemId;
  std::uint8_t Type = 0;
  std::string Title;
  std::string Notes;
  std::string CreatedByUserId;
  structs::TimePoint CreatedAt = structs::ZeroTime();
  structs::TimePoint UpdatedAt = structs::ZeroTime();
};

struct Notification {
  std::string Id;
  std::uint8_t Type = 0;
  std::string UserId;
  std::string Title;
  structs::TimePoint CreatedAt = structs::ZeroTime();
};

struct LogManagerServerConnection {
  std::string Id;
  std::string DisplayName;
  std::string Address;
  structs::TimePoint CreatedAt = structs::ZeroTime();
};

// Field descriptions (structs/fields.hpp), defined in records.cpp: field name (the JSON key), member,
// and for stored fields the column and its kind. A field without a column is sent in JSON, not stored.
const structs::RecordInfo& describeRecord(std::type_identity<User>);
// std::type_identity is an empty tag that picks the overload by record type, so a description can
// be had without building a record. A new record type needs its own overload here and a matching
// description in records.cpp.
const structs::RecordInfo& describeRecord(std::type_identity<UserSession>);
const structs::RecordInfo& describeRecord(std::type_identity<GroupTasks>);
const structs::RecordInfo& describeRecord(std::type_identity<GroupTaskSteps>);
const structs::RecordInfo& describeRecord(std::type_identity<Scanner>);
const structs::RecordInfo& describeRecord(std::type_identity<Role>);
const structs::RecordInfo& describeRecord(std::type_identity<RolePermission>);
const structs::RecordInfo& describeRecord(std::type_identity<UserApiKey>);
const structs::RecordInfo& describeRecord(std::type_identity<EquipmentDocumentation>);
const structs::RecordInfo& describeRecord(std::type_identity<Notification>);
const structs::RecordInfo& describeRecord(std::type_identity<LogManagerServerConnection>);

}  // namespace database
