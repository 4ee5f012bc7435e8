#pragma once
// The list of log manager servers shown by the console and management pages (commands 27 and 28).
// Hub thread.
#include <string>

namespace socketclients {

// Stores a new entry and announces it with message 45 to "/admin-area/manage", then "/consoles".
void AddLogManagerServerConnection(const std::string& userId, const std::string& displayName,
                                   const std::string& address);
// Deletes the entry (if any) and announces the id with message 46 to the same two topics.
void DeleteLogManagerServerConnection(const std::string& userId, const std::string& id);

}  // namespace socketclients
