#pragma once
// The envelopes that travel over /ws: the inbound one the hub decodes and the outbound one delivery
// encodes. (A session list entry, UserSessionSocket, is in requests.hpp.)
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace socketclients {

// An inbound message: {"Cmd": integer, "Body": object}. Body keys keep their exact spelling and are
// sorted (a forwarded body is written with its keys in ascending order). An absent or null "Body"
// decodes as an empty object.
struct ReceivedMessage {
  int Cmd = 0;
  nlohmann::json Body = nlohmann::json::object();
};

// Deepest object/array nesting an inbound message may have; deeper input is refused before parsing, so
// no recursive walk over it (logging, copying) can exhaust the stack.
inline constexpr int kMaxReceivedMessageDepth = 64;

// Decodes one text frame. The envelope keys "Cmd" and "Body" match in any letter case (each may occur
// once); other keys are ignored. "Cmd" must be a JSON number with an integral value that fits an int;
// "Body" must be an object, null or absent. Fails (kind InvalidInput, the reason as message); never
// throws.
base::Result<ReceivedMessage> DecodeReceivedMessage(std::string_view text);

// A copy of `value` in which the value of every object key that contains "password" (any letter
// case), at any depth, is replaced by "***".
nlohmann::json RedactPasswords(const nlohmann::json& value);

// The message as the hub logs it: {"Cmd":n,"Body":...} with passwords redacted.
std::string DescribeReceivedMessage(const ReceivedMessage& message);

// An outbound message; encoded as {"Cmd":..,"Body":..} in that order. A null Body is sent as null.
struct SendSocketMessage {
  int Cmd = 0;
  nlohmann::ordered_json Body;
};

// The JSON text of the envelope (invalid UTF-8 in strings is replaced, never an error in practice).
// Fails with the encoder's error text (kind Internal); never throws.
base::Result<std::string> EncodeSendSocketMessage(const SendSocketMessage& message);

}  // namespace socketclients
