/*
 * Writes log lines of two streams to one file per local day, as one JSON object per line, without
 * making callers wait for the disk. Callers go through RecordAuditLine or append into a bounded
 * queue under mutex_; one writer thread swaps the whole queue out, writes it and, when the local
 * date changes, deletes expired files. Only that thread touches files_, so file work needs no
 * lock. A line that is refused or fails to reach its file is counted in dropped_. Once stopped, a
 * log accepts no more lines and cannot be started again.
 */
#include "modules/logger/audit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.hpp"

namespace logger {

namespace {

using std::chrono::sys_days;

struct LocalFields {
  std::tm tm{};
  int millis = 0;
};

LocalFields localFields(AuditTime when) {
  // Floor, not a plain cast, keeps millis within 0 to 999 even before 1970: -1 ms becomes second
  // -1 plus 999 ms.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(when);
  const auto secs = std::chrono::floor<std::chrono::seconds>(millis);
  LocalFields f;
  f.millis = static_cast<int>((millis - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &f.tm);
  return f;
}

// tm counts years from 1900 and months from 0, so 124, 1, 29 becomes 2024-02-29.
sys_days dateOf(const std::tm& tm) {
  return sys_days{std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                  std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string formatTime(const LocalFields& f) {
  const std::tm& tm = f.tm;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, f.millis);
  std::string out(buf, static_cast<std::size_t>(n));
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the digits, so both parts are taken from the absolute offset:
    // 19800 seconds gives +05:30, and -12600 gives -03:30.
    const long abs = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string formatLine(AuditStream stream, std::string_view line, const LocalFields& f) {
  // The ordered type keeps the keys as inserted: time, type, line.
  nlohmann::ordered_json j;
  j["time"] = formatTime(f);
  j["type"] = AuditStreamName(stream);
  j["line"] = line;
  // Line breaks inside the text are escaped, so a record stays on one line. Invalid UTF-8 is
  // replaced; with the default handler dump would throw, here on the writer thread.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How long the writer may sleep before it looks at the date again: until just past the next local
// midnight, and at most an hour, so that a clock set forward or back is noticed too.
std::chrono::milliseconds untilNextDateCheck() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime normalizes a day past the end of the month, and tm_isdst = -1 lets it work out whether
  // daylight saving time applies at that midnight.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&tm);
  std::chrono::milliseconds wait = std::chrono::hours(1);
  if (midnight != static_cast<std::time_t>(-1) && midnight > now) {
    // The extra second puts the wake-up past midnight: at 23:50:00 the wait is 601 seconds, while
    // at noon the one-hour limit applies.
    wait = std::min(wait, std::chrono::milliseconds(std::chrono::seconds(midnight - now + 1)));
  }
  return wait;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string_view AuditStreamName(AuditStream stream) {
  return stream == AuditStream::System ? "system" : "grouptasks";
}

std::string FormatAuditTime(AuditTime when) { return formatTime(localFields(when)); }

std::string FormatAuditLine(AuditStream stream, std::string_view line, AuditTime when) {
  return formatLine(stream, line, localFields(when));
}

sys_days LocalDate(AuditTime when) { return dateOf(localFields(when).tm); }

std::string AuditFileName(sys_days date) {
  const std::chrono::year_month_day ymd{date};
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u.log", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return std::string(buf, static_cast<std::size_t>(n));
}

// The inverse of AuditFileName, and strict, since its result decides what may be deleted. The
// length is tested first, which keeps every index below in range.
std::optional<sys_days> AuditFileDate(std::string_view name) {
  // YYYY-MM-DD.log
  if (name.size() != 14 || name[4] != '-' || name[7] != '-' || name.substr(10) != ".log") return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t width) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      value = value * 10 + (name[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // Digits alone are not enough: 2023-02-30.log passes the checks above and is rejected here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// A file exactly retentionDays old is kept: with 30, an age of 30 days stays and 31 goes. Zero
// turns removal off, and names that are not audit file names never expire.
bool IsExpiredAuditFile(std::string_view name, sys_days today, unsigned retentionDays) {
  if (retentionDays == 0) return false;
  const auto date = AuditFileDate(name);
  return date && (today - *date).count() > static_cast<long long>(retentionDays);
}

std::size_t RemoveExpiredAuditFiles(const std::string& folder, sys_days today, unsigned retentionDays) {
  if (retentionDays == 0) return 0;
  const std::string dirPath = folder.empty() ? std::string(".") : folder;
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) {
    Error("Failed to read log folder %s for old audit files: %s", dirPath, errnoText(errno));
    return 0;
  }
  std::size_t removed = 0;
  // Checking and deleting relative to the open directory keeps both on the folder being listed,
  // whatever the working directory is.
  const int dfd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!IsExpiredAuditFile(name, today, retentionDays)) continue;
    struct stat st;
    // Symbolic links are not followed, so a link or directory with a matching name is left alone.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, entry->d_name, 0) != 0) {
      Error("Failed to remove old audit log file %s%s: %s", folder, name, errnoText(errno));
      continue;
    }
    Info("Removed audit log file %s%s (older than %d days)", folder, name, retentionDays);
    ++removed;
  }
  ::closedir(dir);
  return removed;
}

// ---- AuditLog ---------------------------------------------------------------------------------------

AuditLog::AuditLog(AuditOptions options) : options_(std::move(options)) {}

AuditLog::~AuditLog() { stop(); }

void AuditLog::start() {
  std::lock_guard lock(mutex_);
  // A second call does nothing, and neither does a call after stop().
  if (started_ || stopping_) return;
  started_ = true;
  writer_ = std::thread([this] { run(); });
}

bool AuditLog::append(AuditStream stream, std::string line) { return push(stream, std::move(line), std::nullopt); }

bool AuditLog::append(AuditStream stream, std::string line, AuditTime when) {
  return push(stream, std::move(line), when);
}

bool AuditLog::push(AuditStream stream, std::string line, std::optional<AuditTime> when) {
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stopping_;
    // Only the text's bytes count, not the entry's overhead. A line longer than queueBytes is
    // refused even when the queue is empty.
    const bool full = queue_.size() >= options_.queueLines || queuedBytes_ + line.size() > options_.queueBytes;
    if (!stopped && !full) {
      queuedBytes_ += line.size();
      // Stamped under the lock, so that a file's lines are in the order of their times.
      queue_.push_back(Entry{stream, when.value_or(std::chrono::system_clock::now()), std::move(line)});
      ready_.notify_one();
      return true;
    }
  }
  // Counting and reporting happen after the lock is released, so a slow console does not hold up
  // other callers or the writer.
  dropped_.fetch_add(1, std::memory_order_relaxed);
  Error(stopped ? "Audit log is stopped, dropped one %s log line" : "Audit log queue is full, dropped one %s log line",
        AuditStreamName(stream));
  return false;
}

void AuditLog::stop() {
  std::thread writer;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    // Moving the thread out under the lock leaves a later call nothing to join. The join itself
    // must be outside the lock, because run() needs mutex_ to finish.
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();
}

void AuditLog::run() {
  std::optional<sys_days> prunedOn;  // the local date of the last removal of expired files
  std::deque<Entry> batch;
  for (;;) {
    const sys_days today = LocalDate(std::chrono::system_clock::now());
    if (prunedOn != today) {
      removeExpired(today);
      prunedOn = today;
    }
    {
      std::unique_lock lock(mutex_);
      // No predicate is needed: after a timeout or a spurious wake-up the queue is still empty,
      // and the loop goes round to check the date again.
      if (queue_.empty() && !stopping_) ready_.wait_for(lock, untilNextDateCheck());
      if (queue_.empty()) {
        // Reached only with an empty queue, so lines accepted before stop() are still written.
        if (stopping_) break;
        continue;
      }
      // batch is empty here, so the swap empties the queue, and the slow writes below run while
      // callers keep appending.
      batch.swap(queue_);
      queuedBytes_ = 0;
    }
    for (const Entry& entry : batch) write(entry);
    batch.clear();
  }
  for (File& file : files_) {
    if (file.fd >= 0) ::close(file.fd);
    file = File{};
  }
}

void AuditLog::removeExpired(sys_days today) {
  if (options_.retentionDays == 0) return;
  // A set, so that a folder shared by both streams is scanned once.
  std::set<std::string> folders{options_.systemFolder, options_.groupTasksFolder};
  for (const std::string& folder : folders) RemoveExpiredAuditFiles(folder, today, options_.retentionDays);
}

// On failure fd stays -1, which makes write() try again with the next line, and errno is still
// that of the failed open.
bool AuditLog::open(File& file, const std::string& path) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.path = path;
  file.midLine = false;
  // O_RDWR only to read the last byte back: writes always go to the end (O_APPEND), nothing is truncated.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st;
  // A file whose last byte is not a line break ends in a cut line, which the next write has to
  // close first.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') file.midLine = true;
  }
  file.fd = fd;
  return true;
}

void AuditLog::write(const Entry& entry) {
  const LocalFields fields = localFields(entry.when);
  const std::string& folder =
      entry.stream == AuditStream::System ? options_.systemFolder : options_.groupTasksFolder;
  File& file = files_[static_cast<int>(entry.stream)];
  // The date comes from the entry, not the clock, so a line stamped 23:59:59 and written after
  // midnight still goes to its own day's file. The name is appended directly, so a nonempty folder
  // must end in a slash.
  const std::string path = folder + AuditFileName(dateOf(fields.tm));
  if (file.fd < 0 || file.path != path) {
    if (!open(file, path)) {
      const int err = errno;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      // One console line per failing file, not one per lost line: a full or missing folder would
      // otherwise repeat the same error for every line.
      if (!file.failing) Error("Failed to open audit log file %s: %s", path, errnoText(err));
      file.failing = true;
      return;
    }
  }
  std::string text;
  if (file.midLine) text += '\n';  // ends the cut line, so that this one stands whole on its own
  text += formatLine(entry.stream, entry.line, fields);
  text += '\n';
  ssize_t n;
  do {
    n = ::write(file.fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(text.size())) {
    file.midLine = false;
    file.failing = false;
    return;
  }
  // A short write sets no errno, so it is reported as a full disk.
  const int err = n < 0 ? errno : ENOSPC;
  // Part of the text is in the file, so the next line starts with a line break.
  if (n > 0) file.midLine = true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (!file.failing) Error("Failed to write audit log file %s: %s", path, errnoText(err));
  // Stays set until a line is written whole, which silences repeated errors but not the dropped
  // count.
  file.failing = true;
}

// ---- the process-wide log ----------------------------------------------------------------------------

namespace {

// Created once and never destroyed: lines may still be given by threads that outlive main().
std::atomic<AuditLog*> gAuditLog{nullptr};
std::mutex gStartMutex;

}  // namespace

// The mutex makes the check and the creation one step, so concurrent calls build one log; later
// calls' options are ignored. The pointer is published only after the writer has started.
void StartAuditLog(AuditOptions options) {
  std::lock_guard lock(gStartMutex);
  if (gAuditLog.load() != nullptr) return;
  auto* log = new AuditLog(std::move(options));
  log->start();
  gAuditLog.store(log);
}

// The pointer stays set, so lines recorded afterwards are refused and counted as dropped.
void StopAuditLog() {
  if (AuditLog* log = gAuditLog.load()) log->stop();
}

// Lines given before the log is started, or with another type, are discarded without being
// counted.
void RecordAuditLine(std::string_view type, std::string line) {
  AuditLog* log = gAuditLog.load(std::memory_order_acquire);
  if (log == nullptr) return;
  if (type == "system") {
    log->append(AuditStream::System, std::move(line));
  } else if (type == "grouptasks") {
    log->append(AuditStream::GroupTasks, std::move(line));
  }
}

std::uint64_t AuditLinesDropped() {
  const AuditLog* log = gAuditLog.load(std::memory_order_acquire);
  return log ? log->dropped() : 0;
}

}  // namespace logger
