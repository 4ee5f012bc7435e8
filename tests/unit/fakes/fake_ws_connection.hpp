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

  bool sendText(std::string payload, std::string* err) override {
    return sendText(std::make_shared<const std::string>(std::move(payload)), err);
  }
  bool sendText(std::shared_ptr<const std::string> payload, std::string* err) override {
    if (closed_) {
      ++refused;
      if (err) *err = "close frame already sent";
      return false;
    }
    frames.push_back(payload);
    return true;
  }
  bool sendClose(int code, std::string_view, std::string* err) override {
    if (closed_) {
      if (err) *err = "close frame already sent";
      return false;
    }
    closed_ = true;
    closeCodes.push_back(code);
    return true;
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
