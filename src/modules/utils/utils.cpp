#include "modules/utils/utils.hpp"

#include <crypt.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "modules/logger/logger.hpp"
#include "platform/dedicated_threads.hpp"

namespace utils {
namespace {

constexpr std::string_view kSessionAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Fills `buf` from getrandom(2), retrying on EINTR and short reads.
base::Result<> randomBytes(unsigned char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(buf + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, std::string("getrandom: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool isBcryptHash(std::string_view hash) {
  return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}



// CPUs in this process's affinity mask, at least 1.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, cores));
}

unsigned defaultBcryptLimit() { return usableCores(); }

constexpr int kBcryptNiceness = 5;

// Lowers the calling thread to kBcryptNiceness, with a short time slice where the kernel takes one
// (Linux 6.12 and later; older kernels ignore it). A niceness only weighs the CPU shares: a thread that
// wakes on a CPU running a hash may otherwise wait out the hash's whole slice (a few ms) first.
void lowerToBcryptPriority() {
  // PRIO_PROCESS with a thread id sets this thread's niceness only.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBcryptNiceness);
  struct {  // struct sched_attr, first version (glibc 2.36 has no wrapper)
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = kBcryptNiceness;
  attr.runtime = 100'000;  // ns: the shortest slice the kernel allows
  (void)::syscall(SYS_sched_setattr, ::gettid(), &attr, 0);  // without it, the niceness alone holds
}

// Threads that only compute bcrypt, at a priority between the server's other threads (niceness 0) and
// step scripts (niceness 10): a flood of logins leaves request handling, I/O and the hub most of the CPU,
// and CPUs kept busy by step scripts still give a login most of theirs. (A thread may always lower its
// own priority but not raise it back without a privilege, so the priority belongs to these threads and
// not to the handlers that call; not the idle class, or every step script would come before a login.)
// Never destroyed: they run for the life of the process.
platform::DedicatedThreads& bcryptThreads() {
  static auto* threads = new platform::DedicatedThreads(std::min(64u, usableCores()), lowerToBcryptPriority);
  return *threads;
}

// The limiter of the free HashPassword and ComparePassword.
BcryptLimiter& processLimiter() {
  static BcryptLimiter* limiter = new BcryptLimiter(0);
  return *limiter;
}

template <class J>
std::string marshal(const J& value) {
  try {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
  } catch (const std::exception& e) {
    logger::Error("Failed to marshal json %s", e.what());
    return {};
  }
}

}  // namespace

namespace detail {

ParserError parseFailed(std::string_view source, std::string reason) {
  logger::Error("Failed to parse " + std::string(source) + ", err: %s", reason);
  return ParserError{"Failed to parse " + std::string(source), std::move(reason), {}};
}

std::optional<ParserError> validated(std::string_view source, std::vector<ErrorResponse> failures) {
  if (failures.empty()) return std::nullopt;
  std::string rendered = FormatErrors(failures);
  logger::Error("Failed to validate " + std::string(source) + ", err: %v", rendered);
  return ParserError{"Failed to validate " + std::string(source), std::move(rendered), std::move(failures)};
}

}  // namespace detail

void SendUnavailable(platform::http::Response& res) {
  res.setHeader("Retry-After", std::to_string(RetryAfterDatabaseUnavailable));
  res.sendStatus(503);
}

std::int64_t PageOffset(std::int64_t page, std::int64_t paginationLimit) {
  if (page <= 1 || paginationLimit < 1) return 0;
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, paginationLimit, &offset)) return std::numeric_limits<std::int64_t>::max();
  return offset;
}

base::Result<std::string> GenerateSession() {
  // 248 = 4 * 62: bytes at or above it are dropped, so every kept byte maps to the alphabet uniformly.
  constexpr unsigned kAccept = 248;
  std::string token(36, '-');
  unsigned char pool[64];
  std::size_t used = sizeof pool;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    while (true) {
      if (used == sizeof pool) {
        if (auto ok = randomBytes(pool, sizeof pool); !ok) {
          logger::Error("Failed to session: %v", ok.error());
          return base::Fail(ok.error());
        }
        used = 0;
      }
      const unsigned b = pool[used++];
      if (b < kAccept) {
        token[i] = kSessionAlphabet[b % kSessionAlphabet.size()];
        break;
      }
    }
  }
  return token;
}

structs::TimePoint GetSessionExpiresAtTime() { return structs::Now() + std::chrono::seconds(SessionExpiresAtTime); }

bool IsPasswordLengthValid(std::string_view password) {
  if (password.size() < MinPassword || password.size() > MaxPassword) {
    logger::Error("Password length not valid");
    return false;
  }
  return true;
}

std::string MarshalJson(const nlohmann::ordered_json& value) { return marshal(value); }
std::string MarshalJson(const nlohmann::json& value) { return marshal(value); }

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

BcryptLimiter::BcryptLimiter(unsigned limit) : limit_(limit != 0 ? limit : defaultBcryptLimit()) {}

unsigned BcryptLimiter::peakConcurrency() const {
  std::lock_guard lock(mu_);
  return peak_;
}

BcryptLoad BcryptLimiter::load() const {
  std::lock_guard lock(mu_);
  return BcryptLoad{running_, waiting_};
}

// crypt_r under this limiter's limit, on the bcrypt threads.
const char* BcryptLimiter::limitedCrypt(const char* phrase, const char* setting, void* data) {
  {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return running_ < limit_; });
    --waiting_;
    ++running_;
    peak_ = std::max(peak_, running_);
  }
  const char* hashed = nullptr;
  bcryptThreads().run([&] { hashed = crypt_r(phrase, setting, static_cast<crypt_data*>(data)); });
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_one();
  return hashed;
}

base::Result<std::string> BcryptLimiter::HashPassword(std::string_view plain) {
  if (plain.find('\0') != std::string_view::npos)
    return base::Fail(base::ErrorKind::InvalidInput, "password holds a NUL byte");
  unsigned char salt[16];
  if (auto ok = randomBytes(salt, sizeof salt); !ok) return base::Fail(ok.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, reinterpret_cast<const char*>(salt), sizeof salt, setting, sizeof setting) ==
      nullptr)
    return base::Fail(base::ErrnoError(errno, std::string("crypt_gensalt_rn: ") + std::strerror(errno)));
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(plain);
  const char* hashed = limitedCrypt(phrase.c_str(), setting, data.get());
  if (hashed == nullptr || !isBcryptHash(hashed)) return base::Fail(base::ErrorKind::Internal, "crypt_r failed");
  return std::string(hashed);
}

bool BcryptLimiter::ComparePassword(std::string_view hash, std::string_view plain) {
  if (!isBcryptHash(hash) || plain.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(plain);
  const std::string setting(hash);
  const char* hashed = limitedCrypt(phrase.c_str(), setting.c_str(), data.get());
  if (hashed == nullptr) return false;
  return ConstantTimeEqual(hashed, hash);
}

base::Result<std::string> HashPassword(std::string_view plain) {
  return processLimiter().HashPassword(plain);
}

bool ComparePassword(std::string_view hash, std::string_view plain) {
  return processLimiter().ComparePassword(hash, plain);
}

unsigned BcryptConcurrencyLimit() { return processLimiter().limit(); }

BcryptLoad CurrentBcryptLoad() { return processLimiter().load(); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace utils
