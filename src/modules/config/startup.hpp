#pragma once
// The preparation steps of start-up that work on files: the .env template, the server folders, the
// global requirements file and the API documentation copy. Each runs once on the start-up thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "modules/config/config.hpp"

namespace config {

// The .env template written on first start (579 bytes, no line feed after the last line).
std::string_view EnvTemplate();
// The global requirements file written when missing (173 bytes).
std::string_view GlobalRequirementsText();

// Outside container mode, when ./.env does not exist: writes the template with mode 0644, prints
// "Config .env was created. Please configure and start the server again." and exits with status 1. A
// failed write prints "Failed to create .env file, err: ..." on standard error and exits with status 2.
// Does nothing in container mode or when the lookup of .env fails for any other reason.
void createEnvConfigFileIfNotExists();

// Writes `content` to `path` only when `path` does not exist (a failed write leaves no file behind).
// Returns true when it was written, false when it was left alone, or the error ("open path: reason";
// kind NotFound when the folder is missing, else Internal).
base::Result<bool> writeFileIfMissing(const std::string& path, std::string_view content, unsigned mode);

// The eight server folders in creation order.
std::vector<std::string> ServerDirectories(const Config& cfg);

// Creates each missing server folder (with parents, mode 0777 before the umask), logging
// "Created server directory: %s" or "Failed to create server directory: %s" and going on.
void createServerDirectoriesIfNotExists();

// Writes GroupTasksGroups + "requirements.txt" when missing; failures are logged, start-up goes on.
void createGlobalRequirementsTxtIfNotExists();

// Copies ./swagger flat to PublicStatic + "swagger/". On failure prints
// "Failed to copy swagger folder: ..." on standard error and exits with status 2.
void copySwaggerFolder();

// Creates destDir (with parents, mode 0755) and copies every entry of srcDir, hidden ones included and
// in name order, as a file into it. Not recursive: a sub-folder fails the copy. A missing srcDir copies
// nothing. Stops at the first error and returns it ("op path: reason", kind as for copyFile).
base::Result<> copyDir(const std::string& srcDir, const std::string& destDir);

// Copies the bytes of srcFile to destFile (created or truncated, mode 0666 before the umask). The error
// is "op path: reason" with kind NotFound for a missing file or folder, else Internal.
base::Result<> copyFile(const std::string& srcFile, const std::string& destFile);

// Creates `path` and its missing parents with `mode`. Succeeds when it already is a folder; the error is
// "mkdir path: reason" (a file in the way gives kind Internal).
base::Result<> MkdirAll(const std::string& path, unsigned mode);

}  // namespace config
