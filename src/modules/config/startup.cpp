/*
 * Prepares the working directory for the server: a starter .env, the configured folders, a global
 * requirements.txt and a copy of the swagger files. createEnvConfigFileIfNotExists needs no Cfg
 * and ends the process once it has written the template; the other steps read Cfg.FolderPaths and
 * so need LoadConfig first. The folders have to exist before requirements.txt is created. A failed
 * .env or swagger step ends the process, while a failed folder or requirements.txt is logged and
 * startup goes on.
 */
#include "modules/config/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/logger/logger.hpp"

namespace config {

namespace {

// The folder values end in "/" because file and folder names are appended to them directly.
// Settings absent from this text, such as STORIX_API_BASE or LOG_RETENTION_DAYS, take their unset
// value until a line is added.
constexpr std::string_view kEnvTemplate =
    "DEBUG=false\n"
    "COLORIZED_OUTPUT=true\n"
    "HOST=127.0.0.1\n"
    "PORT=8080\n"
    "\n"
    "# Folder paths\n"
    "FOLDER_GROUPTASKS_GROUPS=./groupTasks/groups/\n"
    "FOLDER_GROUPTASKS_RUNNINGTASKS=./groupTasks/runningTasks/\n"
    "\n"
    "FOLDER_LOGS_GROUPTASKS=./logs/grouptasks/\n"
    "FOLDER_LOGS_SYSTEM=./logs/system/\n"
    "\n"
    "FOLDER_PUBLIC_STATIC=./public/\n"
    "\n"
    "# Log language configurations\n"
    "LOG_LANGUAGE_GROUPTASKS=./grouptasks_lang_log_messages.json\n"
    "LOG_LANGUAGE_SYSTEM=./system_lang_log_messages.json\n"
    "\n"
    "# MariaDB\n"
    "MARIADB_HOSTNAME=127.0.0.1\n"
    "MARIADB_PORT=3306\n"
    "MARIADB_USERNAME=db_user\n"
    "MARIADB_PASSWORD=chgme_later\n"
    "MARIADB_DATABASE_NAME=db_database_name";

constexpr std::string_view kGlobalRequirements =
    "# HERE YOU CAN DEFINE GLOBAL REQUIREMENTS\n"
    "# WHICH WILL BE INSTALLED ON THE SAME WAY AS THE GROUP TASKS REQUIREMENTS,\n"
    "# BUT YOU DON'T HAVE TO DEFINE THEM IN EVERY GROUP TASK\n";

// "op path: reason" with the reason in lower case, the form operators know from file tools.
base::Error osError(std::string_view op, const std::string& path, int err) {
  // The first letter is lowered unless the second is a capital too, so "No such file or directory"
  // starts with a small n while a reason opening with an acronym keeps its form.
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return base::ErrnoError(err, std::move(out));
}

// errno of a stat() of `path`, 0 when it exists.
int lookup(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// write may accept fewer bytes than asked, so the loop drops what was taken and sends the rest. A
// signal that interrupts the call before any byte is written only causes a retry.
base::Result<> writeAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

[[noreturn]] void abortStartup(const std::string& text) {
  // Flushes buffered output first, so that earlier messages appear before the error text.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // Status 2 marks a failed start; status 1 is used when .env was just created and has to be
  // filled in.
  std::exit(2);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string_view EnvTemplate() { return kEnvTemplate; }
std::string_view GlobalRequirementsText() { return kGlobalRequirements; }

base::Result<bool> writeFileIfMissing(const std::string& path, std::string_view content, unsigned mode) {
  // Any result but ENOENT counts as present, so a path that cannot be examined, for example for
  // lack of permission, gives false and not an error.
  if (lookup(path) != ENOENT) return false;
  // O_EXCL: a file that appeared since the lookup is still never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  auto written = writeAllFd(fd, content, path);
  // close can report a write error that was delayed until then. An earlier write error is kept,
  // since it is the first cause.
  if (::close(fd) != 0 && written) written = base::Fail(osError("close", path, errno));
  if (!written) {
    // A half-written file would be taken as present on the next start; remove it.
    ::unlink(path.c_str());
    return base::Fail(std::move(written.error()));
  }
  return true;
}

void createEnvConfigFileIfNotExists() {
  if (InDocker()) return;
  auto created = writeFileIfMissing(".env", kEnvTemplate, 0644);
  if (!created) abortStartup("Failed to create .env file, err: " + created.error().message);
  // The template holds placeholder database values, so the process stops here for the operator to
  // edit them. On the next start the file is found and this branch is skipped.
  if (*created) {
    std::fputs("Config .env was created. Please configure and start the server again.\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
}

std::vector<std::string> ServerDirectories(const Config& cfg) {
  const auto& f = cfg.FolderPaths;
  // The subfolder names are joined without a separator, so PublicStatic has to end in "/":
  // "./public/" gives "./public/avatars/", but "./public" would give "./publicavatars/".
  return {f.GroupTasksGroups,
          f.GroupTasksRunningTasks,
          f.LogsGroupTasks,
          f.LogsSystem,
          f.PublicStatic + "avatars/",
          f.PublicStatic + "grouptasks/",
          f.PublicStatic + "sounds/",
          f.PublicStatic + "equipmentdocumentation/"};
}

// Creates missing parents first by calling itself on the path up to the last slash. For
// "./logs/system/" it strips the end slash, calls itself for "./logs", which in turn finds "."
// present, and then makes both folders on the way back. An existing directory is success; an
// existing file is ENOTDIR.
base::Result<> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(osError("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating; no slash means
  // the parent is the current directory.
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have created the directory since the stat above; that counts as success
    // provided it really is a directory.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(osError("mkdir", path, err));
  }
  return {};
}

void createServerDirectoriesIfNotExists() {
  for (const auto& dir : ServerDirectories(Cfg)) {
    if (lookup(dir) != ENOENT) continue;
    // The process umask reduces mode 0777. A failure is logged and the loop goes on, so one bad
    // path does not keep the other folders from being made.
    if (auto made = MkdirAll(dir, 0777); made) {
      logger::Info("Created server directory: %s", dir);
    } else {
      logger::Error("Failed to create server directory: %s", made.error().message);
    }
  }
}

void createGlobalRequirementsTxtIfNotExists() {
  const std::string path = Cfg.FolderPaths.GroupTasksGroups + "requirements.txt";
  if (lookup(path) != ENOENT) return;
  // open does not create the parent folder, so without the groups directory this fails with ENOENT
  // and is logged.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger::Error("Failed to create global requirements.txt file: %s", osError("open", path, errno).message);
    return;
  }
  if (auto written = writeAllFd(fd, kGlobalRequirements, path); !written) {
    logger::Error("Failed to write to requirements.txt file: %s", written.error().message);
  } else {
    logger::Info("Created global requirements.txt file");
  }
  ::close(fd);
}

base::Result<> copyFile(const std::string& srcFile, const std::string& destFile) {
  const int in = ::open(srcFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(osError("open", srcFile, errno));
  const int out = ::open(destFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(in);
    return base::Fail(osError("open", destFile, err));
  }
  base::Result<> result;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(osError("read", srcFile, errno));
      break;
    }
    if (n == 0) break;
    if (auto w = writeAllFd(out, std::string_view(buf, static_cast<std::size_t>(n)), destFile); !w) {
      result = w;
      break;
    }
  }
  ::close(in);
  // Reports a failed close only when the copy had no earlier error, so the first cause reaches the
  // caller.
  if (::close(out) != 0 && result) result = base::Fail(osError("close", destFile, errno));
  return result;
}

base::Result<> copyDir(const std::string& srcDir, const std::string& destDir) {
  if (auto made = MkdirAll(destDir, 0755); !made) return made;

  std::vector<std::string> names;
  // A missing source directory is treated as empty: the destination still exists afterwards and
  // the result is success.
  if (DIR* dir = ::opendir(srcDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  } else if (errno != ENOENT) {
    return base::Fail(osError("open", srcDir, errno));
  }
  // readdir gives no fixed order; sorting makes the copy order, and so the first file that fails,
  // the same on each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto copied = copyFile(joinPath(srcDir, name), joinPath(destDir, name)); !copied) return copied;
  }
  return {};
}

// Runs the copy even when the destination exists, so files of the same name are overwritten, while
// others already there stay.
void copySwaggerFolder() {
  const std::string destination = Cfg.FolderPaths.PublicStatic + "swagger/";
  if (auto copied = copyDir("./swagger", destination); !copied) {
    abortStartup("Failed to copy swagger folder: " + copied.error().message);
  }
  logger::Debug("Copied swagger folder to %s", destination);
}

}  // namespace config
