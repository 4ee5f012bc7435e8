#pragma once
// The hub: the one thread through which every socket event passes. Readers post events into one FIFO
// {register, message, unregister}; each reader continues only when the hub has taken its event, so a
// connection's events reach the hub in order and a busy hub slows the readers instead of piling up
// work. The hub registers connections and reports presence (through presence::Presence), decodes
// inbound messages, checks each command's permission rule and body schema (commands.hpp) and calls the
// command's handler. main owns the one Hub and runs it on a thread of its own; tests build their own
// with fakes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/metrics.hpp"
#include "modules/presence/presence.hpp"
#include "platform/http.hpp"
#include "socketserver/commands.hpp"

namespace socketserver {

// The connection value that admission sets, alone, when the session or its user could not be read:
// the hub closes such a connection with SocketCloseCodeTryAgainLater instead of 4001.
inline constexpr const char* kAdmissionUnavailable = "databaseUnavailable";

// The permission checks the hub makes before it calls a handler.
class PermissionCheck {
 public:
  virtual ~PermissionCheck() = default;
  virtual bool HasPermission(const std::string& userId, const std::string& permission) = 0;
  // `permission` with its "XY" replaced by the lower-cased category.
  virtual bool HasXYPermission(const std::string& userId, const std::string& permission,
                               const std::string& category) = 0;
};

// The production checks: the user's role as stored (systempermissions). A failed read holds nothing.
class StoredPermissions final : public PermissionCheck {
 public:
  bool HasPermission(const std::string& userId, const std::string& permission) override;
  bool HasXYPermission(const std::string& userId, const std::string& permission, const std::string& category) override;
};

class Hub {
 public:
  // Every reference must outlive the hub. `commands` is the table it dispatches by (InboundCommands()
  // in production); a number in it twice keeps the first entry.
  Hub(HubServices& services, presence::Presence& presence, PermissionCheck& permissions, CommandTable commands);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Events from the readers; none blocks, any thread. `taken` is called (on the hub thread) when the hub
  // takes the event, before it handles it.
  void PostRegister(platform::http::WsConnectionPtr conn, std::function<void()> taken);
  void PostMessage(platform::http::WsConnectionPtr conn, std::string text, std::function<void()> taken);
  void PostUnregister(platform::http::WsConnectionPtr conn);

  // Takes events one at a time until stop(), on the calling thread (the hub thread); one run at a time.
  // An exception from handling one event is logged ("Hub failed to handle a socket event, err: %s") and
  // the hub goes on with the next.
  void run();
  // Makes run() return after the event in hand (or at once when it is not running yet); events still
  // queued stay queued for a later run(). Any thread.
  void stop();

  // Writes the hub's families: events taken by kind and command number, their handling time by kind,
  // and the events waiting. Any thread.
  void writeMetrics(base::metrics::Writer& out) const;

  // What the hub is doing, for readiness: the event in hand and the events still waiting.
  struct Activity {
    std::optional<std::chrono::steady_clock::time_point> inHandSince;  // when the event in hand was taken
    std::size_t waiting = 0;                                           // events posted, not taken yet
    std::optional<std::chrono::steady_clock::time_point> oldestPosted;  // the first waiting event's post
  };
  // A snapshot; any thread.
  Activity activity() const;

  // A command with the body keys its rule reads, worked out once instead of for every message.
  struct Entry {
    Command command;
    std::vector<std::string> ruleKeys;
  };

 private:
  struct Event {
    enum class Kind { Register, Message, Unregister };
    Kind kind;
    platform::http::WsConnectionPtr conn;
    std::string text;
    std::function<void()> taken;
    std::chrono::steady_clock::time_point posted{};
  };

  void post(Event event);
  // The next event, or nullopt once stopped.
  std::optional<Event> take();

  void handle(const Event& event);
  void registerClient(const platform::http::WsConnectionPtr& conn);
  void unregisterClient(const platform::http::WsConnectionPtr& conn);
  void handleMessage(const platform::http::WsConnectionPtr& conn, const std::string& text);
  bool permitted(const PermissionRule& rule, const std::string& userId, const nlohmann::json& body);

  HubServices& services_;
  presence::Presence& presence_;
  PermissionCheck& permissions_;
  const std::map<int, Entry> commands_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // One FIFO for all three kinds. It never grows past one pending event per reader plus one unregister
  // per connection, because a reader posts its next event only after `taken` ran.
  std::deque<Event> events_;  // guarded by mutex_
  bool stopped_ = false;      // guarded by mutex_; a stop not yet seen by run()
  // When the event being handled was taken; unset while the hub waits for one.
  std::optional<std::chrono::steady_clock::time_point> inHandSince_;  // guarded by mutex_

  // Hub thread only: the client of every connection the hub has seen opened, by connection id, so a
  // message finds its client without a registry walk.
  std::unordered_map<std::uint64_t, socketclients::SocketClientPtr> clientsByConn_;

  // Hub thread only: the number of the command the message in hand named, once it is found in the table
  // (-1 before, and for a message that names none of them).
  int handledCmd_ = -1;
  // Written by the hub thread, read by scrapes.
  base::metrics::KeyedCounters eventCounts_{128};  // key: the kind + 1 above the command number + 1
  base::metrics::Histogram eventDuration_[3] = {base::metrics::Histogram(base::metrics::kLatencyBounds),
                                                base::metrics::Histogram(base::metrics::kLatencyBounds),
                                                base::metrics::Histogram(base::metrics::kLatencyBounds)};
};

// How long the hub may keep one event in hand, or leave posted events untaken, and still count as ready.
inline constexpr std::chrono::seconds kHubStallLimit{5};

// Empty when the hub is idle (nothing in hand, nothing waiting longer than `limit`) or took the event in
// hand less than `limit` before `now`; otherwise why it is not ready ("busy with one event for 7 s").
std::string HubStall(const Hub::Activity& activity, std::chrono::steady_clock::time_point now,
                     std::chrono::seconds limit = kHubStallLimit);

}  // namespace socketserver
