// What one presence event costs the hub thread at N real sockets, without a database: a child process
// holds N sockets and reads every frame; the server registers them (SocketClient in a Registry,
// subscribed to "/users") and then, M times with a pause, sends what a registration sends to all of
// them, message 2 to every connection and message 39 to "/users", under one WsSendBatch on the calling
// thread, as the hub does. Prints the calling thread's time per event (median, p90, max), the time of
// one registration and one unregistration in the registry at N, what telling whether one user is
// connected costs, and the server CPU per delivered frame.
// The hub's own CPU time is the figure to read on a busy machine: the wall time includes waiting for a
// CPU next to the shard threads that write the frames.
//   hub_bench N M [pause µs = 5000] [client cpus = 5-12]

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "modules/logger/logger.hpp"
#include "platform/http.hpp"
#include "platform/wsbatch.hpp"
#include "socketclients/registry.hpp"
#include "socketclients/registryoutbox.hpp"

#include "held_sockets.hpp"

namespace {

using wsbench::cpuSeconds;

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: what the event costs the hub itself, also when the machine is busy
// and the hub thread waits for a CPU.
double threadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 200;
  const int pauseMicros = argc > 3 ? std::atoi(argv[3]) : 5000;
  const char* clientCpus = argc > 4 ? argv[4] : "5-12";
  logger::SetConsoleWriter([](std::string_view) {});

  wsbench::HeldSockets held;
  if (!held.start(n, 2L * n * m, clientCpus, 20000)) return 1;
  auto& conns = held.conns();

  socketclients::Registry registry;
  socketclients::RegistryOutbox outbox(registry);
  std::vector<socketclients::SocketClientPtr> clients;
  for (int i = 0; i < n; ++i) {
    auto client = std::make_shared<socketclients::SocketClient>(conns[i]);
    client->SessionId = std::string(64, 'a') + std::to_string(i);
    client->UserId = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    registry.AddSocketClient(client);
    registry.SubscribeSocketClientToTopic(conns[i], "/users");
    clients.push_back(std::move(client));
  }

  // One registration and one unregistration at N: the middle connection leaves and comes back.
  std::vector<double> adds, removes;
  for (int i = 0; i < 200; ++i) {
    auto& conn = conns[n / 2];
    auto t0 = Clock::now();
    auto removed = registry.DeleteClientByConn(conn);
    auto t1 = Clock::now();
    registry.AddSocketClient(removed);
    registry.SubscribeSocketClientToTopic(conn, "/users");
    auto t2 = Clock::now();
    removes.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    adds.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  // The presence message's body asks whether its user is still connected: the set of every connected
  // user against one walk of the entries.
  std::vector<double> setChecks, walkChecks;
  for (int i = 0; i < 50; ++i) {
    const std::string& user = clients[(i * 97) % n]->UserId;
    auto t0 = Clock::now();
    const bool inSet = outbox.ConnectedUserIds().contains(user);
    auto t1 = Clock::now();
    const bool walked = outbox.IsUserConnected(user);
    auto t2 = Clock::now();
    if (inSet != walked) return 1;
    setChecks.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    walkChecks.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const nlohmann::ordered_json count = n;
  std::vector<double> events, eventCpu;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < m; ++i) {
    const nlohmann::ordered_json presence = {
        {"UserId", clients[i % n]->UserId}, {"ConnectionStatus", 1}, {"LastOnline", "2026-12-25T10:00:00.123+01:00"}};
    const auto e0 = Clock::now();
    const double c0 = threadCpuMicros();
    {
      platform::http::WsSendBatch batch;
      outbox.BroadcastMessage(2, count);
      outbox.BroadcastMessageToTopic("/users", 39, presence);
    }
    eventCpu.push_back(threadCpuMicros() - c0);
    events.push_back(std::chrono::duration<double, std::micro>(Clock::now() - e0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
  }
  const bool ok = held.waitDone();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const double frames = 2.0 * n * m;
  std::printf("%s: %d sockets, %d presence events (2 frames to each socket)\n", ok ? "ok" : "FAILED", n, m);
  std::printf("hub time per event: CPU median %.0f us, p90 %.0f us; wall median %.0f us, p90 %.0f us\n",
              percentile(eventCpu, 0.5), percentile(eventCpu, 0.9), percentile(events, 0.5), percentile(events, 0.9));
  std::printf("registry at %d: register + subscribe median %.1f us, unregister median %.1f us\n", n,
              percentile(adds, 0.5), percentile(removes, 0.5));
  std::printf("is one user connected at %d: set of all users median %.1f us, IsUserConnected median %.1f us\n", n,
              percentile(setChecks, 0.5), percentile(walkChecks, 0.5));
  std::printf("server CPU %.3f s in %.3f s = %.0f ns per frame (%.2f cores)\n", cpu, wall, cpu / frames * 1e9,
              cpu / wall);
  return ok ? 0 : 1;
}
