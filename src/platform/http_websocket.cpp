// One WebSocket connection: the handshake, a reader that reads the next message only when the
// consumer has taken the last one, and a bounded write queue drained by one write at a time.
#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http.hpp"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

namespace platform::http::detail {

void StartWebSocketSession(beast::tcp_stream&& stream, bhttp::request<bhttp::string_body>&& upgrade,
                           std::shared_ptr<const WsEndpoint> endpoint, std::map<std::string, std::string>&& locals);

namespace {

std::atomic<std::uint64_t> nextConnectionId{1};

// A read buffer that grew past a typical protocol message is given back after that message, so an idle
// connection holds a few KiB at most (thousands of them stay open at once).
constexpr std::size_t kKeptReadBuffer = 4 * 1024;

constexpr const char* kErrClosed = "websocket: connection closed";
constexpr const char* kErrCloseSent = "websocket: close sent";
constexpr const char* kErrQueueFull = "websocket: write queue full";

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

std::string closeText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = closeCodeName(code); !name.empty()) text.append(" (").append(name).append(")");
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

// Codes a close frame may carry on the wire (1005 is sent as a frame without payload).
bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999) ||
         code == kCloseNoStatus;
}

bool fail(std::string* err, std::string text) {
  if (err) *err = std::move(text);
  return false;
}

struct Frame {
  std::shared_ptr<const std::string> text;
  std::optional<websocket::close_reason> close;
  std::size_t size() const { return text ? text->size() : 0; }
};

class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, std::shared_ptr<const WsEndpoint> endpoint,
            std::map<std::string, std::string>&& locals)
      : executor_(stream.get_executor()),
        ws_(std::move(stream)),
        endpoint_(std::move(endpoint)),
        locals_(std::move(locals)),
        id_(nextConnectionId.fetch_add(1)) {}

  void start(bhttp::request<bhttp::string_body>&& upgrade) {
    // The websocket stream keeps its own timers; the TCP layer must not expire underneath it.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout =
        endpoint_->handshakeTimeout.count() > 0 ? std::chrono::duration_cast<websocket::stream_base::duration>(
                                                      endpoint_->handshakeTimeout)
                                                : websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(bhttp::field::vary, "Origin");
      res.set(bhttp::field::access_control_allow_origin, "*");
    }));
    ws_.read_message_max(endpoint_->maxFrameBytes);
    // Whole frames: a message goes out as one frame, written straight from the shared payload.
    ws_.auto_fragment(false);
    upgrade_ = std::move(upgrade);
    ws_.async_accept(upgrade_, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  bool sendText(std::string payload, std::string* err) override {
    return sendText(std::make_shared<const std::string>(std::move(payload)), err);
  }

  bool sendText(std::shared_ptr<const std::string> payload, std::string* err) override {
    if (!payload) payload = std::make_shared<const std::string>();
    return enqueue(Frame{std::move(payload), std::nullopt}, err);
  }

  bool sendClose(int code, std::string_view reason, std::string* err) override {
    if (!sendableCloseCode(code)) return fail(err, "websocket: invalid close code " + std::to_string(code));
    websocket::close_reason cr;
    if (code != kCloseNoStatus) {
      cr.code = static_cast<std::uint16_t>(code);
      // A close frame's payload is at most 125 bytes: the code and up to 123 bytes of reason.
      const auto n = std::min(reason.size(), cr.reason.max_size());
      cr.reason.assign(reason.data(), n);
    }
    return enqueue(Frame{nullptr, cr}, err);
  }

  const std::map<std::string, std::string>& locals() const override { return locals_; }
  std::uint64_t id() const override { return id_; }

 private:
  // ---- reading (strand only) ----

  void onAccept(beast::error_code ec) {
    upgrade_ = {};
    if (ec) {
      // Beast has answered a malformed handshake itself; the connection never opened.
      std::lock_guard lock(mu_);
      ended_ = true;
      return;
    }
    if (endpoint_->onOpen) {
      awaitingResume_ = true;
      endpoint_->onOpen(shared_from_this(), resumeCallback());
    } else {
      doRead();
    }
  }

  // The callback that lets the reader go on; posting keeps the read on the connection's strand
  // whichever thread calls it, and a second call does nothing.
  std::function<void()> resumeCallback() {
    return [self = shared_from_this()] {
      if (self->awaitingResume_.exchange(false)) {
        net::post(self->executor_, [self] { self->doRead(); });
      }
    };
  }

  void doRead() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this())); }

  void onRead(beast::error_code ec, std::size_t bytes) {
    if (ec) return onReadEnd(ec);
    const bool text = ws_.got_text();
    std::string message;
    if (text) message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();

    if (text && endpoint_->onText) {
      awaitingResume_ = true;
      endpoint_->onText(shared_from_this(), std::move(message), resumeCallback());
    } else if (!text && endpoint_->onBinary) {
      awaitingResume_ = true;
      endpoint_->onBinary(shared_from_this(), bytes, resumeCallback());
    } else {
      doRead();
    }
  }

  void onReadEnd(beast::error_code ec) {
    readEnded_ = true;
    readError_ = ec;
    // When our close handshake is still running, the peer's answer is not known yet.
    if (!closeInFlight_) finish();
  }

  void finish() {
    if (reported_) return;
    reported_ = true;
    WsCloseInfo info;
    const bool peerClosed = readError_ == websocket::error::closed || (closeStarted_ && !closeInFlight_ && !closeError_);
    if (peerClosed) {
      // Beast reads a close frame without payload as code "none" (0).
      info.code = ws_.reason().code == websocket::close_code::none ? kCloseNoStatus : ws_.reason().code;
      info.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      info.error = closeText(info.code, info.reason);
    } else {
      info.code = kCloseAbnormal;
      if (!dropReason_.empty()) {
        info.error = dropReason_;
      } else if (closeStarted_ && closeError_) {
        info.error = closeError_.message();
      } else {
        info.error = readError_.message();
      }
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    }
    if (endpoint_->onClose) endpoint_->onClose(shared_from_this(), std::move(info));
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // ---- writing ----

  bool enqueue(Frame frame, std::string* err) {
    bool startWriter = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) return fail(err, kErrClosed);
      if (closeQueued_) return fail(err, kErrCloseSent);
      if (!frame.close && queuedBytes_ + frame.size() > endpoint_->maxQueuedBytes) {
        // The peer does not read: drop it instead of letting the queue grow.
        ended_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        net::post(executor_, [self = shared_from_this()] { self->drop(kErrQueueFull); });
        return fail(err, kErrQueueFull);
      }
      if (frame.close) closeQueued_ = true;
      queuedBytes_ += frame.size();
      queue_.push_back(std::move(frame));
      if (!writing_) startWriter = writing_ = true;
    }
    if (startWriter) net::post(executor_, [self = shared_from_this()] { self->writeNext(); });
    return true;
  }

  void writeNext() {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || ended_) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    if (current_.close) {
      closeStarted_ = closeInFlight_ = true;
      ws_.async_close(*current_.close, beast::bind_front_handler(&WsSession::onCloseDone, shared_from_this()));
      return;
    }
    ws_.async_write(net::buffer(*current_.text), beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    const std::size_t written = current_.size();
    current_ = {};
    {
      std::lock_guard lock(mu_);
      queuedBytes_ -= std::min(queuedBytes_, written);
      if (ec) {
        // The stream is broken or closing; the reader notices and ends the connection.
        ended_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        writing_ = false;
        return;
      }
    }
    writeNext();
  }

  void onCloseDone(beast::error_code ec) {
    current_ = {};
    closeInFlight_ = false;
    closeError_ = ec;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    if (readEnded_) finish();
  }

  void drop(const char* reason) {
    dropReason_ = reason;
    beast::get_lowest_layer(ws_).close();
  }

  const beast::tcp_stream::executor_type executor_;
  websocket::stream<beast::tcp_stream> ws_;
  const std::shared_ptr<const WsEndpoint> endpoint_;
  const std::map<std::string, std::string> locals_;
  const std::uint64_t id_;

  // Reader state, touched on the strand only.
  bhttp::request<bhttp::string_body> upgrade_;
  beast::flat_buffer buffer_;
  std::atomic<bool> awaitingResume_{false};
  bool readEnded_ = false;
  bool reported_ = false;
  beast::error_code readError_;
  // Writer state on the strand.
  Frame current_;
  bool closeStarted_ = false;
  bool closeInFlight_ = false;
  beast::error_code closeError_;
  std::string dropReason_;

  std::mutex mu_;
  std::deque<Frame> queue_;     // guarded by mu_
  std::size_t queuedBytes_ = 0;  // guarded by mu_; includes the frame being written
  bool writing_ = false;         // guarded by mu_; a writeNext is scheduled or a write in flight
  bool closeQueued_ = false;     // guarded by mu_
  bool ended_ = false;           // guarded by mu_; sends fail once set
};

}  // namespace

void StartWebSocketSession(beast::tcp_stream&& stream, bhttp::request<bhttp::string_body>&& upgrade,
                           std::shared_ptr<const WsEndpoint> endpoint, std::map<std::string, std::string>&& locals) {
  auto session = std::make_shared<WsSession>(std::move(stream), std::move(endpoint), std::move(locals));
  session->start(std::move(upgrade));
}

}  // namespace platform::http::detail
