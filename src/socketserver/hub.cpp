/*
 * Queues socket events posted from any thread and handles them one by one on the thread that calls
 * run(). post() stamps and appends an event, take() hands over the oldest, and run() passes it to
 * the register, message or unregister handler, then counts and times it. Registration records a
 * client by connection id; messages look it up there, and unregistering removes it. mutex_ covers
 * the queue, the stop flag and the time of the event in hand, which activity() and writeMetrics()
 * read from other threads. The client map and handledCmd_ have no lock because they are used on
 * the hub thread alone.
 */
#include "socketserver/hub.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "base/protocol.hpp"
#include "modules/logger/logger.hpp"
#include "modules/systempermissions/systempermissions.hpp"
#include "platform/wsbatch.hpp"
#include "socketclients/envelope.hpp"

namespace socketserver {
namespace {

using platform::http::WsConnectionPtr;
using socketclients::SocketClient;

std::map<int, Hub::Entry> byNumber(CommandTable commands) {
  std::map<int, Hub::Entry> out;
  for (auto& command : commands) {
    // The rule keys and the number are read before the command is moved into its entry; afterwards
    // its strings and vectors can no longer be relied on.
    std::vector<std::string> ruleKeys = RuleKeys(command.permission);
    const int number = command.number;
    // emplace leaves an existing entry as it is, which is how the first of two commands with the
    // same number wins.
    out.emplace(number, Hub::Entry{std::move(command), std::move(ruleKeys)});
  }
  return out;
}

// An absent value and an empty one look the same to callers: both come back as an empty string.
std::string connValue(const WsConnectionPtr& conn, const char* key) {
  const auto& locals = conn->locals();
  auto it = locals.find(key);
  return it == locals.end() ? std::string() : it->second;
}

// The identity admission gave the connection; both ids empty when it gave none.
base::Caller callerOf(const WsConnectionPtr& conn) {
  return base::Caller{connValue(conn, "userId"), connValue(conn, "sessionId"), {}};
}

bool identified(const base::Caller& caller) { return !caller.sessionId.empty() && !caller.userId.empty(); }

void logBadBody(int cmd, const std::string& key, JsonType type) {
  logger::Error("Ignoring command %d: body key \"%s\" is missing or not a %s", cmd, key, JsonTypeName(type));
}

// False for an absent key as well as for a wrong type. A String check that passed is what lets
// permitted() take the value by reference without an exception.
bool hasKey(const nlohmann::json& body, const std::string& key, JsonType type) {
  auto it = body.find(key);
  return it != body.end() && HasJsonType(*it, type);
}

// Indexed by the numeric value of Event::Kind, so the order must follow that enum; the names are
// also the metric labels.
constexpr const char* kKindNames[] = {"register", "message", "unregister"};

// Kind and command in one non-zero key; command -1 (none, or not in the table) is stored as 0.
std::uint32_t eventKey(int kind, int cmd) {
  // The command takes the low 20 bits, so numbers from 0 to 1048574 stay distinct. A message (kind
  // 1) with command 5 gives (2 << 20) | 6 = 2097158; writeMetrics() undoes this.
  return (static_cast<std::uint32_t>(kind + 1) << 20) | static_cast<std::uint32_t>((cmd + 1) & 0xFFFFF);
}

}  // namespace

bool StoredPermissions::HasPermission(const std::string& userId, const std::string& permission) {
  return systempermissions::HasPermission(userId, permission);
}

bool StoredPermissions::HasXYPermission(const std::string& userId, const std::string& permission,
                                        const std::string& category) {
  return systempermissions::HasXYPermission(userId, permission, category);
}

Hub::Hub(HubServices& services, presence::Presence& presence, PermissionCheck& permissions, CommandTable commands)
    : services_(services), presence_(presence), permissions_(permissions), commands_(byNumber(std::move(commands))) {}

// ---- The event queue -----------------------------------------------------------------------------

void Hub::post(Event event) {
  event.posted = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken hub thread does not run straight into a
  // mutex still held here.
  ready_.notify_one();
}

std::optional<Hub::Event> Hub::take() {
  std::unique_lock lock(mutex_);
  // Coming back for the next event is what ends the previous one, so the time in hand covers the
  // whole handling, metrics included.
  inHandSince_.reset();
  ready_.wait(lock, [this] { return stopped_ || !events_.empty(); });
  // Looked at before the queue, so a stop wins over waiting events and leaves them in place.
  if (stopped_) {
    stopped_ = false;  // this run ends; a later run() takes events again
    return std::nullopt;
  }
  Event event = std::move(events_.front());
  events_.pop_front();
  // Set under the same lock as the pop, so activity() cannot see an event that is neither waiting
  // nor in hand.
  inHandSince_ = std::chrono::steady_clock::now();
  return event;
}

Hub::Activity Hub::activity() const {
  std::lock_guard lock(mutex_);
  Activity a;
  a.inHandSince = inHandSince_;
  a.waiting = events_.size();
  if (!events_.empty()) a.oldestPosted = events_.front().posted;
  return a;
}

std::string HubStall(const Hub::Activity& activity, std::chrono::steady_clock::time_point now,
                     std::chrono::seconds limit) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // An event in hand decides alone, however long others have waited. With a limit of 5 s, one held
  // for 7.4 s gives "busy with one event for 7 s", since the cast drops the fraction; exactly 5 s
  // already counts as a stall.
  if (activity.inHandSince) {
    const auto held = now - *activity.inHandSince;
    if (held < limit) return {};
    return logger::Sprintf("busy with one event for %d s", duration_cast<seconds>(held).count());
  }
  // Nothing in hand: posted events are taken at once by a running hub, so one left waiting means the
  // hub does not run.
  if (!activity.oldestPosted || now - *activity.oldestPosted < limit) return {};
  // Three waiting events, the oldest posted 6 s ago, give "3 events waiting, none taken for 6 s".
  return logger::Sprintf("%d events waiting, none taken for %d s", activity.waiting,
                         duration_cast<seconds>(now - *activity.oldestPosted).count());
}

void Hub::PostRegister(WsConnectionPtr conn, std::function<void()> taken) {
  post(Event{Event::Kind::Register, std::move(conn), {}, std::move(taken)});
}

void Hub::PostMessage(WsConnectionPtr conn, std::string text, std::function<void()> taken) {
  post(Event{Event::Kind::Message, std::move(conn), std::move(text), std::move(taken)});
}

// Carries no callback, so nobody is told when it is taken; run() tests for that before calling.
void Hub::PostUnregister(WsConnectionPtr conn) { post(Event{Event::Kind::Unregister, std::move(conn), {}, {}}); }

void Hub::stop() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex so that the hub cannot miss the wake-up between testing its wait
    // condition and going to sleep.
    stopped_ = true;
  }
  ready_.notify_all();
}

// The one place where an exception from the handling of an event ends: nothing a command or a
// registration throws reaches the readers or stops the hub.
void Hub::run() {
  while (auto event = take()) {
    // Runs without mutex_ held, so the callback may lead to another post at once. It is outside
    // the try block below and must not throw.
    if (event->taken) event->taken();
    const auto started = std::chrono::steady_clock::now();
    // Reset for each event, or a message that fails before its command is found would be counted
    // under the previous command.
    handledCmd_ = -1;
    try {
      handle(*event);
    } catch (const std::exception& e) {
      logger::Error("Hub failed to handle a socket event, err: %s", std::string(e.what()));
    } catch (...) {
      logger::Error("Hub failed to handle a socket event, err: %s", "unknown exception");
    }
    const int kind = static_cast<int>(event->kind);
    // Placed after the catch blocks, so events whose handling threw are counted and timed too.
    eventCounts_.add(eventKey(kind, event->kind == Event::Kind::Message ? handledCmd_ : -1));
    eventDuration_[kind].observe(std::chrono::steady_clock::now() - started);
  }
}

void Hub::writeMetrics(base::metrics::Writer& out) const {
  out.family("opsdesk_hub_events_total", "counter",
             "Socket events the hub handled, by kind and command number (\"none\" for registrations and for "
             "messages that named no known command).");
  eventCounts_.forEach([&](std::uint32_t key, std::uint64_t count) {
    const int kind = static_cast<int>(key >> 20) - 1;
    const int cmd = static_cast<int>(key & 0xFFFFF) - 1;
    // Keeps a key with an unexpected kind from indexing outside kKindNames.
    if (kind < 0 || kind > 2) return;
    out.sample("opsdesk_hub_events_total",
               {{"kind", kKindNames[kind]}, {"cmd", cmd < 0 ? std::string("none") : std::to_string(cmd)}}, count);
  });
  out.family("opsdesk_hub_event_duration_seconds", "histogram", "Time the hub spent on one socket event, by kind.");
  for (int kind = 0; kind < 3; ++kind) {
    out.histogram("opsdesk_hub_event_duration_seconds", {{"kind", kKindNames[kind]}}, eventDuration_[kind]);
  }
  std::size_t waiting;
  {
    // Held just long enough to copy the size; the output is written without blocking readers or
    // the hub.
    std::lock_guard lock(mutex_);
    waiting = events_.size();
  }
  out.gauge("opsdesk_hub_events_waiting", "Socket events posted and not yet taken by the hub.",
            static_cast<double>(waiting));
}

void Hub::handle(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Register: {
      // The presence messages of one registration leave together: one write per connection.
      platform::http::WsSendBatch batch;
      registerClient(event.conn);
      break;
    }
    case Event::Kind::Message:
      handleMessage(event.conn, event.text);
      break;
    case Event::Kind::Unregister: {
      platform::http::WsSendBatch batch;
      unregisterClient(event.conn);
      break;
    }
  }
}

// ---- Registration --------------------------------------------------------------------------------

void Hub::registerClient(const WsConnectionPtr& conn) {
  auto client = std::make_shared<SocketClient>(conn);
  // Stored before any check, so a refused connection is also found by later messages, which see it
  // closing, and is erased on unregister.
  clientsByConn_[conn->id()] = client;
  // Tested before the identity: admission sets this value alone, so such a connection has no ids
  // and would otherwise be told it is unauthorized.
  if (!connValue(conn, kAdmissionUnavailable).empty()) {
    client->SendTryAgainLaterCloseMessage();
    return;
  }
  const base::Caller caller = callerOf(conn);
  if (!identified(caller)) {
    client->SendUnauthorizedCloseMessage();
    return;
  }
  // Read before the client joins the registry: a session that cannot be read is neither expired nor
  // valid, so its connection is asked to come back and is never registered nor reported online.
  auto expired = presence_.SessionExpired(caller.sessionId);
  if (!expired) {
    logger::Error("Failed to read session of user %s at registration: %s", caller.userId, expired.error().message);
    client->SendTryAgainLaterCloseMessage();
    return;
  }
  // Set only once the session could be read. A non-empty SessionId is how unregisterClient()
  // recognises a registered connection.
  client->SessionId = caller.sessionId;
  client->UserId = caller.userId;
  services_.registry.AddSocketClient(client);

  if (*expired) {
    client->SendUnauthorizedCloseMessage();
    presence_.DeleteSession(caller.sessionId);
    return;
  }
  presence_.CameOnline(caller);
}

void Hub::unregisterClient(const WsConnectionPtr& conn) {
  // Only a connection that was registered has a presence to end.
  auto found = clientsByConn_.find(conn->id());
  // Worked out before the erase, which invalidates the iterator and may release the client.
  const bool registered = found != clientsByConn_.end() && !found->second->SessionId.empty();
  if (found != clientsByConn_.end()) clientsByConn_.erase(found);
  services_.registry.DeleteClientByConn(conn);
  if (!registered) return;
  presence_.WentOffline(callerOf(conn));
}

// ---- Inbound messages ----------------------------------------------------------------------------

bool Hub::permitted(const PermissionRule& rule, const std::string& userId, const nlohmann::json& body) {
  // Recurses for AnyOf and ByPrefix. The rule's keys must already be checked as strings, because
  // at() and get_ref() throw on a missing key or another type.
  switch (rule.kind) {
    case PermissionRule::Kind::None:
      return true;
    case PermissionRule::Kind::System:
      return permissions_.HasPermission(userId, rule.permission);
    case PermissionRule::Kind::Category: {
      // With key "topic", prefix "/group-tasks/" and toSlash, the value "/group-tasks/sales/7"
      // names "sales", and "XY" in the permission is replaced by that.
      const auto category = CategoryOf(rule.category, body.at(rule.category.key).get_ref<const std::string&>());
      if (!category) return true;
      return permissions_.HasXYPermission(userId, rule.permission, std::string(*category));
    }
    case PermissionRule::Kind::AnyOf:
      // Stops at the first rule that holds, sparing the remaining permission lookups; an empty
      // list refuses.
      for (const auto& any : rule.anyOf) {
        if (permitted(any, userId, body)) return true;
      }
      return false;
    case PermissionRule::Kind::ByPrefix: {
      const std::string& value = body.at(rule.key).get_ref<const std::string&>();
      // The first match decides even if its rule refuses, so a longer prefix must stand before a
      // shorter one that begins it: "/a" listed ahead of "/a/b" would hide it.
      for (const auto& c : rule.cases) {
        if (value.starts_with(c.prefix)) return permitted(c.rule, userId, body);
      }
      return true;
    }
  }
  return false;
}

// A message passes a series of gates and any failure returns before the handler. A missing
// permission is answered to the session; the other refusals are just logged.
void Hub::handleMessage(const WsConnectionPtr& conn, const std::string& text) {
  auto decoded = socketclients::DecodeReceivedMessage(text);
  if (!decoded) {
    logger::Error("Failed to unmarshal received msg, err: %s", decoded.error().message);
    return;
  }
  const socketclients::ReceivedMessage& message = *decoded;
  if (logger::DebugEnabled()) {
    logger::Debug("Received message: %v %v", socketclients::DescribeReceivedMessage(message), message.Cmd);
  }

  const base::Caller caller = callerOf(conn);
  if (!identified(caller)) {
    logger::Error("Ignoring command %d from a connection without session", message.Cmd);
    return;
  }
  auto found = clientsByConn_.find(conn->id());
  // A connection that was sent a close frame (session expired, logged out, user removed) is on its way
  // out: what it still sends is not acted on.
  if (found == clientsByConn_.end() || found->second->closing()) {
    logger::Error("Ignoring command %d from a closing connection", message.Cmd);
    return;
  }

  auto entry = commands_.find(message.Cmd);
  if (entry == commands_.end()) {
    logger::Error("Received unknown message: %v", socketclients::DescribeReceivedMessage(message));
    return;
  }
  // Set once the number is known to be in the table, so arbitrary numbers from clients all count
  // as "none", while commands refused below still count under their own number.
  handledCmd_ = message.Cmd;
  const Command& command = entry->second.command;
  const nlohmann::json& body = message.Body;

  // The rule's own keys first: nothing else of the body is looked at before the permission holds.
  for (const auto& key : entry->second.ruleKeys) {
    if (!hasKey(body, key, JsonType::String)) return logBadBody(message.Cmd, key, JsonType::String);
  }
  if (!permitted(command.permission, caller.userId, body)) {
    services_.outbox.SendMessageOnlyToSessionId(caller.sessionId, utils::SentCmdErrorNoPermissions, nullptr);
    return;
  }
  for (const BodyKey& key : command.body) {
    // Optional keys accept any value or none, so there is nothing to test; the operation itself
    // checks the keys of a passed-on body.
    if (!key.checkedByHub || !key.required) continue;
    if (!hasKey(body, key.name, key.type)) return logBadBody(message.Cmd, key.name, key.type);
  }
  // The call holds references to locals of this function, so a handler must copy whatever it needs
  // after it returns. What it throws ends in run().
  command.run(CommandCall{caller, conn, body, services_});
}

}  // namespace socketserver
