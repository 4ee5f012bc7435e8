// swagger/openapi.json against the code it describes: the routes the API registers (methods and
// patterns, both ways), which of them the access check guards, and the keys and JSON types of the
// records the handlers send. The document's own validity is checked by tests/openapi (CTest
// "openapi_document").
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/fake_database.hpp"
#include "fakes/grouptasks_fakes.hpp"
#include "modules/administration/loginthrottle.hpp"
#include "modules/database/database.hpp"
#include "modules/equipment/thumbnails.hpp"
#include "modules/requestclient/requestclient.hpp"
#include "modules/structs/requests.hpp"
#include "modules/utils/validator.hpp"
#include "platform/http.hpp"
#include "routers/router/access.hpp"
#include "routers/router/api/v1/machines/machines.hpp"
#include "routers/router/routes.hpp"

namespace {

using Json = nlohmann::ordered_json;
using platform::http::Request;
using platform::http::Response;

Json loadDocument() {
  std::ifstream in(std::string(OPSDESK_SOURCE_DIR) + "/swagger/openapi.json");
  return Json::parse(in, nullptr, false);
}

// "/v1/grouptasks/:category" as the document writes it: "/v1/grouptasks/{category}".
std::string templated(const std::string& pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' && (i == 0 || pattern[i - 1] == '/')) {
      const std::size_t end = pattern.find('/', i);
      const std::size_t stop = end == std::string::npos ? pattern.size() : end;
      out += "{" + pattern.substr(i + 1, stop - i - 1) + "}";
      i = stop;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// A path the pattern matches, each ":name" segment given the value "x": not digits, so that the open
// routes' own checks refuse it.
std::string sampleTarget(const std::string& pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' && (i == 0 || pattern[i - 1] == '/')) {
      out += "x";
      i = std::min(pattern.find('/', i), pattern.size());
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// The API routes as main registers them, over fakes: a database that answers nothing and an inventory
// transport that fails. No request made here reaches either.
class ApiRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() { utils::ValidatorInit(); }
  void SetUp() override {
    document_ = loadDocument();
    ASSERT_FALSE(document_.is_discarded()) << "swagger/openapi.json is not JSON";
    router::RegisterApiRoutes(router_, services_);
  }
  void TearDown() override { storix_.stop(); }

  // (METHOD, "/v1/path/{param}") of every registered route.
  std::set<std::pair<std::string, std::string>> registered() const {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& route : router_.routes()) out.emplace(route.method, templated(route.pattern));
    return out;
  }

  // (METHOD, path) of every operation of the document.
  std::set<std::pair<std::string, std::string>> documented() const {
    static const std::set<std::string> kMethods{"get", "put", "post", "delete", "options", "head", "patch", "trace"};
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& [path, item] : document_["paths"].items()) {
      for (const auto& [method, op] : item.items()) {
        if (!kMethods.contains(method)) continue;
        std::string upper = method;
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        out.emplace(upper, path);
      }
    }
    return out;
  }

  testing_db::FakeDatabase db_;
  fakes::GroupTasksFakes groupTaskFakes_;
  grouptasks::Runtime runtime_ = groupTaskFakes_.runtime(db_);
  router::AccessCheck access_{db_, groupTaskFakes_.outbox, groupTaskFakes_.clock};
  requestclient::StorixClient storix_{requestclient::StorixLimits{}, groupTaskFakes_.clock,
                                      [](const platform::httpclient::Request&) -> base::Result<platform::httpclient::Response> {
                                        return base::Fail(base::ErrorKind::OutsideService, "no inventory in tests");
                                      }};
  equipment::Thumbnails thumbnails_{storix_, equipment::ThumbnailCache::Limits{}, groupTaskFakes_.clock};
  administration::LoginThrottle loginThrottle_{groupTaskFakes_.clock};
  router::Services services_{access_, groupTaskFakes_.outbox, runtime_, loginThrottle_, storix_, thumbnails_};
  platform::http::Router router_;
  Json document_;
};

TEST_F(ApiRoutes, EveryRegisteredRouteIsDocumentedAndEveryDocumentedOneRegistered) {
  const auto routes = registered();
  const auto operations = documented();
  ASSERT_FALSE(routes.empty());

  std::vector<std::string> undocumented;
  for (const auto& [method, path] : routes) {
    if (!operations.contains({method, path})) undocumented.push_back(method + " " + path);
  }
  std::vector<std::string> unregistered;
  for (const auto& [method, path] : operations) {
    if (!routes.contains({method, path})) unregistered.push_back(method + " " + path);
  }
  EXPECT_EQ(undocumented, std::vector<std::string>{}) << "routes missing from swagger/openapi.json";
  EXPECT_EQ(unregistered, std::vector<std::string>{}) << "documented operations no route serves";
  // Every GET also answers HEAD; the document lists the GET only.
  for (const auto& [method, path] : operations) EXPECT_NE(method, "HEAD") << path;
}

// A request without either header is refused by the access check before any handler runs; the two
// open routes get past it (and refuse the empty request themselves, without the database or the
// inventory service). The document's security must say the same of each route.
TEST_F(ApiRoutes, DocumentedSecurityMatchesTheAccessCheck) {
  const Json& defaultSecurity = document_["security"];
  ASSERT_FALSE(defaultSecurity.empty());
  for (const auto& route : router_.routes()) {
    const std::string target = sampleTarget(route.pattern);
    Request req;
    req.method = route.method;
    req.target = target;
    req.path = target;
    req.remoteAddress = "127.0.0.1";
    Response res;
    router_.dispatch(req, res);
    const bool guarded = res.status == 401;
    EXPECT_TRUE(guarded || res.status == 400) << route.method << " " << route.pattern << " answered " << res.status;
    EXPECT_FALSE(res.deferred()) << route.method << " " << route.pattern;

    std::string method = route.method;
    for (char& c : method) c = static_cast<char>(c - 'A' + 'a');
    const std::string path = templated(route.pattern);
    ASSERT_TRUE(document_["paths"].contains(path) && document_["paths"][path].contains(method))
        << route.method << " " << path;
    const Json& op = document_["paths"][path][method];
    const Json& security = op.contains("security") ? op["security"] : defaultSecurity;
    EXPECT_EQ(!security.empty(), guarded) << route.method << " " << path << " answered " << res.status;
    if (guarded) EXPECT_TRUE(op["responses"].contains("401")) << route.method << " " << path;
  }
}

// ---- records -------------------------------------------------------------------------------------

// The JSON type names a schema's "type" uses for a value.
std::set<std::string> jsonTypes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return {"null"};
    case Json::value_t::boolean: return {"boolean"};
    case Json::value_t::string: return {"string"};
    case Json::value_t::array: return {"array"};
    case Json::value_t::object: return {"object"};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return {"integer", "number"};
    default: return {"number"};
  }
}

// Differences between the keys and value types of `sent` and the object schema `schema` (refs to
// components/schemas followed for the value of a key), each as "Record.Key: why".
void compareRecord(const Json& document, const std::string& where, const Json& schema, const Json& sent,
                   std::vector<std::string>& out) {
  const Json& properties = schema.value("properties", Json::object());
  for (const auto& [key, value] : sent.items()) {
    if (!properties.contains(key)) {
      out.push_back(where + "." + key + ": sent, not documented");
      continue;
    }
    Json property = properties[key];
    if (property.contains("$ref")) {
      const std::string name = property["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size());
      property = document["components"]["schemas"].value(name, Json::object());
    }
    if (property.contains("type")) {
      std::set<std::string> allowed;
      if (property["type"].is_array()) {
        for (const auto& t : property["type"]) allowed.insert(t.get<std::string>());
      } else {
        allowed.insert(property["type"].get<std::string>());
      }
      bool fits = false;
      for (const auto& t : jsonTypes(value)) fits = fits || allowed.contains(t);
      if (!fits) out.push_back(where + "." + key + ": sent as " + *jsonTypes(value).begin() + ", documented otherwise");
    } else if (property.contains("const") && jsonTypes(property["const"]) != jsonTypes(value)) {
      out.push_back(where + "." + key + ": sent with another type than its documented constant");
    }
    if (value.is_object()) compareRecord(document, where + "." + key, property, value, out);
  }
  for (const auto& [key, _] : properties.items()) {
    if (!sent.contains(key)) out.push_back(where + "." + key + ": documented, not sent");
  }
  std::set<std::string> required;
  for (const auto& key : schema.value("required", Json::array())) required.insert(key.get<std::string>());
  for (const auto& [key, _] : sent.items()) {
    if (!required.contains(key)) out.push_back(where + "." + key + ": always sent, not documented as required");
  }
}

Json withoutKey(Json j, const std::string& key) {
  j.erase(key);
  return j;
}

// Every record a handler sends, as it encodes an empty one: lists never filled are null, times the zero
// time. Schemas of lists' elements are checked through their own rows.
TEST(OpenApiRecords, AnswerSchemasHaveTheKeysAndTypesTheServerSends) {
  const Json document = loadDocument();
  ASSERT_FALSE(document.is_discarded());
  structs::Group group;  // its lists filled once, so that their element records are checked too
  group.GlobalInputs.emplace_back();
  group.Tasks.emplace_back().Parameters.emplace_back();
  const std::vector<std::pair<std::string, Json>> records{
      {"UserLoginResponse", structs::ToJson(structs::UserLoginResponse{})},
      {"UserSessionSocket", structs::ToJson(structs::UserSessionSocket{})},
      {"UserApiKey", structs::ToJson(database::UserApiKey{})},
      {"UserProfileResponse", structs::ToJson(structs::UserProfileResponse{})},
      {"AllUsers", structs::ToJson(structs::AllUsers{})},
      {"UserInfoResponse", structs::ToJson(structs::UserInfoResponse{})},
      {"Role", structs::ToJson(database::Role{})},
      {"UsersResponse", structs::ToJson(structs::UsersResponse{})},
      {"RolePermissions", structs::ToJson(structs::RolePermissions{})},
      {"AdminAreaRolesResponse", structs::ToJson(structs::AdminAreaRolesResponse{})},
      {"GlobalInputs", structs::ToJson(group.GlobalInputs.front())},
      {"TaskParameter", structs::ToJson(group.Tasks.front().Parameters.front())},
      {"Task", structs::ToJson(group.Tasks.front())},
      {"Group", structs::ToJson(group)},
      {"CategoryGroup", structs::ToJson(structs::CategoryGroup{})},
      {"GroupTasks", structs::ToJson(database::GroupTasks{})},
      {"GroupTaskSteps", structs::ToJson(database::GroupTaskSteps{})},
      {"GroupTasksResponse", structs::ToJson(structs::GroupTasksResponse{})},
      {"GetGroupTaskStepsResponse", structs::ToJson(structs::GetGroupTaskStepsResponse{})},
      {"ErrorResponse", structs::ToJson(utils::ErrorResponse{})},
      {"ParseError", Json{{"message", "Failed to parse body"}, {"error", ""}}},
      {"EquipmentDocumentation", structs::ToJson(database::EquipmentDocumentation{})},
      {"EquipmentDocumentationResponse", structs::ToJson(structs::EquipmentDocumentationResponse{})},
      {"Notification", structs::ToJson(database::Notification{})},
      {"NotificationsResponse", structs::ToJson(structs::NotificationsResponse{})},
      {"StockEntry", api::machines::ToJson(std::vector<api::machines::StorixApiStockListEntry>(1)).at(0)},
      {"LogManagerServerConnection", structs::ToJson(database::LogManagerServerConnection{})},
      // The scanner list leaves out each scanner's session.
      {"Scanner", withoutKey(structs::ToJson(database::Scanner{}), "Session")},
  };
  const Json& schemas = document["components"]["schemas"];
  std::vector<std::string> differences;
  for (const auto& [name, sent] : records) {
    if (!schemas.contains(name)) {
      differences.push_back(name + ": no schema");
      continue;
    }
    compareRecord(document, name, schemas[name], sent, differences);
  }
  EXPECT_EQ(differences, std::vector<std::string>{});
}

// Request bodies are read by field key (letter case ignored); the document names exactly those keys.
TEST(OpenApiRecords, RequestSchemasNameTheFieldsTheDecodersRead) {
  const Json document = loadDocument();
  ASSERT_FALSE(document.is_discarded());
  const std::vector<std::pair<std::string, const structs::RecordInfo*>> records{
      {"UserLoginRequest", &structs::Info<structs::UserLoginRequest>()},
      {"ApiGroupTaskRequest", &structs::Info<structs::ApiGroupTaskRequest>()},
      {"CreateEquipmentDocumentationRequest", &structs::Info<structs::CreateEquipmentDocumentationRequest>()},
      {"EditEquipmentDocumentationRequest", &structs::Info<structs::EditEquipmentDocumentationRequest>()},
      {"AddNotificationRequest", &structs::Info<structs::AddNotificationRequest>()},
      {"MachinesBody", &structs::Info<structs::MachinesBody>()},
  };
  for (const auto& [name, info] : records) {
    std::set<std::string> fields;
    for (const auto& field : *info) fields.emplace(field.key);
    const Json properties = document["components"]["schemas"][name].value("properties", Json::object());
    std::set<std::string> documented;
    for (const auto& [key, _] : properties.items()) documented.insert(key);
    EXPECT_EQ(documented, fields) << name;
  }
}

}  // namespace
