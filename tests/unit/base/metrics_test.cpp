// Lock-free counters under concurrent writers, histogram bucket edges, and the exact text of the
// exposition format.
#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base::metrics {
namespace {

constexpr int kThreads = 8;

// Runs f(t) on kThreads threads at once, t being the thread's index from 0. The threads hold f by
// reference, which is valid because all of them are joined before the function returns.
template <class F>
void onThreads(F f) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&f, t] { f(t); });
  for (auto& t : threads) t.join();
}

TEST(MetricsCounter, ThreadsCountingAtOnceLoseNothing) {
  Counter c;
  onThreads([&](int) {
    for (int i = 0; i < 10000; ++i) c.add();
  });
  c.add(5);
  EXPECT_EQ(c.value(), kThreads * 10000u + 5);
}

TEST(MetricsKeyedCounters, ThreadsClaimingTheSameKeysAtOnceKeepOneSlotPerKey) {
  KeyedCounters counts(32);
  constexpr std::uint32_t kKeys = 20;
  onThreads([&](int t) {
    // The offset t starts the threads on different keys, and + 1 keeps them off 0, which is no
    // key. 2000 consecutive values of i + t meet each of the 20 remainders 100 times, so eight
    // threads bring every key to 800.
    for (int i = 0; i < 2000; ++i) counts.add(1 + static_cast<std::uint32_t>((i + t) % kKeys));
  });
  std::uint64_t total = 0;
  int seen = 0;
  counts.forEach([&](std::uint32_t key, std::uint64_t n) {
    EXPECT_GE(key, 1u);
    EXPECT_LE(key, kKeys);
    EXPECT_EQ(n, kThreads * 2000u / kKeys) << key;
    total += n;
    ++seen;
  });
  EXPECT_EQ(seen, static_cast<int>(kKeys));  // a key claimed twice would show twice
  EXPECT_EQ(total, kThreads * 2000u);
  EXPECT_EQ(counts.overflow(), 0u);
}

TEST(MetricsKeyedCounters, KeysBeyondTheSlotsGoToOverflowAndZeroIsNoKey) {
  KeyedCounters counts(2);
  counts.add(7, 3);
  counts.add(9);
  counts.add(11, 4);  // no slot left
  // If key 0 were treated as a key without a slot, overflow would read 104 instead of the 4 from
  // key 11.
  counts.add(0, 100);
  EXPECT_EQ(counts.value(7), 3u);
  EXPECT_EQ(counts.value(9), 1u);
  EXPECT_EQ(counts.value(11), 0u);
  EXPECT_EQ(counts.overflow(), 4u);
}

TEST(MetricsHistogram, AnObservationOnABoundCountsInThatBucket) {
  static constexpr double kBounds[] = {0.001, 0.01};
  Histogram h(kBounds);
  using std::chrono::microseconds;
  // 500 us, the -3 us taken as 0 and 1000 us, which lies exactly on the first bound, make 3. 5000
  // us raises the running count to 4, and 2 s passes both bounds and shows up in the last,
  // unbounded bucket as 5. The sum is 0.0005 + 0.001 + 0.005 + 2 = 2.0065 s.
  for (auto v : {microseconds(500), microseconds(1000), microseconds(5000), microseconds(2000000), microseconds(-3)}) {
    h.observe(v);
  }
  const auto s = h.snapshot();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{3, 4, 5}));  // a negative time counts as 0
  EXPECT_NEAR(s.sumSeconds, 2.0065, 1e-12);
}

// The text is the shortest form that fits the value: whole numbers have no decimal point, and
// 1798192175.19 keeps all its digits where a default stream would round to six. The infinities and
// NaN have fixed spellings.
TEST(MetricsFormat, Values) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {0.25, "0.25"},
      {1e-05, "1e-05"},
      {1798192175.19, "1798192175.19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
}

TEST(MetricsWriter, EscapesLabelsAndHelpAndWritesAFamilyOnce) {
  Writer w;
  EXPECT_TRUE(w.family("x_total", "counter", "Counts \\ things\nover lines."));
  w.sample("x_total", {{"path", "a\"b\\c\nd"}, {"m", "GET"}}, std::uint64_t{3});
  EXPECT_FALSE(w.family("x_total", "counter", "again"));
  // Samples that follow a refused family are left out too, so the expected text has no line with
  // "dropped".
  w.sample("x_total", {{"m", "dropped"}}, std::uint64_t{1});
  // Unlike sample(), gauge() writes its own HELP and TYPE lines.
  w.gauge("y", "A gauge.", -1.5);
  EXPECT_EQ(w.text(),
            "# HELP x_total Counts \\\\ things\\nover lines.\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\",m=\"GET\"} 3\n"
            "# HELP y A gauge.\n"
            "# TYPE y gauge\n"
            "y -1.5\n");
}

TEST(MetricsWriter, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  static constexpr double kBounds[] = {0.5, 1};
  Histogram h(kBounds);
  h.observe(std::chrono::milliseconds(250));
  h.observe(std::chrono::milliseconds(3000));
  Writer w;
  w.family("t_seconds", "histogram", "Time.");
  // 0.25 s falls below both bounds, while 3 s exceeds them and is counted only under +Inf. The le
  // label comes after the caller's labels, and the sum is 0.25 + 3 = 3.25.
  w.histogram("t_seconds", {{"route", "/a"}}, h);
  EXPECT_EQ(w.text(),
            "# HELP t_seconds Time.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"/a\",le=\"0.5\"} 1\n"
            "t_seconds_bucket{route=\"/a\",le=\"1\"} 1\n"
            "t_seconds_bucket{route=\"/a\",le=\"+Inf\"} 2\n"
            "t_seconds_sum{route=\"/a\"} 3.25\n"
            "t_seconds_count{route=\"/a\"} 2\n");
}

TEST(MetricsRegistry, ACollectorThatThrowsLosesOnlyItsOwnFamilies) {
  Registry r;
  r.add([](Writer& w) { w.counter("a_total", "A.", 1); });
  r.add([](Writer&) { throw std::runtime_error("broken"); });
  r.add([](Writer& w) { w.counter("b_total", "B.", 2); });
  const std::string text = r.render();
  // The leading newline ties the match to the start of a line, so the name in a HELP or TYPE line
  // cannot satisfy it.
  EXPECT_NE(text.find("\na_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nb_total 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace base::metrics
