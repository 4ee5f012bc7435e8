/*
 * Translates between /ws text frames and message structs, and prepares received messages for the
 * log. Decoding runs in a fixed order: the nesting depth is bounded on the raw text, then the text
 * is parsed, then the envelope keys are found and checked. Failures come back as a Result, with
 * the JSON library's exceptions caught here. Logging goes through RedactPasswords, which works on
 * a copy and leaves the message intact.
 */
#include "socketclients/envelope.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "base/text.hpp"

namespace socketclients {
namespace {

// Slides an eight-character window over the key: "newPassword" has 11 characters, so offsets 0 to
// 3 are tried and the last one matches.
bool containsPassword(std::string_view key) {
  constexpr std::string_view needle = "password";
  if (key.size() < needle.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= key.size(); ++i) {
    if (base::iequals(key.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Nesting depth of a JSON text, counted byte-wise outside strings. Malformed text is left to the
// parser; this only has to bound the depth of whatever the parser would accept.
bool nestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // The character after a backslash is content. Without this, the escaped quote in "a\"{"
        // would seem to end the string and the brace would be counted.
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        // With a limit of 64, the 64th open bracket passes and the 65th is refused.
        if (++depth > maxDepth) return false;
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<int> integralCmd(const nlohmann::json& v) {
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  // The library's is_number_integer() is also true for unsigned values, so those are left to the
  // next branch, where they are read without a signed conversion.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 6.0 is accepted as 6 and 6.5 is refused. The range test has to precede the cast, since
    // converting an out-of-range double to int is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d > hi) return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

base::Result<ReceivedMessage> refuse(std::string reason) {
  return base::Fail(base::ErrorKind::InvalidInput, std::move(reason));
}

}  // namespace

base::Result<ReceivedMessage> DecodeReceivedMessage(std::string_view text) {
  if (!nestingWithin(text, kMaxReceivedMessageDepth)) {
    return refuse("message nests deeper than " + std::to_string(kMaxReceivedMessageDepth) + " levels");
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return refuse(std::string(e.what()));
  }
  if (!doc.is_object()) return refuse("message is not a JSON object");

  const nlohmann::json* cmd = nullptr;
  // Not const, unlike `cmd`, so that the body can be moved out of `doc` at the end.
  nlohmann::json* body = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (base::iequals(it.key(), "cmd")) {
      // "Cmd" and "CMD" are separate keys to the parser, so both can be present; refusing the
      // second avoids choosing one by sort order.
      if (cmd) return refuse("message has more than one \"Cmd\" key");
      cmd = &it.value();
    } else if (base::iequals(it.key(), "body")) {
      if (body) return refuse("message has more than one \"Body\" key");
      body = &it.value();
    }
  }
  if (!cmd) return refuse("message has no \"Cmd\"");
  auto number = integralCmd(*cmd);
  if (!number) return refuse("\"Cmd\" is not an integer: " + cmd->dump());

  ReceivedMessage out;
  out.Cmd = *number;
  if (body && !body->is_null()) {
    if (!body->is_object()) return refuse(std::string("\"Body\" is not an object but ") + body->type_name());
    out.Body = std::move(*body);
  }
  return out;
}

nlohmann::json RedactPasswords(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A matching key hides its whole value, even an object or array, without descending into it.
      out[it.key()] = containsPassword(it.key()) ? nlohmann::json("***") : RedactPasswords(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(RedactPasswords(item));
    return out;
  }
  return value;
}

std::string DescribeReceivedMessage(const ReceivedMessage& message) {
  // The envelope is written by hand because nlohmann::json sorts its keys and would put "Body"
  // before "Cmd".
  return "{\"Cmd\":" + std::to_string(message.Cmd) +
         ",\"Body\":" + RedactPasswords(message.Body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
}

base::Result<std::string> EncodeSendSocketMessage(const SendSocketMessage& message) {
  try {
    std::string out = "{\"Cmd\":";
    out += std::to_string(message.Cmd);
    out += ",\"Body\":";
    // The replace handler substitutes invalid UTF-8; the default strict one would throw and lose
    // the message.
    out += message.Body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::Internal, e.what());
  }
}

}  // namespace socketclients
