// What counting costs on the hot paths: one HTTP answer recorded (a keyed count and a histogram
// observation), one Counter::add, by 1 to N threads at once, all on the same route (the worst case:
// every thread updates the same atomics). Prints nanoseconds per operation and thread.
//
//   g++ -O2 -std=gnu++23 -I src bench/metrics/metrics_bench.cpp build/release/libopsdesk.a -o /tmp/metrics_bench
//   taskset -c 0-5 /tmp/metrics_bench 6 5000000
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/metrics.hpp"
#include "platform/http_metrics.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double nsPerOp(unsigned threads, long ops, F op) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  std::vector<double> ns(threads);
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      const auto start = Clock::now();
      for (long i = 0; i < ops; ++i) op(i);
      ns[t] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(ops);
    });
  }
  while (ready.load() < threads) {
  }
  go.store(true);
  for (auto& w : workers) w.join();
  double worst = 0;
  for (double v : ns) worst = v > worst ? v : worst;
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned maxThreads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 6;
  const long ops = argc > 2 ? std::atol(argv[2]) : 5000000;
  platform::http::detail::RouteStats route("/v1/user/profile");
  base::metrics::Counter counter;
  base::metrics::Histogram histogram(base::metrics::kLatencyBounds);
  std::printf("threads  RouteStats::record  Histogram::observe  Counter::add   (ns per operation, slowest thread)\n");
  for (unsigned threads = 1; threads <= maxThreads; threads = threads < maxThreads && threads * 2 > maxThreads ? maxThreads : threads * 2) {
    const double record = nsPerOp(threads, ops, [&](long i) {
      route.record("GET", i % 64 == 0 ? 401 : 200, std::chrono::nanoseconds(150000 + (i & 1023)));
    });
    const double observe = nsPerOp(threads, ops, [&](long i) { histogram.observe(std::chrono::nanoseconds(150000 + (i & 1023))); });
    const double add = nsPerOp(threads, ops, [&](long) { counter.add(); });
    std::printf("%7u  %18.1f  %18.1f  %12.1f\n", threads, record, observe, add);
    if (threads == maxThreads) break;
  }
  return 0;
}
