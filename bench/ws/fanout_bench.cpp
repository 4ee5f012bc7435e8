// Cost of a topic message that no socket subscribed to, against a full broadcast, over a registry of
// fake connections that only count what they are given (no I/O): what is left is the registry walk,
// the selection and the per-connection hand-over.
//   g++ -O2 -std=gnu++23 -I src bench/ws/fanout_bench.cpp build/release/libopsdesk.a <libs> -o fanout_bench
//   ./fanout_bench [connections=5000] [rounds=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "modules/logger/logger.hpp"
#include "socketclients/registry.hpp"
#include "socketclients/registryoutbox.hpp"

namespace {

// The counters are plain integers without a lock, so two threads must not send on the same
// connection at once.
class CountingConnection : public platform::http::WsConnection {
 public:
  explicit CountingConnection(std::uint64_t id) : id_(id) {}
  // Wraps the string and forwards to the shared-payload overload, so both ways of sending are
  // counted in one place.
  base::Result<> sendText(std::string payload) override {
    return sendText(std::make_shared<const std::string>(std::move(payload)));
  }
  base::Result<> sendText(const std::shared_ptr<const std::string>& payload) override {
    bytes += payload->size();
    ++frames;
    return {};
  }
  base::Result<> sendClose(int, std::string_view) override { return {}; }
  const std::map<std::string, std::string>& locals() const override { return locals_; }
  std::uint64_t id() const override { return id_; }

  std::size_t frames = 0;
  std::size_t bytes = 0;

 private:
  std::uint64_t id_;
  std::map<std::string, std::string> locals_;
};

// Times each call separately and returns the upper middle of the sorted samples: with 2000 rounds
// that is samples[1000]. `rounds` must be at least 1, because one sample is always read.
template <class F>
double nsPerCall(int rounds, F&& call) {
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];  // median: robust against a busy machine
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  // Discards console log lines, so that they do not mix with the printed figures.
  logger::SetConsoleWriter([](std::string_view) {});

  socketclients::Registry registry;
  socketclients::RegistryOutbox outbox(registry);
  std::vector<std::shared_ptr<CountingConnection>> conns;
  for (int i = 0; i < connections; ++i) {
    auto conn = std::make_shared<CountingConnection>(static_cast<std::uint64_t>(i + 1));
    auto client = std::make_shared<socketclients::SocketClient>(conn);
    client->SessionId = "session-" + std::to_string(i);
    client->UserId = "user-" + std::to_string(i);
    registry.AddSocketClient(client);
    // Every connection joins "/users", so that topic selects the same set as a full broadcast,
    // while "/nobody-listens" never gets a subscriber.
    registry.SubscribeSocketClientToTopic(conn, "/users");
    conns.push_back(conn);
  }
  // Both bodies are built once, before the timed calls, so constructing them is not part of any
  // sample.
  const nlohmann::ordered_json count = connections;
  const nlohmann::ordered_json presence = {{"UserId", "user-0"}, {"ConnectionStatus", 1}, {"LastOnline", "2026-01-01T00:00:00Z"}};

  const double broadcast = nsPerCall(rounds, [&] { outbox.BroadcastMessage(2, count); });
  const double topic = nsPerCall(rounds, [&] { outbox.BroadcastMessageToTopic("/users", 39, presence); });
  const double nobody = nsPerCall(rounds, [&] { outbox.BroadcastMessageToTopic("/nobody-listens", 39, presence); });

  // The counts add up over all three runs. With the defaults, a broadcast and a "/users" message
  // that reach everyone give 2 * 5000 * 2000 = 20,000,000 frames, and the unsubscribed topic
  // should add none.
  std::size_t frames = 0;
  for (const auto& c : conns) frames += c->frames;
  std::printf("connections %d, rounds %d, frames handed over %zu\n", connections, rounds, frames);
  // The medians are in nanoseconds: 500,000 over 5000 connections prints as 500.0 us and 100.0 ns
  // per connection.
  std::printf("BroadcastMessage (all)                    %10.1f us  (%.1f ns per connection)\n", broadcast / 1e3,
              broadcast / connections);
  std::printf("BroadcastMessageToTopic(\"/users\", all)    %10.1f us\n", topic / 1e3);
  std::printf("BroadcastMessageToTopic(no subscriber)    %10.1f us  (%.1f ns per connection)\n", nobody / 1e3,
              nobody / connections);
  // The goal is only printed; the exit code is 0 whatever the ratio.
  std::printf("full broadcast / unsubscribed topic       %10.1f x  (goal: at least 50 x)\n", broadcast / nobody);
  return 0;
}
