#include "modules/structs/requests.hpp"

namespace structs {
namespace {

// An empty list that was never assigned is null (the form a client sees for "no value").
template <class T, class Encode>
Json listJson(const List<T>& list, Encode encode) {
  if (list.writtenAsNull()) return nullptr;
  Json j = Json::array();
  for (const T& item : list) j.push_back(encode(item));
  return j;
}

template <class T>
Json tableList(const List<T>& list) {
  return listJson(list, [](const T& r) { return database::ToJson(r); });
}

Json textList(const List<std::string>& list) {
  return listJson(list, [](const std::string& s) { return Json(s); });
}

}  // namespace

Json ToJson(const GroupTaskStepFile& v) {
  Json j;
  j["OriginalFileName"] = v.OriginalFileName;
  j["SystemFileName"] = v.SystemFileName;
  return j;
}

Json ToJson(const UserLoginResponse& v) {
  Json j;
  j["Session"] = v.Session;
  return j;
}

Json ToJson(const UserSessionSocket& v) {
  Json j;
  j["IdForDeletion"] = v.IdForDeletion;
  j["UserAgent"] = v.UserAgent;
  j["ConnectionStatus"] = v.ConnectionStatus;
  j["LastUsed"] = FormatRfc3339(v.LastUsed);
  j["ExpiresAt"] = FormatRfc3339(v.ExpiresAt);
  return j;
}

Json ToJson(const UserProfileResponse& v) {
  Json j;
  j["Email"] = v.Email;
  j["Sessions"] = ToJson(v.Sessions);
  j["ApiKeys"] = tableList(v.ApiKeys);
  return j;
}

Json ToJson(const AllUsers& v) {
  Json j;
  j["Id"] = v.Id;
  j["RoleId"] = v.RoleId;
  j["Avatar"] = v.Avatar;
  j["Username"] = v.Username;
  j["ConnectionStatus"] = v.ConnectionStatus;
  j["Deactivated"] = v.Deactivated;
  j["LastOnline"] = FormatRfc3339(v.LastOnline);
  return j;
}

Json ToJson(const UserInfoResponse& v) {
  Json j;
  j["UserId"] = v.UserId;
  j["Username"] = v.Username;
  j["Avatar"] = v.Avatar;
  j["Permissions"] = textList(v.Permissions);
  j["AvailableCategories"] = textList(v.AvailableCategories);
  j["Users"] = ToJson(v.Users);
  j["TotalNotifications"] = v.TotalNotifications;
  return j;
}

Json ToJson(const UsersResponse& v) {
  Json j;
  j["RoleId"] = v.RoleId;
  j["Users"] = ToJson(v.Users);
  j["Roles"] = tableList(v.Roles);
  return j;
}

Json ToJson(const NotificationsResponse& v) {
  Json j;
  j["Notifications"] = tableList(v.Notifications);
  j["TotalPages"] = v.TotalPages;
  return j;
}

Json ToJson(const RolePermissions& v) {
  Json j;
  j["RoleId"] = v.RoleId;
  j["Permissions"] = textList(v.Permissions);
  return j;
}

Json ToJson(const AdminAreaRolesResponse& v) {
  Json j;
  j["Roles"] = tableList(v.Roles);
  j["RolesPermissions"] = ToJson(v.RolesPermissions);
  return j;
}

Json ToJson(const GroupTasksResponse& v) {
  Json j;
  j["CategoryGroup"] = ToJson(v.CategoryGroup);
  j["GroupTasks"] = tableList(v.GroupTasks);
  j["TotalPages"] = v.TotalPages;
  return j;
}

Json ToJson(const GetGroupTaskStepsResponse& v) {
  Json j;
  j["GroupTask"] = database::ToJson(v.GroupTask);
  j["GroupTaskSteps"] = tableList(v.GroupTaskSteps);
  return j;
}

Json ToJson(const EquipmentDocumentationResponse& v) {
  Json j;
  j["Status"] = v.Status;
  j["Documentations"] = tableList(v.Documentations);
  j["TotalPages"] = v.TotalPages;
  return j;
}

Json ToJson(const List<UserSessionSocket>& v) {
  return listJson(v, [](const UserSessionSocket& s) { return ToJson(s); });
}
Json ToJson(const List<AllUsers>& v) {
  return listJson(v, [](const AllUsers& u) { return ToJson(u); });
}
Json ToJson(const List<RolePermissions>& v) {
  return listJson(v, [](const RolePermissions& r) { return ToJson(r); });
}
Json ToJson(const List<GroupTaskStepFile>& v) {
  return listJson(v, [](const GroupTaskStepFile& f) { return ToJson(f); });
}

}  // namespace structs
