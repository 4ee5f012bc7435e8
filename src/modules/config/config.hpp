#pragma once
// The process configuration, read once at start from the environment (and .env) and read-only after.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace config {

struct FolderPaths {
  std::string GroupTasksGroups;
  std::string GroupTasksRunningTasks;
  std::string LogsGroupTasks;
  std::string LogsSystem;
  std::string PublicStatic;
};

struct MariaDB {
  std::string Hostname;
  std::string Port;
  std::string Username;
  std::string Password;
  std::string DatabaseName;
};

struct StorixAPI {
  std::string Base;
  std::string Token;
};

struct Config {
  bool Debug = false;
  bool ColorizedOutput = false;
  std::string Host;
  std::string Port;
  std::string LogManagerServerUrl;
  FolderPaths FolderPaths;
  MariaDB MariaDB;
  StorixAPI StorixAPI;
  std::string MasterAccountPassword;
  // E-mail address given to the first account when the users table is empty (MASTER_ACCOUNT_EMAIL).
  std::string MasterAccountEmail;
};

// Written by LoadConfig before any other thread exists; read-only afterwards.
extern Config Cfg;

// Fills Cfg from the process environment (after loading .env unless DOCKER is set).
void LoadConfig();

// True only for the exact text "true".
bool ParseBool(std::string_view value);

// Parses .env text: KEY=VALUE lines, blank and "#" lines ignored, optional single or double quotes
// around a value. Later duplicates do not override earlier ones.
std::map<std::string, std::string> ParseEnvFile(std::string_view text);

// Puts the pairs of `path` into the environment without overriding variables already set. A missing or
// unreadable file is ignored.
void LoadEnvFile(const std::string& path);

}  // namespace config
