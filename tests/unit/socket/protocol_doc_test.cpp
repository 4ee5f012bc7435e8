// docs/socket-protocol.md must be what the command tables generate. Set OPSDESK_WRITE_PROTOCOL_DOC=1
// to write the file instead of comparing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "socketserver/protocoldoc.hpp"

namespace {

const std::string kPath = std::string(OPSDESK_SOURCE_DIR) + "/docs/socket-protocol.md";

// The comparison runs in write mode too. There the file is first rewritten and then read back, so
// a write that failed still shows up as a difference.
TEST(ProtocolReferenceTest, TheCheckedInFileIsWhatTheTablesGenerate) {
  const std::string generated =
      socketserver::ProtocolReference(socketserver::InboundCommands(), socketserver::OutboundMessages());
  if (std::getenv("OPSDESK_WRITE_PROTOCOL_DOC")) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the read below opens it. Binary mode keeps line endings as generated.
    std::ofstream(kPath, std::ios::binary) << generated;
  }
  std::ifstream in(kPath, std::ios::binary);
  ASSERT_TRUE(in) << kPath << " is missing";
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), generated) << kPath
                                     << " is out of date with the command tables; regenerate it with "
                                        "OPSDESK_WRITE_PROTOCOL_DOC=1 build/test/unit_tests "
                                        "--gtest_filter='ProtocolReference*'";
}

TEST(ProtocolReferenceTest, TablesNameEachNumberOnce) {
  std::set<int> inbound, outbound;
  for (const auto& command : socketserver::InboundCommands()) {
    // insert reports false for a number already in the set, and the name tells which entry
    // repeated it.
    EXPECT_TRUE(inbound.insert(command.number).second) << command.name;
    EXPECT_TRUE(command.run) << command.name;
  }
  for (const auto& message : socketserver::OutboundMessages()) {
    EXPECT_TRUE(outbound.insert(message.number).second) << message.name;
  }
  // The size and the absent number are checked together: 29 numbers less one gap give 28.
  EXPECT_EQ(inbound.size(), 28u);  // 1 to 29 without 17
  EXPECT_FALSE(inbound.contains(17));
  EXPECT_EQ(outbound.size(), 46u);  // 1 to 47 without 40
  EXPECT_FALSE(outbound.contains(40));
}

}  // namespace
