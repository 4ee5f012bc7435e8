#include "platform/http_metrics.hpp"

#include <array>

namespace platform::http::detail {
namespace {

// Methods get a label of their own; any other text counts as "other", so that a client cannot add
// series by inventing methods.
constexpr std::array<std::string_view, 7> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
constexpr std::string_view kOtherMethod = "other";

std::uint32_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<std::uint32_t>(i);
  }
  return static_cast<std::uint32_t>(kMethods.size());
}

// Method and status in one non-zero key: the method's index + 1 above the status's 10 bits.
std::uint32_t answerKey(std::string_view method, int status) {
  const auto code = static_cast<std::uint32_t>(status < 0 ? 0 : status > 999 ? 999 : status);
  return ((methodIndex(method) + 1) << 10) | code;
}

}  // namespace

void RouteStats::record(std::string_view method, int status, std::chrono::nanoseconds took) const noexcept {
  answers_.add(answerKey(method, status));
  duration_.observe(took);
}

std::uint64_t RouteStats::answers(std::string_view method, int status) const noexcept {
  return answers_.value(answerKey(method, status));
}

void RouteStats::forEachAnswer(const std::function<void(std::string_view, int, std::uint64_t)>& visit) const {
  answers_.forEach([&](std::uint32_t key, std::uint64_t count) {
    const std::uint32_t method = (key >> 10) - 1;
    visit(method < kMethods.size() ? kMethods[method] : kOtherMethod, static_cast<int>(key & 1023u), count);
  });
}

std::string_view WsDropName(WsDrop reason) {
  switch (reason) {
    case WsDrop::QueueFull: return "write_queue_full";
    case WsDrop::ProtocolError: return "protocol_error";
    case WsDrop::HandshakeTimeout: return "handshake_timeout";
    case WsDrop::MessageTimeout: return "message_timeout";
    case WsDrop::CloseTimeout: return "close_timeout";
  }
  return "unknown";
}

WsCounters& wsCounters() {
  static WsCounters* counters = new WsCounters();
  return *counters;
}

}  // namespace platform::http::detail
