#pragma once
// Installs the hub operations of the administration and notification commands: 6-16, 19, 20, 24, 25,
// 27 and 28. Call once at start-up, before the hub takes events.
namespace socketclients {

void RegisterAdminHubCommands();

}  // namespace socketclients
