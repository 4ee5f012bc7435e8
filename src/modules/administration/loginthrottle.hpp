#pragma once
// Throttling of password guessing at the login. Failures are counted per account and per client
// address in a sliding window; an account or address that reaches its limit is locked out for a while,
// and a locked attempt is refused before its password is compared, so it costs no bcrypt. An account's
// lock-out doubles each time a failure follows one; an address's lock-out has one fixed length. The
// counts live in memory only, in two tables bounded by least recent use. main owns the one throttle;
// any worker thread may use it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"

namespace administration {

class LoginThrottle {
 public:
  struct Limits {
    std::size_t accountFailures = 10;    // the failure that reaches this count in `window` locks the account
    std::size_t addressFailures = 100;   // the same for a client address
    std::chrono::seconds window{15 * 60};
    std::chrono::seconds firstLock{30};        // an account's first lock-out; each later one doubles ...
    std::chrono::seconds maxLock{15 * 60};     // ... up to this
    std::chrono::seconds addressLock{15 * 60};  // every lock-out of an address
    std::size_t maxEntries = 10000;             // accounts and addresses kept, each
  };

  enum class Outcome {
    kFailed,     // a wrong password, or a user name that does not exist
    kSucceeded,  // the account's count starts again
    kNeither,    // the attempt ended otherwise (a deactivated account, a failed store)
  };

  // One admitted attempt. Tell the throttle how it ended with finish(); an attempt dropped unfinished
  // ends as kNeither. Movable, not copyable; must not outlive its throttle.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();
    // Records the outcome once; later calls do nothing.
    void finish(Outcome outcome);

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string account, std::string username, std::string address);
    LoginThrottle* throttle_;  // null once finished or moved from
    std::string account_;
    std::string username_;
    std::string address_;
  };

  // `clock` must outlive the throttle.
  explicit LoginThrottle(base::Clock& clock) : LoginThrottle(clock, Limits{}) {}
  LoginThrottle(base::Clock& clock, Limits limits);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Admits an attempt on `account` (the key its failures are counted under) from `address`, or gives
  // the seconds to send in "Retry-After": what is left of the longer lock-out, or 1 when as many
  // attempts as could still fail before the limit are already under way for an account or address
  // with failures on record. `username` is the name as sent, for the lock-out log line. A refusal
  // records nothing.
  std::expected<Attempt, std::chrono::seconds> admit(std::string_view account, std::string_view username,
                                                     std::string_view address);

  // The number of accounts and addresses kept (at most Limits::maxEntries each).
  std::size_t trackedAccounts() const;
  std::size_t trackedAddresses() const;

 private:
  using TimePoint = structs::TimePoint;

  struct Entry {
    std::vector<TimePoint> failures;  // in the window, oldest first (fewer than the limit); emptied by a lock-out
    std::uint64_t failed = 0;        // for the log line: those in the window, and all since a lock-out
    unsigned lockOuts = 0;           // since the entry was last fresh
    TimePoint lockedUntil{};
    std::chrono::seconds lockLength{0};
    unsigned inFlight = 0;           // admitted attempts not finished yet
  };

  // What one table counts under, and how it locks.
  struct Policy {
    std::size_t failures;
    std::chrono::seconds firstLock;
    std::chrono::seconds maxLock;
    bool escalates;  // any failure after a lock-out locks again, for twice as long
  };

  // Entries by key, most recently used first; the least recently used goes when a new one would pass
  // the bound.
  class Table {
   public:
    explicit Table(std::size_t maxEntries) : maxEntries_(maxEntries) {}
    Entry* find(const std::string& key);  // moves it to the front
    Entry& findOrAdd(const std::string& key);
    void eraseIfIdle(const std::string& key);
    std::size_t size() const { return index_.size(); }

   private:
    using Order = std::list<std::pair<std::string, Entry>>;
    const std::size_t maxEntries_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> index_;
  };

  struct LockOut {
    std::chrono::seconds length;
    std::uint64_t failures;
  };

  void finish(const Attempt& attempt, Outcome outcome);
  // Forgets failures older than the window, and a past lock-out a whole window after it ended.
  void expire(Entry& entry, TimePoint now) const;
  std::chrono::seconds wait(const Entry& entry, const Policy& policy, TimePoint now) const;
  std::optional<LockOut> fail(Entry& entry, const Policy& policy, TimePoint now) const;

  base::Clock& clock_;
  const Limits limits_;
  const Policy accountPolicy_;
  const Policy addressPolicy_;
  mutable std::mutex mutex_;
  Table accounts_;   // guarded by mutex_
  Table addresses_;  // guarded by mutex_
};

}  // namespace administration
