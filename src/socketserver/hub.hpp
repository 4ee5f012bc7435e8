#pragma once
// The hub: the one thread through which every socket event passes. Readers post events into one FIFO
// {register, message, unregister}; each reader continues only when the hub has taken its event, so a
// connection's events reach the hub in order and a busy hub slows the readers instead of piling up
// work. The hub keeps presence and session freshness, decodes inbound messages, checks the permission
// each command needs and calls the command's operation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "socketclients/socketclients.hpp"

namespace socketserver {

// The acting connection of a command: its session (stored id) and user as admission fixed them.
struct HubContext {
  platform::http::WsConnectionPtr conn;
  socketclients::SocketClientPtr client;
  std::string userId;
  std::string sessionId;
};

// An inbound command's operation. Runs on the hub thread. The hub has already checked the command's
// permission and that every key the command's table names is present with its JSON type (for the
// commands that pass the whole body on, only "category" where the permission needs it). The body is
// an object with keys in ascending order. An exception thrown here is caught and logged by the hub.
using CommandHandler = std::function<void(const HubContext&, const nlohmann::json& body)>;

// Installs the operation for an inbound command number, replacing any earlier one. Returns false for a
// number that is not a command (the handler is then dropped). Thread-safe; meant for start-up.
bool SetCommandHandler(int cmd, CommandHandler handler);

// Body readers for operations: the value when the key is present with that JSON type, else nullopt.
// Every JSON number counts as a number; BodyInteger drops the fraction (nullopt beyond 64 bits).
std::optional<std::string> BodyString(const nlohmann::json& body, std::string_view key);
std::optional<double> BodyNumber(const nlohmann::json& body, std::string_view key);
std::optional<std::int64_t> BodyInteger(const nlohmann::json& body, std::string_view key);
std::optional<bool> BodyBool(const nlohmann::json& body, std::string_view key);

// Events from the readers; none blocks, any thread. `taken` is called (on the hub thread) when the hub
// takes the event, before it handles it.
void PostRegister(platform::http::WsConnectionPtr conn, std::function<void()> taken);
void PostMessage(platform::http::WsConnectionPtr conn, std::string text, std::function<void()> taken);
void PostUnregister(platform::http::WsConnectionPtr conn);

// Takes events one at a time, forever. Start exactly once, on a thread of its own.
[[noreturn]] void RunHub();

}  // namespace socketserver
