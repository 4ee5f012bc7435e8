// Safe resolution of static file paths below the public folder.
#include <filesystem>
#include <system_error>

#include "platform/http.hpp"

namespace platform::http {

namespace fs = std::filesystem;

namespace {

// True when `p` is `root` or lies below it; both are canonical.
bool isWithin(const fs::path& p, const fs::path& root) {
  const std::string& ps = p.native();
  const std::string& rs = root.native();
  if (ps.size() < rs.size() || ps.compare(0, rs.size(), rs) != 0) return false;
  if (ps.size() == rs.size()) return true;
  return rs.back() == '/' || ps[rs.size()] == '/';
}

// Canonical form of `p` when it exists and lies within `root`.
std::optional<fs::path> canonicalWithin(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec || !isWithin(real, root)) return std::nullopt;
  return real;
}

}  // namespace

std::optional<std::string> ResolveStaticPath(const std::string& folder, std::string_view requestPath) {
  // Refuse outright what can only be an attempt to escape or to confuse the path: a NUL cuts the name
  // in system calls, a backslash is a separator elsewhere, and ".." climbs. The canonical-prefix check
  // below is the real guard (it also catches symlinks); these keep obviously hostile input away from
  // the file system.
  if (requestPath.find('\0') != std::string_view::npos || requestPath.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path relative;
  std::string_view rest = requestPath;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") relative /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  std::error_code ec;
  fs::path root = fs::canonical(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return std::nullopt;

  auto real = canonicalWithin(root / relative, root);
  if (!real) return std::nullopt;
  if (fs::is_directory(*real, ec)) {
    real = canonicalWithin(*real / "index.html", root);
    if (!real) return std::nullopt;
  }
  if (!fs::is_regular_file(*real, ec)) return std::nullopt;
  return real->string();
}

}  // namespace platform::http
