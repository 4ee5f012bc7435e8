#pragma once
// Sets TZ for the lifetime of the guard and restores the previous value (POSIX TZ strings need no
// zone database, so the tests do not depend on tzdata being installed).
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::optional<std::string> old_;
};
