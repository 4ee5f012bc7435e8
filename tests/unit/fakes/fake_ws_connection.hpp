#pragma once
// A WebSocket connection that records what is written to it and refuses everything after a close
// frame, as the platform does. Its admission values are given at construction. Thread-compatible (the
// test and one hub thread, one after the other).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace fakes {

class FakeWsConnection : public platform::http::WsConnection {
 public:
  explicit FakeWsConnection(std::uint64_t id, std::map<std::string, std::string> locals = {})
      : id_(id), locals_(std::move(locals)) {}

  base::Result<> sendText(std::string payload) override {
    return sendText(std::make_shared<const std::string>(std::move(payload)));
  }
  base::Result<> sendText(const std::shared_ptr<const std::string>& payload) override {
    if (closed_) {
      ++refused;
      return base::Fail(base::ErrorKind::Internal, "close frame already sent");
    }
    frames.push_back(payload);
    return {};
  }
  base::Result<> sendClose(int code, std::string_view) override {
    if (closed_) return base::Fail(base::ErrorKind::Internal, "close frame already sent");
    closed_ = true;
    closeCodes.push_back(code);
    return {};
  }
  const std::map<std::string, std::string>& locals() const override { return locals_; }
  std::uint64_t id() const override { return id_; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(*f);
    return out;
  }

  std::vector<std::shared_ptr<const std::string>> frames;
  std::vector<int> closeCodes;
  int refused = 0;

 private:
  std::uint64_t id_;
  bool closed_ = false;
  std::map<std::string, std::string> locals_;
};

}  // namespace fakes
