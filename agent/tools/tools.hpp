#pragma once
// The agent's hands in the project folder: the five model tools, their dispatcher, path
// confinement, the diff and write of whole files, and the project file tree.
// Every call is synchronous and stateless; tools report failures as result text.
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "process/sandbox.hpp"

namespace tavio::tools {

// Who asks for a call, which decides how the shell tool runs its command: the model's calls
// carry the session's sandbox mode and language; what the user starts (/run) carries the
// default, mode off, and is never confined.
struct Caller {
  process::SandboxMode sandbox = process::SandboxMode::off;
  std::string locale = "en";  // of the texts the sandbox adds to a result
};

// Refusal of a path outside the project root:
// "Path {path} is outside project root {root}", both resolved.
struct PathError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FileTreeNode {
  std::string name;
  std::string path;  // relative to the tree's root, "/"-separated
  bool is_directory = false;
  std::vector<FileTreeNode> children;  // directories only
  std::uintmax_t size = 0;             // files only
};

struct FileDiff {
  std::string path;           // confined absolute path
  std::string relative_path;  // relative to the project root
  bool is_new = false;
  std::string original;
  std::string modified;
  std::string diff;
  int additions = 0;
  int deletions = 0;
};

// The five tool definitions in their fixed order, sent to the model unchanged.
const json& agentic_tools();

// Confines `path` (relative paths join `root`; empty root = current directory) and returns the
// resolved absolute path; throws PathError when it lies outside the resolved root.
std::string validate_path(const std::string& path, const std::string& root);

// Runs one tool call. `arguments` is either a JSON string holding the model's argument text
// or an already parsed object. Never throws. A stop requested on `stop` kills the shell
// tool's command at once (its result then says so). `caller` confines the shell tool's command.
std::string execute_tool(const std::string& name, const json& arguments, const std::string& root,
                         std::stop_token stop = {}, const Caller& caller = {});

// Whether a call's work is small and known to be so before it runs: list_directory of a folder
// whose size on disk is at most QUICK_FOLDER_BYTES, read_file of a file of at most
// QUICK_FILE_BYTES, or a call that fails at once (a missing path, or one that leaves the project
// on its face; a link out of the project is left to the tool to refuse). Such a call is
// not worth handing to another thread; tree walks, larger folders and files, and programs are.
inline constexpr long long QUICK_FOLDER_BYTES = 64 * 1024;
inline constexpr long long QUICK_FILE_BYTES = 256 * 1024;
bool is_quick_call(const std::string& name, const json& arguments, const std::string& root);

// Diff of replacing the file at `path` with `content`; throws PathError for a refused path.
FileDiff get_file_diff(const std::string& path, const std::string& content, const std::string& root);

// Writes `content` whole (parents created); "File written: {relative path}".
// Throws PathError or std::runtime_error on failure.
std::string apply_file_write(const std::string& path, const std::string& content, const std::string& root);

// The project tree down to `depth_limit` (4 for every caller). Never throws.
std::vector<FileTreeNode> build_file_tree(const std::string& root, int depth_limit = 4);

}  // namespace tavio::tools
