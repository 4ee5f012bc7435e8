#pragma once
// The inbound command table: one entry per command the /ws clients may send, with its number, name,
// permission rule, the typed schema of its body and its handler. The hub checks the rule and the schema
// before it calls a handler; a handler gets its arguments as typed, already checked values. The same
// table generates the protocol reference (protocoldoc.hpp, docs/socket-protocol.md).
//
// Adding a command: one entry in InboundCommands() (commands.cpp) built with Typed<Args>() or
// PassedOn(), and its handler beside it.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/caller.hpp"
#include "modules/grouptasks/runtime.hpp"
#include "platform/http.hpp"
#include "socketclients/outbox.hpp"
#include "socketclients/registry.hpp"

namespace socketserver {

// ---- Permission rules ------------------------------------------------------------------------------

// Where a category-dependent rule reads its category: the string value of body key `key`, less
// `prefix` at its front and, with `toSlash`, less everything from the first '/' after it. A value that
// does not start with `prefix`, or (with a prefix) has nothing after it, names no category, and the
// rule then asks for nothing (so a rule on "topic" with prefix "/group-tasks/" guards only a
// category's topics, and "/group-tasks/" alone needs no right).
struct CategorySource {
  std::string key = "category";
  std::string prefix;
  bool toSlash = false;
};

struct PrefixCase;

struct PermissionRule {
  enum class Kind {
    None,      // anybody with a session
    System,    // `permission` as it is
    Category,  // `permission` with "XY" replaced by the lower-cased category (systempermissions)
    AnyOf,     // at least one of `anyOf`
    ByPrefix,  // the rule of the first of `cases` whose prefix begins the string value of body key `key`;
               // a value that none begins asks for nothing
  };
  Kind kind = Kind::None;
  std::string permission;
  CategorySource category;
  std::vector<PermissionRule> anyOf;
  std::string key;
  std::vector<PrefixCase> cases;
};

struct PrefixCase {
  std::string prefix;
  PermissionRule rule;
};

PermissionRule NoPermission();
PermissionRule SystemPermission(std::string permission);
PermissionRule CategoryPermission(std::string permission, CategorySource from = {});
PermissionRule AnyPermissionOf(std::vector<PermissionRule> rules);
PermissionRule PermissionByPrefix(std::string key, std::vector<PrefixCase> cases);

// The category that body value `value` names under `from`; nullopt when it names none.
std::optional<std::string_view> CategoryOf(const CategorySource& from, std::string_view value);

// The body keys a rule reads before it can be checked (the category keys and the ByPrefix key), in rule
// order, each once.
std::vector<std::string> RuleKeys(const PermissionRule& rule);
// The rule in words, for the protocol reference: "none", `"x.y"`, `"group_tasks.overview.XY.view" for
// "category"`, "any of: ...", `by "topic": beginning with "/a": ...; other values: none` (a compound rule
// inside a case in brackets).
std::string DescribeRule(const PermissionRule& rule);

// ---- Body schema -----------------------------------------------------------------------------------

enum class JsonType { String, Number, Boolean, Object, Any };

// "string", "number", "boolean", "object", "any value".
const char* JsonTypeName(JsonType type);
// Whether `value` has that JSON type (every JSON number is a number; Any accepts everything).
bool HasJsonType(const nlohmann::json& value, JsonType type);

struct BodyKey {
  std::string name;  // matched exactly, letter case included
  JsonType type;
  // False for a value that may be absent (Any values only): the handler then sees null.
  bool required = true;
  // False for the keys of a command whose body is passed on whole: its operation reads and checks them
  // itself (they are listed for the protocol reference).
  bool checkedByHub = true;
};

// ---- Handlers ----------------------------------------------------------------------------------------

// What command handlers reach besides their arguments. main owns every member.
struct HubServices {
  socketclients::Registry& registry;
  socketclients::Outbox& outbox;
  grouptasks::Runtime& groupTasks;  // its outbox is `outbox`
};

// One call of a handler, on the hub thread.
struct CommandCall {
  const base::Caller& caller;                   // the sending connection's user and session
  const platform::http::WsConnectionPtr& conn;  // the sending connection
  const nlohmann::json& body;                   // the received body (an object, keys in ascending order)
  HubServices& services;
};

struct Command {
  int number = 0;
  std::string name;  // the constant's name, "ReceivedCmdStartGroupTasks"
  PermissionRule permission;
  std::vector<BodyKey> body;
  std::string does;  // what the hub does, for the protocol reference
  // Runs after the rule and every key the hub checks have passed. An exception is caught by the hub.
  std::function<void(const CommandCall&)> run;
};
using CommandTable = std::vector<Command>;

// The server's table, in command order. Handlers call the domain through the HubServices of the call.
const CommandTable& InboundCommands();

// ---- Typed entries -----------------------------------------------------------------------------------

// One key of a typed body and the member of `Args` it fills.
template <class Args>
class Field {
 public:
  Field(std::string name, std::string Args::*member)
      : key_{std::move(name), JsonType::String},
        set_([member](Args& args, const nlohmann::json& v) { args.*member = v.get<std::string>(); }) {}
  Field(std::string name, double Args::*member)
      : key_{std::move(name), JsonType::Number},
        set_([member](Args& args, const nlohmann::json& v) { args.*member = v.get<double>(); }) {}
  Field(std::string name, bool Args::*member)
      : key_{std::move(name), JsonType::Boolean},
        set_([member](Args& args, const nlohmann::json& v) { args.*member = v.get<bool>(); }) {}
  // `type` is Object, or Any (which may be absent: the member is then null).
  Field(std::string name, nlohmann::json Args::*member, JsonType type)
      : key_{std::move(name), type, type != JsonType::Any},
        set_([member](Args& args, const nlohmann::json& v) { args.*member = v; }) {}

  const BodyKey& key() const { return key_; }
  // Fills the member from a body that passed the schema.
  void fill(Args& args, const nlohmann::json& body) const {
    auto it = body.find(key_.name);
    set_(args, it == body.end() ? nlohmann::json(nullptr) : *it);
  }

 private:
  BodyKey key_;
  std::function<void(Args&, const nlohmann::json&)> set_;
};

// A command whose handler takes the values of `fields` as an `Args`; the hub checks every field.
template <class Args>
Command Typed(int number, std::string name, PermissionRule permission, std::vector<Field<Args>> fields,
              std::string does, void (*handler)(const CommandCall&, const Args&)) {
  Command command{number, std::move(name), std::move(permission), {}, std::move(does), {}};
  for (const auto& field : fields) command.body.push_back(field.key());
  command.run = [fields = std::move(fields), handler](const CommandCall& call) {
    Args args{};
    for (const auto& field : fields) field.fill(args, call.body);
    handler(call, args);
  };
  return command;
}

// A command whose operation takes the whole body and checks `keys` itself, answering a bad body in its
// own way; the hub checks only what the rule needs.
Command PassedOn(int number, std::string name, PermissionRule permission, std::vector<BodyKey> keys, std::string does,
                 void (*handler)(const CommandCall&));

}  // namespace socketserver
