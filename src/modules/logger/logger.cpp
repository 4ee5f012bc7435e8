#include "modules/logger/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "modules/config/config.hpp"
#include "modules/logger/audit.hpp"
#include "platform/httpclient.hpp"

namespace logger {

void InitLogger() { Configure(config::Cfg.Debug, config::Cfg.ColorizedOutput); }

// ---- shipping --------------------------------------------------------------------------------------


namespace {

struct Shipment {
  std::string url;  // empty when no log manager is configured
  std::string body;
};

// A fixed set of threads draining one bounded queue. It is created once and never destroyed, so its
// threads may outlive main() without touching a destroyed object.
class Shipper {
 public:
  static Shipper& instance() {
    static Shipper* shipper = new Shipper();
    return *shipper;
  }

  void setLimits(const ShipperLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    if (started_) startThreadsLocked();
  }

  // False when the queue is full.
  bool push(Shipment s) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      startThreadsLocked();
    }
    if (queue_.size() >= limits_.queueCapacity) return false;
    queue_.push_back(std::move(s));
    ready_.notify_one();
    return true;
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && sending_ == 0; });
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  base::metrics::Counter shipped;  // lines the log manager answered with 2xx
  base::metrics::Counter dropped;  // lines refused because the queue was full

 private:
  void startThreadsLocked() {
    const unsigned wanted = std::max(1u, limits_.threads);
    for (; threadCount_ < wanted; ++threadCount_) std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      Shipment s;
      ShipperLimits limits;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        s = std::move(queue_.front());
        queue_.pop_front();
        limits = limits_;
        ++sending_;
      }
      send(s, limits);
      std::lock_guard lock(mutex_);
      --sending_;
      if (queue_.empty() && sending_ == 0) idle_.notify_all();
    }
  }

  void send(const Shipment& s, const ShipperLimits& limits) {
    if (s.url.empty()) {
      Info("Log manager request, code: %d, body: %s", 0, "");
      return;
    }
    platform::httpclient::Request req;
    req.method = "POST";
    req.url = s.url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = s.body;
    req.connectTimeout = limits.connectTimeout;
    req.totalTimeout = limits.totalTimeout;
    req.maxResponseBytes = limits.maxAnswerBytes;
    const auto res = platform::httpclient::Send(req);
    if (!res && res.error().kind == base::ErrorKind::InvalidInput) {
      Error("Failed to parse request, err: %s", res.error().message);
      return;
    }
    if (res && res->status >= 200 && res->status < 300) shipped.add();
    // No answer reads as code 0 with an empty body.
    Info("Log manager request, code: %d, body: %s", res ? res->status : 0L, res ? res->body : std::string());
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;  // the queue is empty and nothing is being sent
  std::deque<Shipment> queue_;  // guarded by mutex_
  ShipperLimits limits_;        // guarded by mutex_
  bool started_ = false;        // guarded by mutex_
  unsigned threadCount_ = 0;    // guarded by mutex_
  unsigned sending_ = 0;        // guarded by mutex_: lines taken from the queue and not yet sent
};

}  // namespace

void WriteShipperMetrics(base::metrics::Writer& out) {
  Shipper& shipper = Shipper::instance();
  out.gauge("opsdesk_log_shipper_queue_depth", "Log lines waiting to be sent to the log manager.",
            static_cast<double>(shipper.queued()));
  out.counter("opsdesk_log_lines_shipped_total", "Log lines the log manager accepted.", shipper.shipped.value());
  out.counter("opsdesk_log_lines_dropped_total", "Log lines dropped because the shipper's queue was full.",
              shipper.dropped.value());
}

void SetShipperLimits(const ShipperLimits& limits) { Shipper::instance().setLimits(limits); }

bool FlushShipper(std::chrono::milliseconds timeout) { return Shipper::instance().flush(timeout); }

void ShipLine(std::string_view type, std::string message) {
  RecordAuditLine(type, message);
  Shipment s;
  if (!config::Cfg.LogManagerServerUrl.empty()) s.url = config::Cfg.LogManagerServerUrl + "/v1/log";
  try {
    nlohmann::ordered_json body;
    body["Type"] = type;
    body["Logs"] = nlohmann::ordered_json::array({"I " + getTime() + message});
    s.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    Error("Failed to marshal request body, err: %s", e.what());
    return;
  }
  if (!Shipper::instance().push(std::move(s))) {
    Shipper::instance().dropped.add();
    Error("Log manager queue is full, dropped one %s log line", type);
  }
}

}  // namespace logger
