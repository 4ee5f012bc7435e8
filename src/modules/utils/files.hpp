#pragma once
// File helpers shared by the upload paths (avatars, equipment pictures).
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace utils {

// True for a name that stays directly inside a folder: not empty, not "." or "..", and without "/",
// "\" or NUL. Stored file names are checked with it before they are joined to a folder path.
bool IsPlainFileName(std::string_view name);

// Creates `path`, which must not exist yet and is never followed as a symbolic link, holding `data`
// (`mode` before the umask). A partly written file is removed again. Returns the reason on failure.
std::optional<std::string> WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace utils
