#pragma once
// The request and response records that several handlers share. Request records are plain structs with
// a field table (Describe<R>) from which the decoders of modules/utils fill them and the validator reads
// them; response records are plain structs with ToJson (keys in field order).
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/database/records.hpp"
#include "modules/structs/groups.hpp"
#include "base/time.hpp"

namespace structs {

using Json = nlohmann::ordered_json;

// Lists are structs::List (groups.hpp): `present` is true when a request gave the key with a non-null
// value (so "required" holds for an empty list too); in a response an empty list that was never assigned
// encodes as null, any assigned vector (even an empty one) as an array.

// A JSON value kept as the text it arrived in (not parsed, not re-encoded), and whether its key was in
// the body. A JSON null counts as present, with the text "null".
struct RawJson {
  std::string text;
  bool present = false;
};

// ---- field tables -----------------------------------------------------------------------------------

// Kinds of decodable fields.
enum class FieldKind { Text, U8, Int, Bool, TextList, IntList, Raw };

template <class R>
using FieldMember = std::variant<std::string R::*, std::uint8_t R::*, std::int64_t R::*, bool R::*,
                                 List<std::string> R::*, List<std::int64_t> R::*, RawJson R::*>;

template <class R>
struct FieldDesc {
  const char* name;  // the field name: validation names, form/query/param/XML names
  const char* key;   // the JSON key (equal to name unless the record gives its own)
  FieldMember<R> member;
};

// Specialised for every decodable record:
//   static constexpr std::string_view name = "UserLoginRequest";
//   static std::span<const FieldDesc<R>> fields();
template <class R>
struct Describe;

template <class R>
concept Described = requires {
  { Describe<R>::name } -> std::convertible_to<std::string_view>;
  { Describe<R>::fields() } -> std::convertible_to<std::span<const FieldDesc<R>>>;
};

// A type-erased view of one field of one record instance, used by the (non-template) decoders.
using FieldTarget = std::variant<std::string*, std::uint8_t*, std::int64_t*, bool*, List<std::string>*,
                                 List<std::int64_t>*, RawJson*>;
struct FieldRef {
  std::string_view name;
  std::string_view key;
  FieldTarget target;
};
struct RecordRef {
  std::string_view record;
  std::vector<FieldRef> fields;
};

// A read-only view of one field's value, used by the validator.
struct FieldValue {
  std::string_view name;
  FieldKind kind;
  std::string_view text;   // Text, Raw (the raw JSON text)
  std::int64_t number = 0; // U8, Int
  bool flag = false;       // Bool
  bool present = false;    // TextList, IntList, Raw: the key was given
  std::size_t count = 0;   // TextList, IntList: number of items
};

template <Described R>
RecordRef Ref(R& record) {
  RecordRef ref{Describe<R>::name, {}};
  for (const FieldDesc<R>& f : Describe<R>::fields()) {
    FieldTarget target = std::visit([&](auto member) -> FieldTarget { return &(record.*member); }, f.member);
    ref.fields.push_back(FieldRef{f.name, f.key, target});
  }
  return ref;
}

template <Described R>
std::vector<FieldValue> Values(const R& record) {
  std::vector<FieldValue> out;
  for (const FieldDesc<R>& f : Describe<R>::fields()) {
    FieldValue v{f.name, FieldKind::Text, {}, 0, false, false, 0};
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v.kind = FieldKind::Text;
            v.text = value;
          } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            v.kind = FieldKind::U8;
            v.number = value;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            v.kind = FieldKind::Int;
            v.number = value;
          } else if constexpr (std::is_same_v<T, bool>) {
            v.kind = FieldKind::Bool;
            v.flag = value;
          } else if constexpr (std::is_same_v<T, RawJson>) {
            v.kind = FieldKind::Raw;
            v.text = value.text;
            v.present = value.present;
          } else {
            v.kind = std::is_same_v<T, List<std::string>> ? FieldKind::TextList : FieldKind::IntList;
            v.present = value.present;
            v.count = value.size();
          }
        },
        f.member);
    out.push_back(v);
  }
  return out;
}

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

// Describes record R by its field list: OPSDESK_DESCRIBE(R, {"Name", "key", &R::Name}, ...). Usable for
// further records elsewhere (inside namespace structs).
#define OPSDESK_DESCRIBE(R, ...)                                               \
  template <>                                                                  \
  struct Describe<R> {                                                         \
    static constexpr std::string_view name = #R;                               \
    static std::span<const FieldDesc<R>> fields() {                            \
      static const FieldDesc<R> table[] = {__VA_ARGS__};                       \
      return table;                                                            \
    }                                                                          \
  };

OPSDESK_DESCRIBE(UserLoginRequest, {"Username", "Username", &UserLoginRequest::Username},
                 {"Password", "Password", &UserLoginRequest::Password})
OPSDESK_DESCRIBE(UserSignOutSessionRequest,
                 {"IdForDeletion", "IdForDeletion", &UserSignOutSessionRequest::IdForDeletion})
OPSDESK_DESCRIBE(PageQuery, {"Page", "Page", &PageQuery::Page})
OPSDESK_DESCRIBE(AddNotificationRequest, {"Type", "Type", &AddNotificationRequest::Type},
                 {"UserIds", "UserIds", &AddNotificationRequest::UserIds},
                 {"NeededPermission", "NeededPermission", &AddNotificationRequest::NeededPermission},
                 {"RoleIds", "RoleIds", &AddNotificationRequest::RoleIds},
                 {"Title", "Title", &AddNotificationRequest::Title})
OPSDESK_DESCRIBE(GroupTasksRequest, {"Category", "Category", &GroupTasksRequest::Category})
OPSDESK_DESCRIBE(GroupTaskStepsRequest, {"Category", "Category", &GroupTaskStepsRequest::Category},
                 {"GroupTaskId", "GroupTaskId", &GroupTaskStepsRequest::GroupTaskId})
OPSDESK_DESCRIBE(ApiGroupTaskRequest, {"Category", "Category", &ApiGroupTaskRequest::Category},
                 {"GroupId", "GroupId", &ApiGroupTaskRequest::GroupId},
                 {"Description", "Description", &ApiGroupTaskRequest::Description},
                 {"GlobalInputs", "GlobalInputs", &ApiGroupTaskRequest::GlobalInputs})
OPSDESK_DESCRIBE(EquipmentRequest, {"StockItemId", "StockItemId", &EquipmentRequest::StockItemId})
OPSDESK_DESCRIBE(GetDocumentationEquipmentRequest,
                 {"StockItemId", "stockItemId", &GetDocumentationEquipmentRequest::StockItemId},
                 {"DocumentationId", "documentationId", &GetDocumentationEquipmentRequest::DocumentationId})
OPSDESK_DESCRIBE(CreateEquipmentDocumentationRequest,
                 {"StockItemId", "stockItemId", &CreateEquipmentDocumentationRequest::StockItemId},
                 {"Type", "type", &CreateEquipmentDocumentationRequest::Type},
                 {"Title", "title", &CreateEquipmentDocumentationRequest::Title},
                 {"Notes", "notes", &CreateEquipmentDocumentationRequest::Notes})
OPSDESK_DESCRIBE(EditEquipmentDocumentationRequest,
                 {"DocumentationId", "documentationId", &EditEquipmentDocumentationRequest::DocumentationId},
                 {"Type", "type", &EditEquipmentDocumentationRequest::Type},
                 {"Title", "title", &EditEquipmentDocumentationRequest::Title},
                 {"Notes", "notes", &EditEquipmentDocumentationRequest::Notes})
OPSDESK_DESCRIBE(MachinesBody, {"Location", "Location", &MachinesBody::Location},
                 {"WhitelistParts", "WhitelistParts", &MachinesBody::WhitelistParts},
                 {"BlacklistParts", "BlacklistParts", &MachinesBody::BlacklistParts})
OPSDESK_DESCRIBE(GroupTaskStepFile,
                 {"OriginalFileName", "OriginalFileName", &GroupTaskStepFile::OriginalFileName},
                 {"SystemFileName", "SystemFileName", &GroupTaskStepFile::SystemFileName})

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

// JSON forms: field names as keys in field order, times as RFC 3339, lists as described for List.
Json ToJson(const GroupTaskStepFile& v);
Json ToJson(const UserLoginResponse& v);
Json ToJson(const UserSessionSocket& v);
Json ToJson(const UserProfileResponse& v);
Json ToJson(const AllUsers& v);
Json ToJson(const UserInfoResponse& v);
Json ToJson(const UsersResponse& v);
Json ToJson(const NotificationsResponse& v);
Json ToJson(const RolePermissions& v);
Json ToJson(const AdminAreaRolesResponse& v);
Json ToJson(const GroupTasksResponse& v);
Json ToJson(const GetGroupTaskStepsResponse& v);
Json ToJson(const EquipmentDocumentationResponse& v);
// A list of records: null when never assigned and empty, otherwise an array.
Json ToJson(const List<UserSessionSocket>& v);
Json ToJson(const List<AllUsers>& v);
Json ToJson(const List<RolePermissions>& v);
Json ToJson(const List<GroupTaskStepFile>& v);

// nlohmann conversions so records can be placed in larger JSON values (`Json j = response;`).
#define OPSDESK_TO_JSON(T) \
  inline void to_json(Json& j, const T& v) { j = ToJson(v); }
OPSDESK_TO_JSON(GroupTaskStepFile)
OPSDESK_TO_JSON(UserLoginResponse)
OPSDESK_TO_JSON(UserSessionSocket)
OPSDESK_TO_JSON(UserProfileResponse)
OPSDESK_TO_JSON(AllUsers)
OPSDESK_TO_JSON(UserInfoResponse)
OPSDESK_TO_JSON(UsersResponse)
OPSDESK_TO_JSON(NotificationsResponse)
OPSDESK_TO_JSON(RolePermissions)
OPSDESK_TO_JSON(AdminAreaRolesResponse)
OPSDESK_TO_JSON(GroupTasksResponse)
OPSDESK_TO_JSON(GetGroupTaskStepsResponse)
OPSDESK_TO_JSON(EquipmentDocumentationResponse)
#undef OPSDESK_TO_JSON

}  // namespace structs
