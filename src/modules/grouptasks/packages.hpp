#pragma once
// Installing the Python packages that step scripts need with "pip3 install -r <requirements.txt>".
// Both operations run the installer through the Runtime's ProcessRunner, wait for it to end and report
// progress to the users who may ask for it.
#include <string>

#include "modules/grouptasks/runtime.hpp"

namespace grouptasks {

// The global requirements (groups folder + "requirements.txt"): SentCmdInstallingGlobalPythonPackages, then
// SentCmdInstallingGlobalPythonPackagesFinished on success or ...Failed on failure, to holders of
// "group_tasks.install_global_python_packages" on pages below "/group-tasks/". Hub thread.
void InstallGlobalPythonPackages(Runtime& rt, const std::string& userId);

// A group's requirements (groups folder + group id + "/requirements.txt"): SentCmdInstallingPythonPackages, then
// SentCmdInstallingPythonPackagesFinished on success or ...Failed on failure, to holders of the category's
// install permission on the category's topic. The group id must name a group of that category in the cache; any
// other id is refused with a console error before a path is formed, and nothing is sent or run. Hub thread.
void InstallPythonPackages(Runtime& rt, const std::string& userId, const std::string& category,
                           const std::string& groupId);

}  // namespace grouptasks
