#include <gtest/gtest.h>

#include "modules/structs/requests.hpp"

namespace {

using namespace structs;

TEST(ResponseJsonTest, ListsAreNullUntilAssignedAndKeysFollowFieldOrder) {
  UserInfoResponse info;
  info.UserId = "u";
  info.Permissions = std::vector<std::string>{};  // assigned, even empty: []
  EXPECT_EQ(ToJson(info).dump(),
            R"({"UserId":"u","Username":"","Avatar":"","Permissions":[],"AvailableCategories":null,)"
            R"("Users":null,"TotalNotifications":0})");

  AllUsers user;
  user.Id = "1";
  user.ConnectionStatus = 1;
  info.Users = std::vector<AllUsers>{user};
  EXPECT_EQ(ToJson(info)["Users"].dump(),
            R"([{"Id":"1","RoleId":"","Avatar":"","Username":"","ConnectionStatus":1,"Deactivated":false,)"
            R"("LastOnline":"0001-01-01T00:00:00Z"}])");
}

TEST(ResponseJsonTest, TableRecordsInsideResponses) {
  EquipmentDocumentationResponse docs;
  docs.Status = 404;
  EXPECT_EQ(ToJson(docs).dump(), R"({"Status":404,"Documentations":null,"TotalPages":0})");

  NotificationsResponse page;
  database::Notification n;
  n.Id = "n1";
  n.Type = 2;
  page.Notifications = std::vector<database::Notification>{n};
  page.TotalPages = 1;
  EXPECT_EQ(ToJson(page).dump(),
            R"({"Notifications":[{"Id":"n1","Type":2,"UserId":"","Title":"","CreatedAt":"0001-01-01T00:00:00Z"}],)"
            R"("TotalPages":1})");

  GroupTasksResponse tasks;
  const Json j = ToJson(tasks);
  EXPECT_EQ(j["CategoryGroup"].dump(), R"({"category":"","groups":null})");
  EXPECT_TRUE(j["GroupTasks"].is_null());

  RolePermissions none{"r1", {}};
  EXPECT_EQ(ToJson(none).dump(), R"({"RoleId":"r1","Permissions":null})");
}

}  // namespace
