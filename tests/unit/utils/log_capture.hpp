/*
 * Swaps the logger's console writer for one that stores lines under a mutex, until the destructor
 * installs an empty writer in its place.
 */
#pragma once
// Collects the console lines written while it lives.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modules/logger/logger.hpp"

namespace testing_utils {

class LogCapture {
 public:
  LogCapture() {
    logger::SetConsoleWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::SetConsoleWriter({}); }
  // The installed writer captures this, so the object must stay at one address.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy made under the lock, so contains() and all() walk it without holding mu_.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line holds `text`.
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testing_utils
