#include "modules/structs/requests.hpp"

namespace structs {

// ---- request records ----------------------------------------------------------------------------------

OPSDESK_DESCRIBE(UserLoginRequest, "", field<&UserLoginRequest::Username>("Username"),
                 field<&UserLoginRequest::Password>("Password"))
OPSDESK_DESCRIBE(UserSignOutSessionRequest, "", field<&UserSignOutSessionRequest::IdForDeletion>("IdForDeletion"))
OPSDESK_DESCRIBE(PageQuery, "", field<&PageQuery::Page>("Page"))
OPSDESK_DESCRIBE(AddNotificationRequest, "", field<&AddNotificationRequest::Type>("Type"),
                 field<&AddNotificationRequest::UserIds>("UserIds"),
                 field<&AddNotificationRequest::NeededPermission>("NeededPermission"),
                 field<&AddNotificationRequest::RoleIds>("RoleIds"), field<&AddNotificationRequest::Title>("Title"))
OPSDESK_DESCRIBE(GroupTasksRequest, "", field<&GroupTasksRequest::Category>("Category"))
OPSDESK_DESCRIBE(GroupTaskStepsRequest, "", field<&GroupTaskStepsRequest::Category>("Category"),
                 field<&GroupTaskStepsRequest::GroupTaskId>("GroupTaskId"))
OPSDESK_DESCRIBE(ApiGroupTaskRequest, "", field<&ApiGroupTaskRequest::Category>("Category"),
                 field<&ApiGroupTaskRequest::GroupId>("GroupId"),
                 field<&ApiGroupTaskRequest::Description>("Description"),
                 field<&ApiGroupTaskRequest::GlobalInputs>("GlobalInputs"))
OPSDESK_DESCRIBE(EquipmentRequest, "", field<&EquipmentRequest::StockItemId>("StockItemId"))
OPSDESK_DESCRIBE(GetDocumentationEquipmentRequest, "",
                 field<&GetDocumentationEquipmentRequest::StockItemId>("StockItemId").jsonKey("stockItemId"),
                 field<&GetDocumentationEquipmentRequest::DocumentationId>("DocumentationId")
                     .jsonKey("documentationId"))
OPSDESK_DESCRIBE(CreateEquipmentDocumentationRequest, "",
                 field<&CreateEquipmentDocumentationRequest::StockItemId>("StockItemId").jsonKey("stockItemId"),
                 field<&CreateEquipmentDocumentationRequest::Type>("Type").jsonKey("type"),
                 field<&CreateEquipmentDocumentationRequest::Title>("Title").jsonKey("title"),
                 field<&CreateEquipmentDocumentationRequest::Notes>("Notes").jsonKey("notes"))
OPSDESK_DESCRIBE(EditEquipmentDocumentationRequest, "",
                 field<&EditEquipmentDocumentationRequest::DocumentationId>("DocumentationId")
                     .jsonKey("documentationId"),
                 field<&EditEquipmentDocumentationRequest::Type>("Type").jsonKey("type"),
                 field<&EditEquipmentDocumentationRequest::Title>("Title").jsonKey("title"),
                 field<&EditEquipmentDocumentationRequest::Notes>("Notes").jsonKey("notes"))
OPSDESK_DESCRIBE(MachinesBody, "", field<&MachinesBody::Location>("Location"),
                 field<&MachinesBody::WhitelistParts>("WhitelistParts"),
                 field<&MachinesBody::BlacklistParts>("BlacklistParts"))
OPSDESK_DESCRIBE(GroupTaskStepFile, "", field<&GroupTaskStepFile::OriginalFileName>("OriginalFileName"),
                 field<&GroupTaskStepFile::SystemFileName>("SystemFileName"))

// ---- response records ---------------------------------------------------------------------------------

OPSDESK_DESCRIBE(UserLoginResponse, "", field<&UserLoginResponse::Session>("Session"))
OPSDESK_DESCRIBE(UserSessionSocket, "", field<&UserSessionSocket::IdForDeletion>("IdForDeletion"),
                 field<&UserSessionSocket::UserAgent>("UserAgent"),
                 field<&UserSessionSocket::ConnectionStatus>("ConnectionStatus"),
                 field<&UserSessionSocket::LastUsed>("LastUsed"), field<&UserSessionSocket::ExpiresAt>("ExpiresAt"))
OPSDESK_DESCRIBE(UserProfileResponse, "", field<&UserProfileResponse::Email>("Email"),
                 field<&UserProfileResponse::Sessions>("Sessions"), field<&UserProfileResponse::ApiKeys>("ApiKeys"))
OPSDESK_DESCRIBE(AllUsers, "", field<&AllUsers::Id>("Id"), field<&AllUsers::RoleId>("RoleId"),
                 field<&AllUsers::Avatar>("Avatar"), field<&AllUsers::Username>("Username"),
                 field<&AllUsers::ConnectionStatus>("ConnectionStatus"), field<&AllUsers::Deactivated>("Deactivated"),
                 field<&AllUsers::LastOnline>("LastOnline"))
OPSDESK_DESCRIBE(UserInfoResponse, "", field<&UserInfoResponse::UserId>("UserId"),
                 field<&UserInfoResponse::Username>("Username"), field<&UserInfoResponse::Avatar>("Avatar"),
                 field<&UserInfoResponse::Permissions>("Permissions"),
                 field<&UserInfoResponse::AvailableCategories>("AvailableCategories"),
                 field<&UserInfoResponse::Users>("Users"),
                 field<&UserInfoResponse::TotalNotifications>("TotalNotifications"))
OPSDESK_DESCRIBE(UsersResponse, "", field<&UsersResponse::RoleId>("RoleId"), field<&UsersResponse::Users>("Users"),
                 field<&UsersResponse::Roles>("Roles"))
OPSDESK_DESCRIBE(NotificationsResponse, "", field<&NotificationsResponse::Notifications>("Notifications"),
                 field<&NotificationsResponse::TotalPages>("TotalPages"))
OPSDESK_DESCRIBE(RolePermissions, "", field<&RolePermissions::RoleId>("RoleId"),
                 field<&RolePermissions::Permissions>("Permissions"))
OPSDESK_DESCRIBE(AdminAreaRolesResponse, "", field<&AdminAreaRolesResponse::Roles>("Roles"),
                 field<&AdminAreaRolesResponse::RolesPermissions>("RolesPermissions"))
OPSDESK_DESCRIBE(GroupTasksResponse, "", field<&GroupTasksResponse::CategoryGroup>("CategoryGroup"),
                 field<&GroupTasksResponse::GroupTasks>("GroupTasks"),
                 field<&GroupTasksResponse::TotalPages>("TotalPages"))
OPSDESK_DESCRIBE(GetGroupTaskStepsResponse, "", field<&GetGroupTaskStepsResponse::GroupTask>("GroupTask"),
                 field<&GetGroupTaskStepsResponse::GroupTaskSteps>("GroupTaskSteps"))
OPSDESK_DESCRIBE(EquipmentDocumentationResponse, "", field<&EquipmentDocumentationResponse::Status>("Status"),
                 field<&EquipmentDocumentationResponse::Documentations>("Documentations"),
                 field<&EquipmentDocumentationResponse::TotalPages>("TotalPages"))

}  // namespace structs
