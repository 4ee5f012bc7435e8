#pragma once
// File helpers shared by the upload paths (avatars, equipment pictures).
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace utils {

// True for a name that stays directly inside a folder: not empty, not "." or "..", and without "/",
// "\" or NUL. Stored file names are checked with it before they are joined to a folder path.
bool IsPlainFileName(std::string_view name);

// Creates `path`, which must not exist yet and is never followed as a symbolic link, holding `data`
// (`mode` before the umask). A partly written file is removed again. On failure the error names the
// call that failed ("open PATH: reason"), with the kind base::ErrnoError gives its errno.
base::Result<> WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace utils
