// The local audit log alone: T threads each append N lines of B bytes as fast as they can. Prints, for
// the default queue bound and for a queue that holds everything, the caller's time per append (p50,
// p99, max), the lines dropped, and the writer's rate (lines on disk per second, from the first append
// until stop() has drained the queue).
//   audit_bench [threads = 4] [lines per thread = 50000] [line bytes = 120] [folder = /tmp]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "modules/logger/audit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50us = 0, p99us = 0, maxUs = 0, linesPerSecond = 0;
  std::uint64_t dropped = 0, written = 0;
};

Figures runOnce(const std::string& folder, unsigned threads, unsigned lines, std::size_t bytes, std::size_t queueLines) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  logger::AuditOptions options;
  options.systemFolder = folder + "/";
  options.groupTasksFolder = folder + "/";
  options.retentionDays = 0;
  options.queueLines = queueLines;
  options.queueBytes = std::size_t{1} << 40;
  logger::AuditLog log(options);
  log.start();

  std::vector<std::vector<float>> costs(threads);
  const std::string text(bytes, 'x');
  const auto begin = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = costs[t];
      mine.reserve(lines);
      for (unsigned i = 0; i < lines; ++i) {
        const auto start = Clock::now();
        log.append(t % 2 ? logger::AuditStream::System : logger::AuditStream::GroupTasks, text);
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  log.stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<float> all;
  for (auto& c : costs) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.p50us = all[all.size() / 2];
  f.p99us = all[all.size() * 99 / 100];
  f.maxUs = all.back();
  f.dropped = log.dropped();
  f.written = all.size() - f.dropped;
  f.linesPerSecond = f.written / seconds;
  std::filesystem::remove_all(folder);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const unsigned lines = argc > 2 ? std::atoi(argv[2]) : 50000;
  const std::size_t bytes = argc > 3 ? std::atoi(argv[3]) : 120;
  const std::string base = argc > 4 ? argv[4] : "/tmp";
  const std::string folder = base + "/opsdesk-audit-bench-" + std::to_string(::getpid());
  std::atomic<std::uint64_t> consoleLines{0};
  logger::SetConsoleWriter([&](std::string_view) { consoleLines.fetch_add(1); });

  const std::size_t total = std::size_t{threads} * lines;
  for (const std::size_t queue : {logger::AuditOptions{}.queueLines, total}) {
    const Figures f = runOnce(folder, threads, lines, bytes, queue);
    std::printf("threads %u lines %zu bytes %zu queue %zu: append p50 %.2f us p99 %.2f us max %.0f us; "
                "dropped %llu; written %llu at %.0f lines/s\n",
                threads, total, bytes, queue, f.p50us, f.p99us, f.maxUs,
                static_cast<unsigned long long>(f.dropped), static_cast<unsigned long long>(f.written),
                f.linesPerSecond);
  }
  logger::SetConsoleWriter({});
  return 0;
}
