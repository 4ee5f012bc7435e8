#pragma once
// The local audit log: every line of the "system" and "grouptasks" streams is also appended to a file of
// the day in that stream's log folder (FOLDER_LOGS_SYSTEM, FOLDER_LOGS_GROUPTASKS), named YYYY-MM-DD.log
// after the local date, one JSON object per line:
//   {"time":"2026-12-25T10:30:00.123+01:00","type":"system","line":"User ... has logged in"}
// Lines are kept whether or not a log manager is configured. One writer thread appends them; callers
// only queue. Files older than the retention are removed at start and once a day.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace logger {

enum class AuditStream { System, GroupTasks };

// "system" or "grouptasks".
std::string_view AuditStreamName(AuditStream stream);

using AuditTime = std::chrono::system_clock::time_point;

// RFC 3339 in the server's local zone: exactly three fraction digits (truncated to milliseconds) and the
// zone's offset at that instant ("Z" when it is zero), e.g. "2026-12-25T10:30:00.120+01:00".
std::string FormatAuditTime(AuditTime when);

// One line of an audit file, without its line feed: {"time","type","line"} in this order. Control
// characters are escaped, other text is kept as UTF-8 and invalid bytes become U+FFFD, so the result is
// always one valid JSON object on one line.
std::string FormatAuditLine(AuditStream stream, std::string_view line, AuditTime when);

// The local calendar date of `when`.
std::chrono::sys_days LocalDate(AuditTime when);

// "YYYY-MM-DD.log" for a date.
std::string AuditFileName(std::chrono::sys_days date);

// The date of a file named exactly "YYYY-MM-DD.log" with a real calendar date; nullopt for any other name.
std::optional<std::chrono::sys_days> AuditFileDate(std::string_view name);

// True when `name` is an audit file dated more than `retentionDays` days before `today`. Retention 0
// keeps every file.
bool IsExpiredAuditFile(std::string_view name, std::chrono::sys_days today, unsigned retentionDays);

// Removes the expired audit files (regular files only) directly in `folder` ("" is the working folder);
// other entries are left alone. Each removal is an info line, each failure an error line. Returns the
// number removed.
std::size_t RemoveExpiredAuditFiles(const std::string& folder, std::chrono::sys_days today,
                                    unsigned retentionDays);

struct AuditOptions {
  std::string systemFolder;      // joined to the file name by plain concatenation, as every folder setting
  std::string groupTasksFolder;
  unsigned retentionDays = 90;   // 0 keeps every file
  std::size_t queueLines = 10000;          // lines waiting for the writer at most
  std::size_t queueBytes = 16u << 20;      // bytes of text waiting for the writer at most
};

// A bounded queue and the one thread that writes it out. Files are opened with O_APPEND and mode 0640 and
// never truncated; each line goes out in one write(), so after a crash a line is whole or absent (a file
// whose last line was cut short gets a line feed before the next line).
class AuditLog {
 public:
  explicit AuditLog(AuditOptions options);
  // Stops (draining the queue) when still running.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Starts the writer thread, which first removes expired files and then does so again whenever the
  // local date changes. Lines appended before wait in the queue for it (a log stopped without being
  // started writes nothing). Later calls do nothing.
  void start();

  // Queues one line stamped with the current time and returns at once. When the queue is full, or the log
  // is stopped, the line is dropped, counted, and an error line goes to the console; returns false then.
  // Any thread.
  bool append(AuditStream stream, std::string line);
  // The same with a given time (which also picks the day's file).
  bool append(AuditStream stream, std::string line, AuditTime when);

  // Writes every queued line, ends the writer thread and closes the files; later lines are dropped.
  // Idempotent. Any thread but the writer.
  void stop();

  // Lines dropped so far: queue full, log stopped, or the write to the file failed. Any thread.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    AuditStream stream;
    AuditTime when;
    std::string line;
  };
  // The open file of one stream: the day's file it was opened for, and whether its text ends in the
  // middle of a line (a short write, or found so when opened).
  struct File {
    std::string path;
    int fd = -1;
    bool midLine = false;
    bool failing = false;  // an error was reported and nothing has been written since
  };

  bool push(AuditStream stream, std::string line, std::optional<AuditTime> when);
  void run();
  void removeExpired(std::chrono::sys_days today);
  void write(const Entry& entry);
  bool open(File& file, const std::string& path);

  const AuditOptions options_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> queue_;      // guarded by mutex_
  std::size_t queuedBytes_ = 0;  // guarded by mutex_
  bool started_ = false;         // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  std::thread writer_;
  File files_[2];                // writer thread only, indexed by AuditStream
  std::atomic<std::uint64_t> dropped_{0};
};

// The process-wide audit log that AddSystemLog and AddGroupTasksLog feed. Until it is started, their lines
// are not recorded (unit tests that ship lines write no files). Start once; stop drains it.
void StartAuditLog(AuditOptions options);
void StopAuditLog();
// Queues `line` on the process-wide log when it runs ("system" or "grouptasks"; other types are ignored).
void RecordAuditLine(std::string_view type, std::string line);
// Lines the process-wide log has dropped (0 before it starts). Lock-free.
std::uint64_t AuditLinesDropped();

}  // namespace logger
