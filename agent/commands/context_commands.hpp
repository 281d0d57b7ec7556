#pragma once
// The pure parts of the context and code commands: paths in the context list, the project
// listings of /ls and /map, the folder walk of /add and the error lines of /lint.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tools.hpp"

namespace tavio::commands {

// Folders and files whose path relative to the project holds one of these are left out when
// /add takes a whole folder.
inline constexpr std::string_view ADD_SKIP_WORDS[] = {".git", "node_modules", "vendor", "__pycache__"};

// `path` as typed by the user: absolute as it is, relative joined to the project folder (the
// agent's working directory when no project is open); normalised.
std::string resolve_user_path(const std::string& path, const std::string& project);

// `full` relative to the project folder (a path outside it begins with "..").
std::string project_relative(const std::string& full, const std::string& project);

// Every file below `folder`, to every depth, hidden ones included, as paths relative to the
// project, in the order the file system lists them (a folder's files before its sub-folders'),
// leaving out paths that contain a skip word. Symbolic links to folders are not followed.
std::vector<std::string> add_folder_files(const std::string& folder, const std::string& project);

// /ls: one line per node, depth first, two spaces per level, " [ctx]" for paths in context.
std::vector<std::string> ls_lines(const std::vector<tools::FileTreeNode>& tree, const std::set<std::string>& context);

// /map: one line per node ("name/" for folders, " (<n>KB)" after files over 1024 bytes) and
// the counts over all lines.
struct ProjectMap {
  std::vector<std::string> lines;
  std::size_t files = 0;
  std::size_t folders = 0;
};
ProjectMap map_lines(const std::vector<tools::FileTreeNode>& tree);

// The reply of /map: the counts, an empty line and the first 200 lines.
std::string map_reply(const ProjectMap& map);

// Lines (split at line feeds) that hold "error" or "fatal" in any mix of case.
std::vector<std::string> lint_error_lines(std::string_view output);

// For a lint command text beginning with "php -l": its target (the last word when there are
// more than two, else "src"). Empty for any other text.
std::string lint_target(std::string_view command_text);

// The first `max_bytes` of `bytes` as UTF-8 text: a character cut at the end is dropped.
// Returns false when the kept bytes are not valid UTF-8.
bool utf8_head(std::string_view bytes, std::size_t max_bytes, std::string& out);

}  // namespace tavio::commands
