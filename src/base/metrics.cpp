/*
 * Counts events with relaxed atomics on the hot paths and turns the totals into Prometheus text
 * when asked. Registry::render passes one Writer to the collectors in turn; they open a family,
 * then write samples read from counters, keyed counters or histograms. Readers take no lock
 * against the counting threads, so a total read during updates is not an exact picture of one
 * instant. The Writer remembers the family names already used and drops the samples of a repeated
 * one until the next family starts.
 */
#include "base/metrics.hpp"

#include <charconv>
#include <cmath>
#include <exception>

namespace base::metrics {
namespace {

// The cell a thread counts in: threads take cells in turn as they first count, so up to kCells
// threads never share one.
std::size_t threadCell(std::size_t cells) {
  // One sequence serves all counters, so a thread uses the same cell index in each of them. With
  // 16 cells, the thread numbered 16 shares cell 0 with thread 0.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % cells;
}

// A negative duration counts as 0; cast directly, it would wrap to a huge number and ruin the sum.
std::uint64_t toNanos(std::chrono::nanoseconds value) {
  return value.count() > 0 ? static_cast<std::uint64_t>(value.count()) : 0;
}

}  // namespace

// ---- Counter ---------------------------------------------------------------------------------------

void Counter::add(std::uint64_t n) noexcept { cells_[threadCell(kCells)].n.fetch_add(n, std::memory_order_relaxed); }

std::uint64_t Counter::value() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& cell : cells_) sum += cell.n.load(std::memory_order_relaxed);
  return sum;
}

// ---- KeyedCounters ---------------------------------------------------------------------------------

KeyedCounters::KeyedCounters(std::size_t slots) : size_(slots ? slots : 1), slots_(new Slot[size_]) {}

void KeyedCounters::add(std::uint32_t key, std::uint64_t n) noexcept {
  // Key 0 marks a free slot and so cannot be counted.
  if (key == 0) return;
  // Probing starts at a place the key picks, so the common keys of a table usually find their slot first.
  const std::size_t start = (static_cast<std::uint64_t>(key) * 0x9E3779B1u) % size_;
  // Visits each slot at most once, wrapping at the end: with 4 slots and start 3 the order is 3,
  // 0, 1, 2. Slots are never released, so a key stays in the slot it first got and later probes
  // find it before any free one.
  for (std::size_t i = 0; i < size_; ++i) {
    Slot& slot = slots_[(start + i) % size_];
    std::uint32_t seen = slot.key.load(std::memory_order_acquire);
    if (seen == 0) {
      // Claim the free slot; a racing thread that claimed it first may have claimed it for this key.
      if (slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) seen = key;
    }
    // After a lost claim `seen` holds the winner's key, so this one test covers a slot that was
    // found, just claimed, or claimed by another thread for the same key.
    if (seen == key) {
      slot.count.fetch_add(n, std::memory_order_relaxed);
      return;
    }
  }
  overflow_.fetch_add(n, std::memory_order_relaxed);
}

void KeyedCounters::forEach(const std::function<void(std::uint32_t, std::uint64_t)>& visit) const {
  for (std::size_t i = 0; i < size_; ++i) {
    const std::uint32_t key = slots_[i].key.load(std::memory_order_acquire);
    // Claiming a slot and counting in it are two steps, so a key claimed a moment ago may be
    // visited with count 0.
    if (key != 0) visit(key, slots_[i].count.load(std::memory_order_relaxed));
  }
}

std::uint64_t KeyedCounters::value(std::uint32_t key) const noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    if (slots_[i].key.load(std::memory_order_acquire) == key) return slots_[i].count.load(std::memory_order_relaxed);
  }
  return 0;
}

// ---- Histogram -------------------------------------------------------------------------------------

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(std::chrono::nanoseconds value) noexcept {
  const std::uint64_t nanos = toNanos(value);
  const double seconds = static_cast<double>(nanos) / 1e9;
  // Bounds are inclusive. With kWaitBounds, 5 ms passes the first three bounds and stops at 0.01,
  // index 3; 2 s passes all six and lands in the extra last bucket.
  std::size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(nanos, std::memory_order_relaxed);
}

// Buckets are stored separately and summed here: counts 2, 0, 3 become 2, 2, 5, and the last entry
// is the total.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// ---- text format -----------------------------------------------------------------------------------

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatValue(double value) {
  // These spellings are written by hand because std::to_chars would give "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

bool Writer::family(std::string_view name, std::string_view type, std::string_view help) {
  skipping_ = !families_.emplace(name).second;
  if (skipping_) return false;
  out_.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  return true;
}

// All samples go through here. The extra label carries a histogram's "le" after the caller's
// labels, as in name_bucket{a="b",le="0.1"} 3. Its value is not escaped, so it must be text that
// needs no escaping, such as a number.
void Writer::line(std::string_view name, Labels labels, std::string_view extraName, std::string_view extraValue,
                  std::string_view value) {
  if (skipping_) return;
  out_.append(name);
  if (labels.size() > 0 || !extraName.empty()) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, v] : labels) {
      if (!first) out_.push_back(',');
      first = false;
      out_.append(key).append("=\"").append(EscapeLabelValue(v)).append("\"");
    }
    if (!extraName.empty()) {
      if (!first) out_.push_back(',');
      out_.append(extraName).append("=\"").append(extraValue).append("\"");
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
  out_.append(value);
  out_.push_back('\n');
}

void Writer::sample(std::string_view name, Labels labels, double value) { line(name, labels, {}, {}, FormatValue(value)); }

// Integers have their own overloads because a double cannot hold every integer above 2^53 exactly.
void Writer::sample(std::string_view name, Labels labels, std::uint64_t value) {
  line(name, labels, {}, {}, std::to_string(value));
}

void Writer::sample(std::string_view name, Labels labels, std::int64_t value) {
  line(name, labels, {}, {}, std::to_string(value));
}

void Writer::histogram(std::string_view name, Labels labels, const Histogram& histogram) {
  if (skipping_) return;
  // A single snapshot feeds all the lines, so the "+Inf" bucket and _count agree even while other
  // threads observe.
  const auto snap = histogram.snapshot();
  const auto bounds = histogram.bounds();
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    line(bucket, labels, "le", FormatValue(bounds[i]), std::to_string(snap.cumulative[i]));
  }
  line(bucket, labels, "le", "+Inf", std::to_string(snap.cumulative.back()));
  line(std::string(name) + "_sum", labels, {}, {}, FormatValue(snap.sumSeconds));
  line(std::string(name) + "_count", labels, {}, {}, std::to_string(snap.cumulative.back()));
}

void Writer::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  // The result can be ignored: for a repeated name the following sample is dropped by line().
  family(name, "counter", help);
  sample(name, {}, value);
}

void Writer::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

// ---- Registry --------------------------------------------------------------------------------------

void Registry::add(Collector collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::render() const {
  std::vector<Collector> collectors;
  {
    std::lock_guard lock(mu_);
    // Collectors run on a copy, outside the lock, so a slow one does not block add() and one that
    // calls the registry does not deadlock. Two renders can therefore run the same collector at
    // once, and collectors must tolerate that.
    collectors = collectors_;
  }
  Writer writer;
  for (const auto& collect : collectors) {
    // What a failing collector wrote before it threw stays: families are written whole or cut at a
    // line, and the next collector starts a family of its own.
    try {
      collect(writer);
    } catch (const std::exception&) {
    } catch (...) {
    }
  }
  return writer.take();
}

}  // namespace base::metrics
