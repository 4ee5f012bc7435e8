// The .env reader (config::ParseEnvFile). Input: the file's bytes. Besides not failing, what it reads
// must be what it would read back from the same pairs written as KEY="value" lines.
#include <string>

#include "fuzz_check.hpp"
#include "modules/config/config.hpp"

namespace {

bool validKey(std::string_view key) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (key.empty() || !alpha(key.front())) return false;
  for (char c : key)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pairs = config::ParseEnvFile(fuzz::AsText(data, size));
  std::string file;
  for (const auto& [key, value] : pairs) {
    FUZZ_CHECK(validKey(key));
    FUZZ_CHECK(value.find('\0') == std::string::npos);
    file += key + "=" + quoted(value) + "\n";
  }
  FUZZ_CHECK(config::ParseEnvFile(file) == pairs);
  return 0;
}
