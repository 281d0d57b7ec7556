/*
 * Pure text functions for slash-separated paths, plus a lookup of well-known folders through GLib.
 * normalize(), join() and resolve() all end in normalize_segments(), which returns the segments
 * without leading or trailing slashes, so its callers put back the slashes they need. The path
 * functions never consult the file system: ".." cancels the segment before it as text, even where
 * that segment is a symbolic link. dirname(), basename() and extname() only cut the string and
 * leave "." and ".." unresolved.
 */
#include "lib/paths.hpp"

#include <glib.h>

#include <algorithm>

namespace tavio::shell::paths {
namespace {

// "." and ".." resolved, repeated "/" collapsed; `absolute` keeps ".." from climbing above "/".
std::string normalize_segments(std::string_view path, bool absolute) {
  // The views point into `path`, so nothing is copied until the join below. For example
  // "a/./b//../c" collects a and b, drops b at "..", adds c and gives "a/c".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // `<=` allows one last pass with an empty segment after a final slash, or for an empty path; the
  // step to `next + 1` then ends the loop.
  while (i <= path.size()) {
    const std::size_t next = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, next - i);
    i = next + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." that was kept cannot be cancelled by another, so relative "a/../../b" gives "../b",
      // while absolute "/../b" loses its "..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  return joined;
}

// Keeps one character, so "/" and "//" both end as "/" and callers can recognise the root.
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  // Noted here because normalize_segments() drops the final slash: "a/b/" stays "a/b/", and
  // "a/../" becomes "./".
  const bool trailing = path.back() == '/';
  std::string body = normalize_segments(path, absolute);
  if (body.empty() && !absolute) body.assign(1, '.');
  // The empty check keeps the root "/" from turning into "//".
  if (!body.empty() && trailing) body += '/';
  if (absolute) body.insert(0, 1, '/');
  return body;
}

// An absolute later part does not restart the path as it does in resolve(): {"a", "/b"} gives
// "a/b". If all parts are empty the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

// {"/a", "/b", "c"} builds "c", then "/b/c", and stops before "/a". `cwd` is used only when no
// part is absolute, and is itself taken as absolute. Trailing slashes are dropped.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = is_absolute(*it);
  }
  if (!absolute) resolved = std::string(cwd) + "/" + resolved;
  std::string out = normalize_segments(resolved, true);
  out.insert(0, 1, '/');
  return out;
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Stripping again handles doubled slashes, "a//b" giving "a"; an empty rest means the only slash
  // was the leading one, as in "/a", so the answer is the root.
  const std::string_view dir = strip_trailing_slashes(p.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

std::string basename(std::string_view path, std::string_view suffix) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "";
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  // A name equal to the suffix is kept whole, so ".txt" with suffix ".txt" does not become empty.
  if (!suffix.empty() && suffix != p && p.ends_with(suffix)) p.remove_suffix(suffix.size());
  return std::string(p);
}

std::string extname(std::string_view path) {
  const std::string base = basename(path);
  const auto dot = base.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".bashrc" gives "", "a.tar.gz" gives
  // ".gz" and "a." gives ".".
  if (dot == std::string::npos || dot == 0) return "";
  if (base == "..") return "";
  return base.substr(dot);
}

// Must stay in step with the comparisons in base_directory(), since a name added to one is not
// picked up by the other.
const std::vector<std::string_view>& base_directory_names() {
  static const std::vector<std::string_view> names{
      "home",       "config",   "data",        "localData",    "cache",  "runtime", "temp",
      "desktop",    "document", "download",    "picture",      "video",  "audio",   "public",
      "template",   "font",     "executable",  "resource",     "appConfig", "appData", "appLocalData",
      "appCache",   "appLog",
  };
  return names;
}

std::optional<std::string> base_directory(std::string_view name, const Identity& app) {
  // GLib returns null for a user folder that is not configured; that becomes nullopt, as for an
  // unknown name.
  auto special = [](GUserDirectory d) -> std::optional<std::string> {
    const char* dir = g_get_user_special_dir(d);
    if (dir == nullptr) return std::nullopt;
    return std::string(dir);
  };
  const std::string home = g_get_home_dir();
  if (name == "home") return home;
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "font") return std::string(g_get_user_data_dir()) + "/fonts";
  if (name == "executable") return home + "/.local/bin";
  if (name == "resource") return app.executable_dir;
  if (name == "appConfig") return std::string(g_get_user_config_dir()) + "/" + app.identifier;
  if (name == "appData" || name == "appLocalData") return std::string(g_get_user_data_dir()) + "/" + app.identifier;
  if (name == "appCache") return std::string(g_get_user_cache_dir()) + "/" + app.identifier;
  if (name == "appLog") return std::string(g_get_user_cache_dir()) + "/" + app.identifier + "/logs";
  return std::nullopt;
}

}  // namespace tavio::shell::paths
