#include "socketserver/protocoldoc.hpp"

#include <algorithm>

namespace socketserver {
namespace {

// A table cell: "|" would end the cell.
std::string cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string describeKey(const BodyKey& key) {
  std::string text = "\"" + key.name + "\" (" + JsonTypeName(key.type);
  if (!key.required) text += ", may be absent";
  return text + ")";
}

std::string describeBody(const Command& command) {
  std::vector<std::string> checked, passed;
  for (const auto& key : RuleKeys(command.permission)) {
    const bool listed =
        std::any_of(command.body.begin(), command.body.end(), [&](const BodyKey& k) { return k.name == key; });
    if (!listed) checked.push_back("\"" + key + "\" (string)");
  }
  for (const BodyKey& key : command.body) (key.checkedByHub ? checked : passed).push_back(describeKey(key));
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
  };
  std::string text = join(checked);
  if (!passed.empty()) {
    if (!text.empty()) text += "; ";
    text += "whole body passed on: " + join(passed);
  }
  return text.empty() ? "none" : text;
}

}  // namespace

std::string ProtocolReference(const CommandTable& inbound, const std::vector<OutboundMessage>& outbound) {
  std::string out =
      "# /ws protocol reference\n"
      "\n"
      "<!-- Generated from the inbound command table (src/socketserver/commands.cpp) and the outbound\n"
      "     message table (src/socketserver/outbound.cpp); do not edit by hand. After changing either, run\n"
      "     OPSDESK_WRITE_PROTOCOL_DOC=1 build/test/unit_tests --gtest_filter='ProtocolReference*' -->\n"
      "\n"
      "Every message is one WebSocket text frame holding one JSON object. Inbound: `{\"Cmd\": integer, "
      "\"Body\": object}` (the envelope keys in any letter case; an absent or null body is an empty "
      "object; body keys match exactly). Outbound: `{\"Cmd\": integer, \"Body\": any JSON value}`, keys "
      "in that order.\n"
      "\n"
      "The server's close frames carry 4001 (no session, the session expired, or its user is "
      "deactivated), 4002 (the session was ended) or 1013 (the session could not be checked because the "
      "database could not be read: the session is kept, open a new connection later). A connection "
      "without session is sent 4001 and keeps "
      "nothing it is sent; it is dropped 5 s after that close frame unless the client answers it first.\n"
      "\n"
      "Inbound limits: a message, all its fragments together, may have 1,048,576 bytes (more: close "
      "1009, decided from the frame header); a message whose first frame has arrived must be complete "
      "within 10 s (else close 1008); when the unfinished messages of all connections together would "
      "hold more than 64 MiB, the connection whose frame would pass that is closed with 1008. Nothing "
      "that arrives after the server's close frame is acted on.\n"
      "\n"
      "## Inbound commands\n"
      "\n"
      "The hub reads the keys that the permission needs (a category, a topic) first, then checks the "
      "permission: a command whose permission is missing is answered with "
      "`SentCmdErrorNoPermissions` (25) to every connection of the sending session and not carried "
      "out. Then it checks the other body keys it lists: a key that is missing or of another JSON type "
      "is logged (`Ignoring command N: body key \"K\" is missing or not a T`) and the command is not "
      "carried out. For `XY` permissions, `XY` is replaced by the lower-cased category. Keys of a body "
      "that is passed on whole are read and checked by the operation. Every other command number is "
      "unknown: logged, no answer.\n"
      "\n"
      "| Cmd | Name | Permission | Body keys (JSON type) | What the hub does |\n"
      "|---|---|---|---|---|\n";
  CommandTable sorted = inbound;
  std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) { return a.number < b.number; });
  for (const Command& command : sorted) {
    out += "| " + std::to_string(command.number) + " | `" + command.name + "` | " +
           cell(DescribeRule(command.permission)) + " | " + cell(describeBody(command)) + " | " + cell(command.does) +
           " |\n";
  }
  out +=
      "\n"
      "## Outbound messages\n"
      "\n"
      "A topic means every connection whose subscribed topic (`ReceivedCmdSubscribeToTopic`) begins with "
      "that text; a category's topic (\"/group-tasks/\" + category) reaches only the topics that equal it or "
      "go on with \"/\" after it, never those of a longer category name. A connection that never "
      "subscribed receives no topic message.\n"
      "\n"
      "| Cmd | Name | Receivers | Body |\n"
      "|---|---|---|---|\n";
  for (const OutboundMessage& message : outbound) {
    const std::string receivers = message.receivers.empty() ? "reserved" : std::string(message.receivers);
    out += "| " + std::to_string(message.number) + " | `" + std::string(message.name) + "` | " + cell(receivers) +
           " | " + cell(std::string(message.body)) + " |\n";
  }
  return out;
}

}  // namespace socketserver
