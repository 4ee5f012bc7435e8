#pragma once
// The protocol reference (docs/socket-protocol.md) as generated from the inbound command table and the
// outbound message table, so the document cannot drift from the code: a unit test compares the file
// with ProtocolReference(InboundCommands(), OutboundMessages()).
#include <string>
#include <vector>

#include "socketserver/commands.hpp"
#include "socketserver/outbound.hpp"

namespace socketserver {

// The Markdown text of the reference.
std::string ProtocolReference(const CommandTable& inbound, const std::vector<OutboundMessage>& outbound);

}  // namespace socketserver
