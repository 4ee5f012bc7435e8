// The WebSocket engine alone, without database or hub: a child process holds N sockets and reads every
// frame; the server sends M broadcasts of one shared payload to all of them, each under a WsSendBatch,
// with a pause between broadcasts. Prints the server process's CPU time per delivered frame (its
// shard threads and the sending thread; also its user-space part alone) and the time from the first send
// until the last frame arrived.
//   engine_bench N M [payload bytes = 120] [pause µs = 2000] [client cpus = 5-12]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/wsbatch.hpp"

#include "held_sockets.hpp"

namespace {

using wsbench::cpuSeconds;

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::size_t payloadBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 120;
  const int pauseMicros = argc > 4 ? std::atoi(argv[4]) : 2000;
  const char* clientCpus = argc > 5 ? argv[5] : "5-12";

  wsbench::HeldSockets held;
  if (!held.start(n, static_cast<long>(n) * m, clientCpus, 10000)) return 1;
  auto& conns = held.conns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto payload = std::make_shared<const std::string>(payloadBytes, 'x');
  const double cpu0 = cpuSeconds();
  const double user0 = wsbench::userCpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < m; ++i) {
    {
      platform::http::WsSendBatch batch;
      for (auto& c : conns) (void)c->sendText(payload);  // a refused send shows as a missing frame
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
  }
  const bool ok = held.waitDone();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const double user = wsbench::userCpuSeconds() - user0;
  const double frames = static_cast<double>(n) * m;
  std::printf(
      "%s: %d sockets, %d broadcasts of %zu bytes: %.3f s, server CPU %.3f s = %.1f ns per frame (%.2f cores), "
      "of which user space %.1f ns\n",
      ok ? "ok" : "FAILED", n, m, payloadBytes, wall, cpu, cpu / frames * 1e9, cpu / wall, user / frames * 1e9);
  return ok ? 0 : 1;
}
