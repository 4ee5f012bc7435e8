#pragma once
// The outbound messages of the /ws protocol for the protocol reference: who receives each and what its
// body holds. The delivery itself is done by the operations named; this table only describes it.
#include <string_view>
#include <vector>

namespace socketserver {

struct OutboundMessage {
  int number;
  std::string_view name;       // the constant's name, "SentCmdUpdateConnectedUsers"
  std::string_view receivers;  // topic or delivery rule; empty for a reserved number
  std::string_view body;
};

// Every outbound number, reserved ones included, in ascending order.
const std::vector<OutboundMessage>& OutboundMessages();

}  // namespace socketserver
