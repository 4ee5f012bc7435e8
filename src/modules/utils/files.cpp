/*
 * Vets plain file names and creates new files, deleting the file again when writing or closing it
 * fails.
 */
#include "modules/utils/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

base::Result<> WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes an existing path fail here, so the unlink calls below concern a file this call
  // created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open " + path + ": " + std::strerror(errno)));
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop resumes after those already stored.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // Built before close and unlink, which may change errno.
      base::Error error = base::ErrnoError(err, "write " + path + ": " + std::strerror(err));
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(std::move(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // close can still report a delayed write error.
  if (::close(fd) != 0) {
    base::Error error = base::ErrnoError(errno, "close " + path + ": " + std::strerror(errno));
    ::unlink(path.c_str());
    return base::Fail(std::move(error));
  }
  return {};
}

}  // namespace utils
