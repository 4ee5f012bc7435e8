#include "modules/administration/loginthrottle.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace administration {

using std::chrono::seconds;

// ---- Attempt

LoginThrottle::Attempt::Attempt(LoginThrottle* throttle, std::string account, std::string username,
                                std::string address)
    : throttle_(throttle), account_(std::move(account)), username_(std::move(username)), address_(std::move(address)) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      account_(std::move(other.account_)),
      username_(std::move(other.username_)),
      address_(std::move(other.address_)) {}

LoginThrottle::Attempt& LoginThrottle::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    finish(Outcome::kNeither);
    throttle_ = std::exchange(other.throttle_, nullptr);
    account_ = std::move(other.account_);
    username_ = std::move(other.username_);
    address_ = std::move(other.address_);
  }
  return *this;
}

LoginThrottle::Attempt::~Attempt() { finish(Outcome::kNeither); }

void LoginThrottle::Attempt::finish(Outcome outcome) {
  if (throttle_ == nullptr) return;
  std::exchange(throttle_, nullptr)->finish(*this, outcome);
}

// ---- Table

LoginThrottle::Entry* LoginThrottle::Table::find(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

LoginThrottle::Entry& LoginThrottle::Table::findOrAdd(const std::string& key) {
  if (Entry* found = find(key)) return *found;
  if (index_.size() >= maxEntries_ && !order_.empty()) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, Entry{});
  index_.emplace(key, order_.begin());
  return order_.front().second;
}

void LoginThrottle::Table::eraseIfIdle(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  const Entry& entry = it->second->second;
  if (entry.inFlight > 0 || entry.lockOuts > 0 || !entry.failures.empty()) return;
  order_.erase(it->second);
  index_.erase(it);
}

// ---- LoginThrottle

LoginThrottle::LoginThrottle(base::Clock& clock, Limits limits)
    : clock_(clock),
      limits_(limits),
      accountPolicy_{std::max<std::size_t>(limits.accountFailures, 1), limits.firstLock, limits.maxLock, true},
      addressPolicy_{std::max<std::size_t>(limits.addressFailures, 1), limits.addressLock, limits.addressLock, false},
      accounts_(std::max<std::size_t>(limits.maxEntries, 1)),
      addresses_(std::max<std::size_t>(limits.maxEntries, 1)) {}

void LoginThrottle::expire(Entry& entry, TimePoint now) const {
  if (entry.lockOuts > 0 && now >= entry.lockedUntil + limits_.window) {
    entry.lockOuts = 0;
    entry.lockedUntil = {};
    entry.lockLength = seconds{0};
    entry.failures = {};
  }
  const auto current = std::find_if(entry.failures.begin(), entry.failures.end(),
                                    [&](TimePoint failure) { return now - failure < limits_.window; });
  entry.failures.erase(entry.failures.begin(), current);
  // Before a first lock-out the failures that count are those in the window.
  if (entry.lockOuts == 0) entry.failed = entry.failures.size();
}

seconds LoginThrottle::wait(const Entry& entry, const Policy& policy, TimePoint now) const {
  if (now < entry.lockedUntil) {
    // Whole seconds, rounded up, so that a client waiting that long finds the lock-out over. A clock set
    // back never makes the wait longer than the lock-out itself.
    const auto left = std::chrono::ceil<seconds>(entry.lockedUntil - now);
    return std::clamp(left, seconds{1}, std::max(entry.lockLength, seconds{1}));
  }
  // A clean entry admits any number of attempts at once (many logins of one account in parallel are
  // fine). Once failures are on record, only as many attempts may be under way as could still fail
  // before the limit, so that a burst of parallel guesses cannot slip past a lock-out that the first
  // of them would start.
  if (entry.lockOuts == 0 && entry.failures.empty()) return seconds{0};
  const std::size_t allowance = policy.escalates && entry.lockOuts > 0
                                    ? 1
                                    : policy.failures - std::min(entry.failures.size(), policy.failures - 1);
  return entry.inFlight >= allowance ? seconds{1} : seconds{0};
}

std::optional<LoginThrottle::LockOut> LoginThrottle::fail(Entry& entry, const Policy& policy, TimePoint now) const {
  ++entry.failed;
  if (!(policy.escalates && entry.lockOuts > 0)) {
    entry.failures.push_back(now);
    if (entry.failures.size() < policy.failures) return std::nullopt;
  }
  ++entry.lockOuts;
  seconds length = policy.firstLock;
  for (unsigned i = 1; policy.escalates && i < entry.lockOuts && length < policy.maxLock; ++i) length *= 2;
  length = std::min(length, policy.maxLock);
  entry.lockLength = length;
  entry.lockedUntil = now + length;
  entry.failures = {};  // gives the memory back too
  return LockOut{length, entry.failed};
}

std::expected<LoginThrottle::Attempt, seconds> LoginThrottle::admit(std::string_view account,
                                                                    std::string_view username,
                                                                    std::string_view address) {
  const TimePoint now = clock_.now();
  const std::string accountKey(account);
  const std::string addressKey(address);
  {
    std::lock_guard lock(mutex_);
    seconds retry{0};
    if (Entry* entry = accounts_.find(accountKey)) {
      expire(*entry, now);
      retry = std::max(retry, wait(*entry, accountPolicy_, now));
    }
    if (Entry* entry = addresses_.find(addressKey)) {
      expire(*entry, now);
      retry = std::max(retry, wait(*entry, addressPolicy_, now));
    }
    if (retry > seconds{0}) return std::unexpected(retry);
    ++accounts_.findOrAdd(accountKey).inFlight;
    ++addresses_.findOrAdd(addressKey).inFlight;
  }
  return Attempt(this, accountKey, std::string(username), addressKey);
}

void LoginThrottle::finish(const Attempt& attempt, Outcome outcome) {
  const TimePoint now = clock_.now();
  std::optional<LockOut> accountLock;
  std::optional<LockOut> addressLock;
  {
    std::lock_guard lock(mutex_);
    // An entry evicted while the attempt was under way is started again only for a failure.
    auto settle = [&](Table& table, const std::string& key, const Policy& policy) -> std::optional<LockOut> {
      Entry* entry = table.find(key);
      if (entry == nullptr && outcome != Outcome::kFailed) return std::nullopt;
      if (entry == nullptr) entry = &table.findOrAdd(key);
      if (entry->inFlight > 0) --entry->inFlight;
      expire(*entry, now);
      std::optional<LockOut> lockOut;
      if (outcome == Outcome::kFailed) lockOut = fail(*entry, policy, now);
      table.eraseIfIdle(key);
      return lockOut;
    };
    accountLock = settle(accounts_, attempt.account_, accountPolicy_);
    addressLock = settle(addresses_, attempt.address_, addressPolicy_);
    if (outcome == Outcome::kSucceeded) {
      // The right password ends the account's count and any lock-out; the address keeps its count, so
      // that one known password cannot wipe out the failures of guesses at other accounts.
      if (Entry* entry = accounts_.find(attempt.account_)) {
        const unsigned inFlight = entry->inFlight;
        *entry = Entry{};
        entry->inFlight = inFlight;
        accounts_.eraseIfIdle(attempt.account_);
      }
    }
  }
  // Logged after the lock is released: the console write may block.
  if (accountLock)
    logger::Info("Login of %s locked for %d s after %d failures", attempt.username_, accountLock->length.count(),
                 accountLock->failures);
  if (addressLock)
    logger::Info("Login of %s locked for %d s after %d failures", attempt.address_, addressLock->length.count(),
                 addressLock->failures);
}

std::size_t LoginThrottle::trackedAccounts() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

std::size_t LoginThrottle::trackedAddresses() const {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

}  // namespace administration
