/*
 * Describes each table record once, so that JSON reading and SQL building can work from the same
 * list instead of having code per record. An entry ties a JSON key to a struct member and, through
 * stored, to a column and its kind. The JSON reader looks keys up among all entries, while
 * storedFields passes on only those with a column, which keeps RememberId and LockedByUserId out
 * of the SQL. A new member has to be added here as well as in its struct, or neither side will see
 * it.
 */
#include "modules/database/records.hpp"

namespace database {

// Entry order matters: storedFields keeps it, so createTable lays the columns out in this order.
// The kind decides the column type, and Kind::Id also makes the column NOT NULL and the primary
// key; the other columns are nullable. The kind has to suit the member, as Bool does for a bool
// and Time for a TimePoint. RolePermission, further down, has no Kind::Id entry, so its table gets
// no primary key. The first string is the JSON key and is also the name shown in read errors, so
// changing it alters what clients must send but not the column.
OPSDESK_DESCRIBE(User, "users",
                 field<&User::Id>("Id").stored("id", Kind::Id),
                 field<&User::RoleId>("RoleId").stored("role_id", Kind::LongText),
                 field<&User::Avatar>("Avatar").stored("avatar", Kind::LongText),
                 field<&User::Username>("Username").stored("username", Kind::LongText),
                 field<&User::Email>("Email").stored("email", Kind::LongText),
                 field<&User::Password>("Password").stored("password", Kind::LongText),
                 field<&User::Deactivated>("Deactivated").stored("deactivated", Kind::Bool),
                 field<&User::LastOnline>("LastOnline").stored("last_online", Kind::Time),
                 field<&User::UpdatedAt>("UpdatedAt").stored("updated_at", Kind::Time),
                 field<&User::CreatedAt>("CreatedAt").stored("created_at", Kind::Time))

OPSDESK_DESCRIBE(UserSession, "user_sessions",
                 field<&UserSession::Id>("Id").stored("id", Kind::Id),
                 field<&UserSession::IdForDeletion>("IdForDeletion").stored("id_for_deletion", Kind::LongText),
                 field<&UserSession::UserId>("UserId").stored("user_id", Kind::LongText),
                 field<&UserSession::UserAgent>("UserAgent").stored("user_agent", Kind::LongText),
                 field<&UserSession::LastUsed>("LastUsed").stored("last_used", Kind::Time),
                 field<&UserSession::ExpiresAt>("ExpiresAt").stored("expires_at", Kind::Time))

OPSDESK_DESCRIBE(GroupTasks, "group_tasks",
                 field<&GroupTasks::Id>("Id").stored("id", Kind::Id),
                 field<&GroupTasks::CreatorUserId>("CreatorUserId").stored("creator_user_id", Kind::LongText),
                 field<&GroupTasks::Category>("Category").stored("category", Kind::LongText),
                 field<&GroupTasks::GroupId>("GroupId").stored("group_id", Kind::LongText),
                 field<&GroupTasks::GroupName>("GroupName").stored("group_name", Kind::LongText),
                 field<&GroupTasks::Description>("Description").stored("description", Kind::LongText),
                 field<&GroupTasks::CurrentTasksStep>("CurrentTasksStep").stored("current_tasks_step", Kind::U8),
                 field<&GroupTasks::NumberOfSteps>("NumberOfSteps").stored("number_of_steps", Kind::U8),
                 field<&GroupTasks::Status>("Status").stored("status", Kind::U8),
                 field<&GroupTasks::GlobalInputs>("GlobalInputs").stored("global_inputs", Kind::Json),
                 field<&GroupTasks::StartedAt>("StartedAt").stored("started_at", Kind::Time),
                 field<&GroupTasks::EndedAt>("EndedAt").stored("ended_at", Kind::Time),
                 field<&GroupTasks::RememberId>("RememberId"))

OPSDESK_DESCRIBE(GroupTaskSteps, "group_task_steps",
                 field<&GroupTaskSteps::Id>("Id").stored("id", Kind::Id),
                 field<&GroupTaskSteps::GroupTasksId>("GroupTasksId").stored("group_tasks_id", Kind::LongText),
                 field<&GroupTaskSteps::CreatorUserId>("CreatorUserId").stored("creator_user_id", Kind::LongText),
                 field<&GroupTaskSteps::Step>("Step").stored("step", Kind::U8),
                 field<&GroupTaskSteps::Status>("Status").stored("status", Kind::U8),
                 field<&GroupTaskSteps::Log>("Log").stored("log", Kind::Text),
                 field<&GroupTaskSteps::Inputs>("Inputs").stored("inputs", Kind::Text),
                 field<&GroupTaskSteps::Files>("Files").stored("files", Kind::Text),
                 field<&GroupTaskSteps::StartedAt>("StartedAt").stored("started_at", Kind::Time),
                 field<&GroupTaskSteps::EndedAt>("EndedAt").stored("ended_at", Kind::Time),
                 field<&GroupTaskSteps::LockedByUserId>("LockedByUserId"))

OPSDESK_DESCRIBE(Scanner, "scanners",
                 field<&Scanner::Id>("Id").stored("id", Kind::Id),
                 field<&Scanner::Session>("Session").stored("session", Kind::LongText),
                 field<&Scanner::Name>("Name").stored("name", Kind::LongText),
                 field<&Scanner::UsedByUserId>("UsedByUserId").stored("used_by_user_id", Kind::LongText),
                 field<&Scanner::UserAgent>("UserAgent").stored("user_agent", Kind::LongText),
                 field<&Scanner::LastUsed>("LastUsed").stored("last_used", Kind::Time),
                 field<&Scanner::RegisteredAt>("RegisteredAt").stored("registered_at", Kind::Time))

OPSDESK_DESCRIBE(Role, "roles",
                 field<&Role::Id>("Id").stored("id", Kind::Id),
                 field<&Role::Master>("Master").stored("master", Kind::Bool),
                 field<&Role::DisplayName>("DisplayName").stored("display_name", Kind::LongText),
                 field<&Role::Description>("Description").stored("description", Kind::LongText),
                 field<&Role::SortingOrder>("SortingOrder").stored("sorting_order", Kind::I64),
                 field<&Role::UpdatedAt>("UpdatedAt").stored("updated_at", Kind::Time),
                 field<&Role::CreatedAt>("CreatedAt").stored("created_at", Kind::Time))

OPSDESK_DESCRIBE(RolePermission, "role_permissions",
                 field<&RolePermission::RoleId>("RoleId").stored("role_id", Kind::LongText),
                 field<&RolePermission::PermissionId>("PermissionId").stored("permission_id", Kind::LongText))

OPSDESK_DESCRIBE(UserApiKey, "user_api_keys",
                 field<&UserApiKey::Id>("Id").stored("id", Kind::Id),
                 field<&UserApiKey::Token>("Token").stored("token", Kind::LongText),
                 field<&UserApiKey::UserId>("UserId").stored("user_id", Kind::LongText),
                 field<&UserApiKey::Name>("Name").stored("name", Kind::LongText),
                 field<&UserApiKey::UsageCount>("UsageCount").stored("usage_count", Kind::U64),
                 field<&UserApiKey::CreatedAt>("CreatedAt").stored("created_at", Kind::Time),
                 field<&UserApiKey::LastUsed>("LastUsed").stored("last_used", Kind::Time))

OPSDESK_DESCRIBE(EquipmentDocumentation, "equipment_documentations",
                 field<&EquipmentDocumentation::Id>("Id").stored("id", Kind::Id),
                 field<&EquipmentDocumentation::StockItemId>("StockItemId").stored("stock_item_id", Kind::LongText),
                 field<&EquipmentDocumentation::Type>("Type").stored("type", Kind::U8),
                 field<&EquipmentDocumentation::Title>("Title").stored("title", Kind::LongText),
                 field<&EquipmentDocumentation::Notes>("Notes").stored("notes", Kind::LongText),
                 field<&EquipmentDocumentation::CreatedByUserId>("CreatedByUserId").stored("created_by_user_id", Kind::LongText),
                 field<&EquipmentDocumentation::CreatedAt>("CreatedAt").stored("created_at", Kind::Time),
                 field<&EquipmentDocumentation::UpdatedAt>("UpdatedAt").stored("updated_at", Kind::Time))

OPSDESK_DESCRIBE(Notification, "notifications",
                 field<&Notification::Id>("Id").stored("id", Kind::Id),
                 field<&Notification::Type>("Type").stored("type", Kind::U8),
                 field<&Notification::UserId>("UserId").stored("user_id", Kind::LongText),
                 field<&Notification::Title>("Title").stored("title", Kind::LongText),
                 field<&Notification::CreatedAt>("CreatedAt").stored("created_at", Kind::Time))

OPSDESK_DESCRIBE(LogManagerServerConnection, "log_manager_server_connections",
                 field<&LogManagerServerConnection::Id>("Id").stored("id", Kind::Id),
                 field<&LogManagerServerConnection::DisplayName>("DisplayName").stored("display_name", Kind::LongText),
                 field<&LogManagerServerConnection::Address>("Address").stored("address", Kind::LongText),
                 field<&LogManagerServerConnection::CreatedAt>("CreatedAt").stored("created_at", Kind::Time))

}  // namespace database
