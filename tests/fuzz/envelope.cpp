// An inbound socket message (socketclients::DecodeReceivedMessage), then what the hub does with one it
// accepts: the log line with passwords redacted, and a body sent on in an outbound envelope.
// Input: the text of one WebSocket text message.
#include "fuzz_check.hpp"
#include "socketclients/envelope.hpp"

namespace {

int depth(const nlohmann::json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

// True when no key containing "password" (any case) keeps a value other than "***".
bool redacted(const nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string key = it.key();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key.find("password") != std::string::npos) {
        if (it.value() != "***") return false;
      } else if (!redacted(it.value())) {
        return false;
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (!redacted(item)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = socketclients::DecodeReceivedMessage(fuzz::AsText(data, size));
  if (!message) {
    FUZZ_CHECK(message.error().kind == base::ErrorKind::InvalidInput);
    return 0;
  }
  FUZZ_CHECK(message->Body.is_object());
  FUZZ_CHECK(depth(message->Body) < socketclients::kMaxReceivedMessageDepth);

  const std::string line = socketclients::DescribeReceivedMessage(*message);
  const auto logged = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(!logged.is_discarded() && logged.is_object());
  FUZZ_CHECK(logged["Cmd"] == message->Cmd);
  FUZZ_CHECK(redacted(logged["Body"]));

  socketclients::SendSocketMessage out;
  out.Cmd = message->Cmd;
  out.Body = nlohmann::ordered_json::parse(
      message->Body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const auto encoded = socketclients::EncodeSendSocketMessage(out);
  FUZZ_CHECK(encoded.has_value());
  const auto sent = nlohmann::json::parse(*encoded, nullptr, false);
  FUZZ_CHECK(!sent.is_discarded() && sent["Cmd"] == message->Cmd && sent["Body"].is_object());
  return 0;
}
