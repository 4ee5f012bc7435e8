/*
 * Gives each record type a Table specialization holding its table name and field list, so
 * templates can reach both from the type alone. A row of the list joins a JSON name, a column
 * name, a kind and a pointer to the member, and generic code can apply that pointer to whichever
 * record it is handed. Each list is built on the first call of its fields() and shared from then
 * on. The record structs and the Table, Field and Kind declarations must come before this point,
 * since the specializations name them.
 */
#pragma once
// Field tables of the eleven records: JSON name, column (nullptr = sent in JSON, not stored), kind, member.
// Included at the end of records.hpp.

namespace database {

// An explicit specialization has to be declared before anything uses Table<User>, or the program
// is ill-formed.
template <>
struct Table<User> {
  // constexpr makes the name usable at compile time. It is the SQL table name, which is plural and
  // in snake case, unlike the type name.
  static constexpr std::string_view name = "users";
  // A function rather than a static data member, so the list exists whenever it is first asked
  // for, even during the start-up of another source file.
  static const std::vector<Field<User>>& fields() {
    // Initialized once, also when several threads make the first call together. The rows hold
    // member pointers, not values, so one list serves all User objects.
    static const std::vector<Field<User>> f = {
        {"Id", "id", Kind::Id, &User::Id},
        {"RoleId", "role_id", Kind::Text, &User::RoleId},
        {"Avatar", "avatar", Kind::Text, &User::Avatar},
        {"Username", "username", Kind::Text, &User::Username},
        {"Email", "email", Kind::Text, &User::Email},
        {"Password", "password", Kind::Text, &User::Password},
        {"Deactivated", "deactivated", Kind::Bool, &User::Deactivated},
        {"LastOnline", "last_online", Kind::Time, &User::LastOnline},
        {"UpdatedAt", "updated_at", Kind::Time, &User::UpdatedAt},
        {"CreatedAt", "created_at", Kind::Time, &User::CreatedAt},
    };
    // The reference stays valid until static objects are destroyed at exit, so callers need not
    // copy the list.
    return f;
  }
};

// IdForDeletion is a field apart from Id, with its own column, so the two must not be swapped when
// rows are edited: both are strings and the compiler would not notice.
template <>
struct Table<UserSession> {
  static constexpr std::string_view name = "user_sessions";
  static const std::vector<Field<UserSession>>& fields() {
    static const std::vector<Field<UserSession>> f = {
        {"Id", "id", Kind::Id, &UserSession::Id},
        {"IdForDeletion", "id_for_deletion", Kind::Text, &UserSession::IdForDeletion},
        {"UserId", "user_id", Kind::Text, &UserSession::UserId},
        {"UserAgent", "user_agent", Kind::Text, &UserSession::UserAgent},
        {"LastUsed", "last_used", Kind::Time, &UserSession::LastUsed},
        {"ExpiresAt", "expires_at", Kind::Time, &UserSession::ExpiresAt},
    };
    return f;
  }
};

// The three step and status members are std::uint8_t and carry Kind::U8, while GlobalInputs is a
// std::string marked Kind::Json.
template <>
struct Table<GroupTasks> {
  static constexpr std::string_view name = "group_tasks";
  static const std::vector<Field<GroupTasks>>& fields() {
    // The RememberId row has nullptr for its column, so code that builds a string or string_view
    // from the column must test for null first.
    static const std::vector<Field<GroupTasks>> f = {
        {"Id", "id", Kind::Id, &GroupTasks::Id},
        {"CreatorUserId", "creator_user_id", Kind::Text, &GroupTasks::CreatorUserId},
        {"Category", "category", Kind::Text, &GroupTasks::Category},
        {"GroupId", "group_id", Kind::Text, &GroupTasks::GroupId},
        {"GroupName", "group_name", Kind::Text, &GroupTasks::GroupName},
        {"Description", "description", Kind::Text, &GroupTasks::Description},
        {"CurrentTasksStep", "current_tasks_step", Kind::U8, &GroupTasks::CurrentTasksStep},
        {"NumberOfSteps", "number_of_steps", Kind::U8, &GroupTasks::NumberOfSteps},
        {"Status", "status", Kind::U8, &GroupTasks::Status},
        {"GlobalInputs", "global_inputs", Kind::Json, &GroupTasks::GlobalInputs},
        {"StartedAt", "started_at", Kind::Time, &GroupTasks::StartedAt},
        {"EndedAt", "ended_at", Kind::Time, &GroupTasks::EndedAt},
        {"RememberId", nullptr, Kind::Text, &GroupTasks::RememberId},
    };
    return f;
  }
};

// GroupTasksId ties a step to its group by plain text; nothing in the list marks it as a
// reference.
template <>
struct Table<GroupTaskSteps> {
  static constexpr std::string_view name = "group_task_steps";
  static const std::vector<Field<GroupTaskSteps>>& fields() {
    // LockedByUserId has no column, so its value lives only in the object and in JSON, and a row
    // loaded from the table cannot supply it.
    static const std::vector<Field<GroupTaskSteps>> f = {
        {"Id", "id", Kind::Id, &GroupTaskSteps::Id},
        {"GroupTasksId", "group_tasks_id", Kind::Text, &GroupTaskSteps::GroupTasksId},
        {"CreatorUserId", "creator_user_id", Kind::Text, &GroupTaskSteps::CreatorUserId},
        {"Step", "step", Kind::U8, &GroupTaskSteps::Step},
        {"Status", "status", Kind::U8, &GroupTaskSteps::Status},
        {"Log", "log", Kind::LongText, &GroupTaskSteps::Log},
        {"Inputs", "inputs", Kind::LongText, &GroupTaskSteps::Inputs},
        {"Files", "files", Kind::LongText, &GroupTaskSteps::Files},
        {"StartedAt", "started_at", Kind::Time, &GroupTaskSteps::StartedAt},
        {"EndedAt", "ended_at", Kind::Time, &GroupTaskSteps::EndedAt},
        {"LockedByUserId", nullptr, Kind::Text, &GroupTaskSteps::LockedByUserId},
    };
    return f;
  }
};

// UsedByUserId is an ordinary text field, so a scanner nobody uses can simply hold an empty string
// there.
template <>
struct Table<Scanner> {
  static constexpr std::string_view name = "scanners";
  static const std::vector<Field<Scanner>>& fields() {
    static const std::vector<Field<Scanner>> f = {
        {"Id", "id", Kind::Id, &Scanner::Id},
        {"Session", "session", Kind::Text, &Scanner::Session},
        {"Name", "name", Kind::Text, &Scanner::Name},
        {"UsedByUserId", "used_by_user_id", Kind::Text, &Scanner::UsedByUserId},
        {"UserAgent", "user_agent", Kind::Text, &Scanner::UserAgent},
        {"LastUsed", "last_used", Kind::Time, &Scanner::LastUsed},
        {"RegisteredAt", "registered_at", Kind::Time, &Scanner::RegisteredAt},
    };
    return f;
  }
};

// SortingOrder is the one Kind::I64 field in these lists, matching its signed std::int64_t member.
template <>
struct Table<Role> {
  static constexpr std::string_view name = "roles";
  static const std::vector<Field<Role>>& fields() {
    static const std::vector<Field<Role>> f = {
        {"Id", "id", Kind::Id, &Role::Id},
        {"Master", "master", Kind::Bool, &Role::Master},
        {"DisplayName", "display_name", Kind::Text, &Role::DisplayName},
        {"Description", "description", Kind::Text, &Role::Description},
        {"SortingOrder", "sorting_order", Kind::I64, &Role::SortingOrder},
        {"UpdatedAt", "updated_at", Kind::Time, &Role::UpdatedAt},
        {"CreatedAt", "created_at", Kind::Time, &Role::CreatedAt},
    };
    return f;
  }
};

// The only list here without a Kind::Id row. Generic code must therefore not assume that a table
// has an id, nor that the first row is one.
template <>
struct Table<RolePermission> {
  static constexpr std::string_view name = "role_permissions";
  static const std::vector<Field<RolePermission>>& fields() {
    static const std::vector<Field<RolePermission>> f = {
        {"RoleId", "role_id", Kind::Text, &RolePermission::RoleId},
        {"PermissionId", "permission_id", Kind::Text, &RolePermission::PermissionId},
    };
    return f;
  }
};

// UsageCount is the one Kind::U64 field in these lists. Its member is unsigned, so code handling
// it must not pass the value through a signed type, which would turn counts above 2^63 - 1
// negative.
template <>
struct Table<UserApiKey> {
  static constexpr std::string_view name = "user_api_keys";
  static const std::vector<Field<UserApiKey>>& fields() {
    static const std::vector<Field<UserApiKey>> f = {
        {"Id", "id", Kind::Id, &UserApiKey::Id},
        {"Token", "token", Kind::Text, &UserApiKey::Token},
        {"UserId", "user_id", Kind::Text, &UserApiKey::UserId},
        {"Name", "name", Kind::Text, &UserApiKey::Name},
        {"UsageCount", "usage_count", Kind::U64, &UserApiKey::UsageCount},
        {"CreatedAt", "created_at", Kind::Time, &UserApiKey::CreatedAt},
        {"LastUsed", "last_used", Kind::Time, &UserApiKey::LastUsed},
    };
    return f;
  }
};

// StockItemId and CreatedByUserId are plain text ids, and Type is a number from 0 to 255 whose
// meaning is not defined in the list.
template <>
struct Table<EquipmentDocumentation> {
  static constexpr std::string_view name = "equipment_documentations";
  static const std::vector<Field<EquipmentDocumentation>>& fields() {
    // CreatedAt comes before UpdatedAt here, the reverse of User and Role, so rows should be found
    // by name and not by a position shared between tables.
    static const std::vector<Field<EquipmentDocumentation>> f = {
        {"Id", "id", Kind::Id, &EquipmentDocumentation::Id},
        {"StockItemId", "stock_item_id", Kind::Text, &EquipmentDocumentation::StockItemId},
        {"Type", "type", Kind::U8, &EquipmentDocumentation::Type},
        {"Title", "title", Kind::Text, &EquipmentDocumentation::Title},
        {"Notes", "notes", Kind::Text, &EquipmentDocumentation::Notes},
        {"CreatedByUserId", "created_by_user_id", Kind::Text, &EquipmentDocumentation::CreatedByUserId},
        {"CreatedAt", "created_at", Kind::Time, &EquipmentDocumentation::CreatedAt},
        {"UpdatedAt", "updated_at", Kind::Time, &EquipmentDocumentation::UpdatedAt},
    };
    return f;
  }
};

// Type is also the name of a member in EquipmentDocumentation; the qualified member pointer keeps
// the two apart, and one taken from the wrong record would not fit Field<Notification>.
template <>
struct Table<Notification> {
  static constexpr std::string_view name = "notifications";
  static const std::vector<Field<Notification>>& fields() {
    static const std::vector<Field<Notification>> f = {
        {"Id", "id", Kind::Id, &Notification::Id},
        {"Type", "type", Kind::U8, &Notification::Type},
        {"UserId", "user_id", Kind::Text, &Notification::UserId},
        {"Title", "title", Kind::Text, &Notification::Title},
        {"CreatedAt", "created_at", Kind::Time, &Notification::CreatedAt},
    };
    return f;
  }
};

// The member pointers carry the record type, so a list copied from another record fails to compile
// until its pointers are changed. The two name strings have no such check and must be compared
// with the struct by hand.
template <>
struct Table<LogManagerServerConnection> {
  static constexpr std::string_view name = "log_manager_server_connections";
  static const std::vector<Field<LogManagerServerConnection>>& fields() {
    static const std::vector<Field<LogManagerServerConnection>> f = {
        {"Id", "id", Kind::Id, &LogManagerServerConnection::Id},
        {"DisplayName", "display_name", Kind::Text, &LogManagerServerConnection::DisplayName},
        {"Address", "address", Kind::Text, &LogManagerServerConnection::Address},
        {"CreatedAt", "created_at", Kind::Time, &LogManagerServerConnection::CreatedAt},
    };
    return f;
  }
};

}  // namespace database
