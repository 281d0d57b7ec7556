#pragma once
// The file-name pattern engine of grep_search and glob.
//
// Rules: a pattern is split at "/"; in a component "*" matches any run of characters, "?" one
// character, "[...]" one character of a set ("!" or "^" first negates, "a-z" is a range, a "]"
// first is literal, an unclosed "[" is literal); a component that is exactly "**" matches zero or
// more directory levels. Wildcards never match a name beginning with "." unless the pattern
// component itself begins with "."; "**" never enters such directories. Components without
// wildcards are taken literally ("." and ".." included). Files and directories both match; a
// trailing "/" keeps directories only. Symbolic links to directories are followed, except into
// a directory already being walked (by "**", or by the wildcard components before).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::tools::detail {

// A listed directory kept open, so its entries can be opened relative to it; closed when its
// last holder lets it go.
class DirHandle {
 public:
  explicit DirHandle(int fd);
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

struct GlobEntry {
  std::string path;       // base (or "/" for an absolute pattern) joined with the matched names
  bool is_dir = false;    // following symbolic links
  bool is_file = false;   // a regular file, following symbolic links
  bool confined = false;  // known to resolve inside the confinement root without resolving it again
  // With GlobOptions::keep_dirs, the directory the entry was listed in (its name being the last
  // component of `path`); may be null all the same.
  std::shared_ptr<const DirHandle> dir = nullptr;
};

struct GlobOptions {
  // The resolved confinement root, or empty for none. Directories that resolve outside it (and
  // are not its ancestors) are not entered; entries reached through real directories from
  // inside it are marked `confined`.
  std::string root;
  // Directories (by joined path) not to look into.
  std::function<bool(const std::string&)> skip_dir;
  // Asked before each directory is listed: true ends the walk early.
  std::function<bool()> stop;
  // Entries carry their directory, open (GlobEntry::dir). Few directories are kept open at once
  // in the whole process: past that, entries come without one.
  bool keep_dirs = false;
};

// Expands `pattern` beneath the resolved directory `base` (an absolute pattern starts at "/"),
// calling `emit` for each match in the order of the directory walk (unsorted).
void glob_walk(const std::string& base, std::string_view pattern, const GlobOptions& options,
               const std::function<void(GlobEntry&&)>& emit);

// True when the single component `name` matches the component pattern `pattern`.
bool glob_match(std::string_view pattern, std::string_view name);

// One entry of a directory listing: its name and its type as the listing gives it (a DT_ value,
// DT_UNKNOWN when the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};

// Replaces `out` with the entries of the directory open at `fd`, in the order the system lists
// them, without "." and "..". Reads the listing directly, so no stat of the directory is made.
void read_dir(int fd, std::vector<DirEntry>& out);

}  // namespace tavio::tools::detail
