#include "socketserver/hub.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modules/logger/logger.hpp"
#include "modules/structs/socket.hpp"
#include "base/time.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "base/protocol.hpp"
#include "platform/wsbatch.hpp"
#include "socketclients/store.hpp"

namespace socketserver {
namespace {

using platform::http::WsConnectionPtr;
using socketclients::SocketClient;
using socketclients::SocketClientPtr;

constexpr auto kSessionLifetime = std::chrono::seconds(604800);

// ---- The event queue -----------------------------------------------------------------------------

struct HubEvent {
  enum class Kind { Register, Message, Unregister };
  Kind kind;
  WsConnectionPtr conn;
  std::string text;
  std::function<void()> taken;
};

// One FIFO for all three kinds. It never grows past one pending event per reader plus one unregister
// per connection, because a reader posts its next event only after `taken` ran.
class HubQueue {
 public:
  void post(HubEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  HubEvent take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty(); });
    HubEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<HubEvent> events_;  // guarded by mutex_
};

HubQueue& queue() {
  static HubQueue q;
  return q;
}

// ---- The dispatch table --------------------------------------------------------------------------

enum class Rule { None, Permission, CategoryPermission };
enum class Type { String, Number, Bool, Object };

struct Key {
  const char* name;
  Type type;
};

struct Command {
  Rule rule = Rule::None;
  const char* permission = "";
  // Keys the hub checks before calling the operation. Commands that pass the whole body on leave the
  // checking to their operation, which answers a bad body in its own way.
  std::vector<Key> keys;
};

const std::map<int, Command>& commands() {
  using namespace utils;
  constexpr Type S = Type::String, N = Type::Number, B = Type::Bool, O = Type::Object;
  static const std::map<int, Command> table = {
      {ReceivedCmdStartGroupTasks,
       {Rule::CategoryPermission,
        "group_tasks.overview.XY.new_task",
        {{"id", S}, {"groupName", S}, {"description", S}, {"numberOfSteps", N}, {"rememberId", S}}}},
      {ReceivedCmdTaskFailedTryAgainRunTaskStep,
       {Rule::None, "", {{"groupTaskId", S}, {"category", S}, {"groupId", S}, {"step", N}, {"taskStepId", S}}}},
      {ReceivedCmdTaskContinueTaskStep,
       {Rule::None, "", {{"groupTaskId", S}, {"category", S}, {"groupId", S}, {"step", N}, {"taskStepId", S}}}},
      {ReceivedCmdReloadGroupTasks, {Rule::CategoryPermission, "group_tasks.overview.XY.reload_group_config", {}}},
      {ReceivedCmdTaskLocking,
       {Rule::None,
        "",
        {{"lockedByUserId", S},
         {"groupTaskId", S},
         {"step", N},
         {"rememberId", S},
         {"category", S},
         {"parameterName", S}}}},
      {ReceivedCmdUpdateUserProfile, {Rule::None, "", {{"changes", O}}}},
      {ReceivedCmdAdminAreaCreateNewRole, {Rule::Permission, "admin_area.roles.create_new_role", {}}},
      {ReceivedCmdAdminAreaUpdateRole, {Rule::Permission, "admin_area.roles.update_role", {}}},
      {ReceivedCmdAdminAreaUpdateRoleSortingOrder, {Rule::Permission, "admin_area.roles.move_role_up_down", {}}},
      {ReceivedCmdAdminAreaDeleteRole, {Rule::Permission, "admin_area.roles.delete_role", {}}},
      {ReceivedCmdAllUsersUpdateUserRole,
       {Rule::Permission, "all_users.action.change_role", {{"UserId", S}, {"RoleId", S}}}},
      {ReceivedCmdAllUsersCreateNewUser, {Rule::Permission, "all_users.create_new_user", {}}},
      {ReceivedCmdAllUsersDeleteUser, {Rule::Permission, "all_users.action.delete_user", {{"UserId", S}}}},
      {ReceivedCmdAllUsersUserDeactivation,
       {Rule::Permission, "all_users.action.user_deactivation", {{"UserId", S}, {"Deactivation", B}}}},
      {ReceivedCmdScannersUseScanners, {Rule::Permission, "scanner.use_scanners", {{"ScannerId", S}}}},
      {ReceivedCmdScannersDisconnectScanner, {Rule::Permission, "scanner.use_scanners", {{"ScannerId", S}}}},
      {ReceivedCmdHandleUserActionTaskStep,
       {Rule::CategoryPermission, "group_tasks.overview.XY.reload_group_config", {}}},
      {ReceivedCmdCreateNewUserApiKey, {Rule::None, "", {{"Name", S}}}},
      {ReceivedCmdDeleteUserApiKey, {Rule::None, "", {{"Id", S}}}},
      {ReceivedCmdGroupTasksInstallPythonPackages,
       {Rule::CategoryPermission, "group_tasks.overview.XY.install_python_packages", {{"groupId", S}}}},
      {ReceivedCmdGroupTasksInstallGlobalPythonPackages,
       {Rule::Permission, "group_tasks.install_global_python_packages", {}}},
      {ReceivedCmdSubscribeToTopic, {Rule::None, "", {{"topic", S}}}},
      {ReceivedCmdDeleteAllNotifications, {Rule::None, "", {}}},
      {ReceivedCmdDeleteOneNotification, {Rule::None, "", {{"notificationId", S}}}},
      {ReceivedCmdAdminAreaManageCheckWhichCategoriesAreAvailable,
       {Rule::Permission, "admin_area.manage.check_which_categories_are_available", {}}},
      {ReceivedCmdAdminAreaManageAddLogManagerServerConnection,
       {Rule::Permission,
        "admin_area.manage.add_log_manager_server_connection",
        {{"DisplayName", S}, {"Address", S}}}},
      {ReceivedCmdAdminAreaManageDeleteLogManagerServerConnection,
       {Rule::Permission, "admin_area.manage.remove_log_manager_server_connection", {{"Id", S}}}},
  };
  return table;
}

std::mutex handlersMutex;
std::map<int, CommandHandler> handlers;  // guarded by handlersMutex

CommandHandler handlerFor(int cmd) {
  std::lock_guard lock(handlersMutex);
  auto it = handlers.find(cmd);
  return it == handlers.end() ? CommandHandler() : it->second;
}

bool hasType(const nlohmann::json& body, const char* key, Type type) {
  auto it = body.find(key);
  if (it == body.end()) return false;
  switch (type) {
    case Type::String:
      return it->is_string();
    case Type::Number:
      return it->is_number();
    case Type::Bool:
      return it->is_boolean();
    case Type::Object:
      return it->is_object();
  }
  return false;
}

const char* typeName(Type type) {
  switch (type) {
    case Type::String:
      return "string";
    case Type::Number:
      return "number";
    case Type::Bool:
      return "boolean";
    case Type::Object:
      return "object";
  }
  return "";
}

void logBadBody(int cmd, const char* key, Type type) {
  logger::Error("Ignoring command %d: body key \"%s\" is missing or not a %s", cmd, key, typeName(type));
}

// ---- Hub state (hub thread only) -----------------------------------------------------------------

// The client object of every connection the hub has seen opened, by connection id, so a message finds
// its client without a registry walk.
std::unordered_map<std::uint64_t, SocketClientPtr> clientsByConn;

std::string connValue(const WsConnectionPtr& conn, const char* key) {
  const auto& locals = conn->locals();
  auto it = locals.find(key);
  return it == locals.end() ? std::string() : it->second;
}

bool hasConnValues(const WsConnectionPtr& conn) {
  return !connValue(conn, "sessionId").empty() && !connValue(conn, "userId").empty();
}

// ---- Registration --------------------------------------------------------------------------------

void registerClient(const WsConnectionPtr& conn) {
  auto client = std::make_shared<SocketClient>(conn);
  clientsByConn[conn->id()] = client;
  if (!hasConnValues(conn)) {
    client->SendUnauthorizedCloseMessage();
    return;
  }
  client->SessionId = connValue(conn, "sessionId");
  client->UserId = connValue(conn, "userId");
  socketclients::AddSocketClient(client);

  const auto now = structs::Now();
  // A failed read counts as a session that no longer exists: the connection is served as valid.
  auto session = socketclients::store::FindSession(client->SessionId);
  if (session && now > session->ExpiresAt) {
    client->SendUnauthorizedCloseMessage();
    socketclients::store::DeleteSession(client->SessionId);
    return;
  }
  socketclients::store::TouchSession(client->SessionId, now, now + kSessionLifetime);
  socketclients::UpdateConnectedUsers(client->UserId);
  socketclients::UpdateUserSessionsForUser(client->UserId, client->SessionId);
  logger::AddSystemLog("User %v has come online", client->UserId);
}

void unregisterClient(const WsConnectionPtr& conn) {
  clientsByConn.erase(conn->id());
  socketclients::DeleteClientByConn(conn);
  if (!hasConnValues(conn)) return;
  const std::string userId = connValue(conn, "userId");
  const std::string sessionId = connValue(conn, "sessionId");
  socketclients::store::SetUserLastOnline(userId, structs::Now());
  socketclients::UpdateUserSessionsForUser(userId, sessionId);
  socketclients::UpdateConnectedUsers(userId);
  logger::AddSystemLog("User %s has gone offline", userId);
}

// ---- Inbound messages ----------------------------------------------------------------------------

void subscribeToTopic(const HubContext& ctx, const nlohmann::json& body) {
  logger::Info("Received subscribe to topic: %v", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  socketclients::SubscribeSocketClientToTopic(ctx.conn, body.at("topic").get<std::string>());
}

bool permitted(const Command& command, const std::string& userId, const nlohmann::json& body) {
  switch (command.rule) {
    case Rule::None:
      return true;
    case Rule::Permission:
      return systempermissions::HasPermission(userId, command.permission);
    case Rule::CategoryPermission:
      return systempermissions::HasXYPermission(userId, command.permission, body.at("category").get<std::string>());
  }
  return false;
}

void handleMessage(const WsConnectionPtr& conn, const std::string& text) {
  auto decoded = structs::DecodeReceivedMessage(text);
  if (!decoded) {
    logger::Error("Failed to unmarshal received msg, err: %s", decoded.error());
    return;
  }
  const structs::ReceivedMessage& message = *decoded;
  if (logger::DebugEnabled()) {
    logger::Debug("Received message: %v %v", structs::DescribeReceivedMessage(message), message.Cmd);
  }

  HubContext ctx;
  ctx.conn = conn;
  ctx.userId = connValue(conn, "userId");
  ctx.sessionId = connValue(conn, "sessionId");
  if (ctx.userId.empty() || ctx.sessionId.empty()) {
    logger::Error("Ignoring command %d from a connection without session", message.Cmd);
    return;
  }
  auto found = clientsByConn.find(conn->id());
  ctx.client = found == clientsByConn.end() ? nullptr : found->second;
  // A connection that was sent a close frame (session expired, logged out, user removed) is on its way
  // out: what it still sends is not acted on.
  if (!ctx.client || ctx.client->closing()) {
    logger::Error("Ignoring command %d from a closing connection", message.Cmd);
    return;
  }

  auto entry = commands().find(message.Cmd);
  if (entry == commands().end()) {
    logger::Error("Received unknown message: %v", structs::DescribeReceivedMessage(message));
    return;
  }
  const Command& command = entry->second;
  const nlohmann::json& body = message.Body;

  if (command.rule == Rule::CategoryPermission && !hasType(body, "category", Type::String)) {
    logBadBody(message.Cmd, "category", Type::String);
    return;
  }
  if (!permitted(command, ctx.userId, body)) {
    socketclients::SendMessageOnlyToSessionId(ctx.sessionId, utils::SentCmdErrorNoPermissions, nullptr);
    return;
  }
  for (const Key& key : command.keys) {
    if (!hasType(body, key.name, key.type)) {
      logBadBody(message.Cmd, key.name, key.type);
      return;
    }
  }

  if (message.Cmd == utils::ReceivedCmdSubscribeToTopic) {
    subscribeToTopic(ctx, body);
    return;
  }
  CommandHandler handler = handlerFor(message.Cmd);
  if (!handler) {
    logger::Error("Command %d is not available yet", message.Cmd);
    return;
  }
  handler(ctx, body);
}

void handle(const HubEvent& event) {
  switch (event.kind) {
    case HubEvent::Kind::Register: {
      // The presence messages of one registration leave together: one write per connection.
      platform::http::WsSendBatch batch;
      registerClient(event.conn);
      break;
    }
    case HubEvent::Kind::Message:
      handleMessage(event.conn, event.text);
      break;
    case HubEvent::Kind::Unregister: {
      platform::http::WsSendBatch batch;
      unregisterClient(event.conn);
      break;
    }
  }
}

}  // namespace

bool SetCommandHandler(int cmd, CommandHandler handler) {
  if (!commands().contains(cmd) || cmd == utils::ReceivedCmdSubscribeToTopic) return false;
  std::lock_guard lock(handlersMutex);
  handlers[cmd] = std::move(handler);
  return true;
}

std::optional<std::string> BodyString(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> BodyNumber(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::int64_t> BodyInteger(const nlohmann::json& body, std::string_view key) {
  auto number = BodyNumber(body, key);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  double whole = std::trunc(*number);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::optional<bool> BodyBool(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void PostRegister(WsConnectionPtr conn, std::function<void()> taken) {
  queue().post(HubEvent{HubEvent::Kind::Register, std::move(conn), {}, std::move(taken)});
}

void PostMessage(WsConnectionPtr conn, std::string text, std::function<void()> taken) {
  queue().post(HubEvent{HubEvent::Kind::Message, std::move(conn), std::move(text), std::move(taken)});
}

void PostUnregister(WsConnectionPtr conn) {
  queue().post(HubEvent{HubEvent::Kind::Unregister, std::move(conn), {}, {}});
}

void RunHub() {
  for (;;) {
    HubEvent event = queue().take();
    if (event.taken) event.taken();
    try {
      handle(event);
    } catch (const std::exception& e) {
      logger::Error("Hub failed to handle a socket event, err: %s", std::string(e.what()));
    } catch (...) {
      logger::Error("Hub failed to handle a socket event, err: %s", "unknown exception");
    }
  }
}

}  // namespace socketserver
