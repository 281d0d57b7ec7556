#pragma once
// The one way the agent writes a file for the user: project files, the session file, the
// configuration, caches. The new bytes go to a temporary file in the target's folder, are
// flushed to disk, and the temporary file is renamed over the target, so a failure at any
// point (disk full, an I/O error, the process killed) leaves the old file whole.
#include <string>
#include <string_view>
#include <system_error>

namespace tavio {

struct SafeWriteOptions {
  // Creates the missing parent folders (mode 0777 less the umask).
  bool make_parents = false;
};

// Replaces the file at `path` with `bytes`.
// - An existing target keeps its permission bits and, where the process may set them, its
//   owner and group. A new file gets 0666 less the umask, as open(2) would give it.
// - A symbolic link is written through: the file it points at gets the bytes (a dangling link
//   creates that file), and the link stays a link.
// - When the folder takes no new file but the target itself is writable, the target is
//   overwritten in place (as editors do), then cut to the new length.
// - On failure the target is untouched (but for that last case) and no temporary file is left.
// Returns the error; empty on success. A path holding a NUL byte is refused with EINVAL.
std::error_code write_file_safely(const std::string& path, std::string_view bytes, SafeWriteOptions options = {});

// True when `path` holds a NUL byte: no file has such a name, and the system calls would see
// only the part before it.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace tavio
