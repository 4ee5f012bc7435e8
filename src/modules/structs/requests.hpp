#pragma once
// The request and response records that several handlers share: plain structs, each described by one
// field table (fields.hpp).
#include <cstdint>
#include <string>
#include <type_traits>

#include "modules/database/records.hpp"
#include "modules/structs/groups.hpp"
#include "base/time.hpp"

namespace structs {

// Lists are structs::List (fields.hpp): `present` is true when a request gave the key with a non-null
// value (so "required" holds for an empty list too); in a response an empty list that was never assigned
// encodes as null, any assigned vector (even an empty one) as an array.

// ---- request records ----------------------------------------------------------------------------------

struct UserLoginRequest {
  std::string Username;
  std::string Password;  // standard Base64 of the password
};

struct UserSignOutSessionRequest {
  std::string IdForDeletion;
};

struct PageQuery {
  std::int64_t Page = 0;
};

struct AddNotificationRequest {
  std::uint8_t Type = 0;
  List<std::string> UserIds;
  std::string NeededPermission;
  List<std::string> RoleIds;
  std::string Title;
};

struct GroupTasksRequest {
  std::string Category;
};

struct GroupTaskStepsRequest {
  std::string Category;
  std::string GroupTaskId;
};

struct ApiGroupTaskRequest {
  std::string Category;
  std::string GroupId;
  std::string Description;
  RawJson GlobalInputs;
};

struct EquipmentRequest {
  std::string StockItemId;
};

struct GetDocumentationEquipmentRequest {
  std::string StockItemId;      // "stockItemId"
  std::string DocumentationId;  // "documentationId"
};

struct CreateEquipmentDocumentationRequest {
  std::string StockItemId;  // "stockItemId"
  std::uint8_t Type = 0;    // "type"
  std::string Title;        // "title"
  RawJson Notes;            // "notes"
};

struct EditEquipmentDocumentationRequest {
  std::string DocumentationId;  // "documentationId"
  std::uint8_t Type = 0;        // "type"
  std::string Title;            // "title"
  RawJson Notes;                // "notes"
};

struct MachinesBody {
  std::int64_t Location = 0;
  List<std::int64_t> WhitelistParts;
  List<std::int64_t> BlacklistParts;
};

// One file a step's script produced; a JSON list of these is stored in GroupTaskSteps.Files.
struct GroupTaskStepFile {
  std::string OriginalFileName;
  std::string SystemFileName;
};

// ---- response records -----------------------------------------------------------------------------

struct UserLoginResponse {
  std::string Session;
};

struct UserSessionSocket {
  std::string IdForDeletion;
  std::string UserAgent;
  std::uint8_t ConnectionStatus = 0;
  TimePoint LastUsed = ZeroTime();
  TimePoint ExpiresAt = ZeroTime();
};

struct UserProfileResponse {
  std::string Email;
  List<UserSessionSocket> Sessions;
  List<database::UserApiKey> ApiKeys;
};

struct AllUsers {
  std::string Id;
  std::string RoleId;
  std::string Avatar;
  std::string Username;
  std::uint8_t ConnectionStatus = 0;
  bool Deactivated = false;
  TimePoint LastOnline = ZeroTime();
};

struct UserInfoResponse {
  std::string UserId;
  std::string Username;
  std::string Avatar;
  List<std::string> Permissions;
  List<std::string> AvailableCategories;
  List<AllUsers> Users;
  std::int64_t TotalNotifications = 0;
};

struct UsersResponse {
  std::string RoleId;
  List<AllUsers> Users;
  List<database::Role> Roles;
};

struct NotificationsResponse {
  List<database::Notification> Notifications;
  std::int64_t TotalPages = 0;
};

struct RolePermissions {
  std::string RoleId;
  List<std::string> Permissions;
};

struct AdminAreaRolesResponse {
  List<database::Role> Roles;
  List<RolePermissions> RolesPermissions;
};

struct GroupTasksResponse {
  structs::CategoryGroup CategoryGroup;
  List<database::GroupTasks> GroupTasks;
  std::int64_t TotalPages = 0;
};

struct GetGroupTaskStepsResponse {
  database::GroupTasks GroupTask;
  List<database::GroupTaskSteps> GroupTaskSteps;
};

struct EquipmentDocumentationResponse {
  std::int64_t Status = 0;
  List<database::EquipmentDocumentation> Documentations;
  std::int64_t TotalPages = 0;
};

// Field descriptions (fields.hpp, defined in requests.cpp). Request records name their fields as the
// members are named; the JSON key is the same except where a comment above gives another. Decoders
// (modules/utils/parsing.hpp) fill them, the validator reads them. Response records are sent with
// ToJson(record): field names as keys in field order, times as RFC 3339, lists as described for List.
const RecordInfo& describeRecord(std::type_identity<UserLoginRequest>);
const RecordInfo& describeRecord(std::type_identity<UserSignOutSessionRequest>);
const RecordInfo& describeRecord(std::type_identity<PageQuery>);
const RecordInfo& describeRecord(std::type_identity<AddNotificationRequest>);
const RecordInfo& describeRecord(std::type_identity<GroupTasksRequest>);
const RecordInfo& describeRecord(std::type_identity<GroupTaskStepsRequest>);
const RecordInfo& describeRecord(std::type_identity<ApiGroupTaskRequest>);
const RecordInfo& describeRecord(std::type_identity<EquipmentRequest>);
const RecordInfo& describeRecord(std::type_identity<GetDocumentationEquipmentRequest>);
const RecordInfo& describeRecord(std::type_identity<CreateEquipmentDocumentationRequest>);
const RecordInfo& describeRecord(std::type_identity<EditEquipmentDocumentationRequest>);
const RecordInfo& describeRecord(std::type_identity<MachinesBody>);
const RecordInfo& describeRecord(std::type_identity<GroupTaskStepFile>);
const RecordInfo& describeRecord(std::type_identity<UserLoginResponse>);
const RecordInfo& describeRecord(std::type_identity<UserSessionSocket>);
const RecordInfo& describeRecord(std::type_identity<UserProfileResponse>);
const RecordInfo& describeRecord(std::type_identity<AllUsers>);
const RecordInfo& describeRecord(std::type_identity<UserInfoResponse>);
const RecordInfo& describeRecord(std::type_identity<UsersResponse>);
const RecordInfo& describeRecord(std::type_identity<NotificationsResponse>);
const RecordInfo& describeRecord(std::type_identity<RolePermissions>);
const RecordInfo& describeRecord(std::type_identity<AdminAreaRolesResponse>);
const RecordInfo& describeRecord(std::type_identity<GroupTasksResponse>);
const RecordInfo& describeRecord(std::type_identity<GetGroupTaskStepsResponse>);
const RecordInfo& describeRecord(std::type_identity<EquipmentDocumentationResponse>);

}  // namespace structs
