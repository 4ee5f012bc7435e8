#pragma once
// Process metrics: counters, gauges and histograms with fixed buckets that hot paths update without a
// lock, and the Prometheus text format (version 0.0.4) they are written in. A Registry holds the
// collectors that write the families; GET /metrics renders it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::metrics {

// A count that only grows. add() touches one of a few cache lines, picked per thread, so that threads
// counting at once do not fight over one line; value() sums them. Any thread.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept;
  std::uint64_t value() const noexcept;

 private:
  static constexpr std::size_t kCells = 16;
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> n{0};
  };
  Cell cells_[kCells];
};

// Counts by a small non-zero key (a label combination packed into 32 bits), in a fixed number of slots
// claimed on first use. Lock-free; a key that finds every slot taken by others is counted in
// overflow(). Any thread.
class KeyedCounters {
 public:
  explicit KeyedCounters(std::size_t slots);

  void add(std::uint32_t key, std::uint64_t n = 1) noexcept;
  // Calls `visit(key, count)` for every key counted so far, in no particular order.
  void forEach(const std::function<void(std::uint32_t, std::uint64_t)>& visit) const;
  // The count of `key`, 0 when it was never counted.
  std::uint64_t value(std::uint32_t key) const noexcept;
  std::uint64_t overflow() const noexcept { return overflow_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<std::uint32_t> key{0};
    std::atomic<std::uint64_t> count{0};
  };
  const std::size_t size_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> overflow_{0};
};

// Observations counted into fixed buckets (upper bounds in seconds, ascending), with their sum. Each
// observation costs three relaxed atomic additions. Any thread.
class Histogram {
 public:
  // `bounds` must outlive the histogram (a static array).
  explicit Histogram(std::span<const double> bounds);

  void observe(std::chrono::nanoseconds value) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, observations <= it; then the total (+Inf)
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  const std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1, the last for +Inf
  std::atomic<std::uint64_t> sumNanos_{0};
};

// Bucket bounds for request-like latencies (100 µs to 10 s) and for short waits (10 µs to 1 s).
inline constexpr double kLatencyBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,  5, 10};
inline constexpr double kWaitBounds[] = {0.00001, 0.0001, 0.001, 0.01, 0.1, 1};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds one exposition in the Prometheus text format. Families are written whole, one after another:
// family() starts one, the samples that follow belong to it.
class Writer {
 public:
  // Writes "# HELP" and "# TYPE" ("counter", "gauge" or "histogram") of a family. Returns false, and
  // the samples that follow are dropped, when a family of that name was already written.
  bool family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  // The _bucket, _sum and _count samples of one histogram series.
  void histogram(std::string_view name, Labels labels, const Histogram& histogram);

  // Helpers for a family of one unlabelled sample.
  void counter(std::string_view name, std::string_view help, std::uint64_t value);
  void gauge(std::string_view name, std::string_view help, double value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view name, Labels labels, std::string_view extraName, std::string_view extraValue,
            std::string_view value);

  std::string out_;
  std::set<std::string, std::less<>> families_;
  bool skipping_ = false;
};

// Text escaping of the format: label values escape backslash, double quote and line feed; help texts
// backslash and line feed.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, others in the shortest form that reads back the same,
// and "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

// The collectors of one process. main adds them at start; GET /metrics renders them in the order added.
class Registry {
 public:
  using Collector = std::function<void(Writer&)>;
  // Thread-safe, but meant for start-up.
  void add(Collector collector);
  // Runs every collector into one exposition. A collector that throws loses its own families only.
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::vector<Collector> collectors_;  // guarded by mu_
};

}  // namespace base::metrics
