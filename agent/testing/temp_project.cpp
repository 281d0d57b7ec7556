/*
 * Makes a uniquely named folder under the system's temp directory, fills it, and deletes it in the
 * destructor. The constructor sets root_ before it calls write, because path, which the file
 * methods go through, joins names to root_. The destructor first gives the owner full rights on
 * the folders, then removes the tree.
 */
#include "testing/temp_project.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/utf8.hpp"

namespace tavio::testing {

namespace fs = std::filesystem;

TempProject::TempProject(std::initializer_list<std::pair<std::string, std::string>> files)
    : TempProject(std::vector<std::pair<std::string, std::string>>(files)) {}

TempProject::TempProject(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string pattern = (fs::temp_directory_path() / "tavio-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern names the new folder afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder: " + std::string(std::strerror(errno)));
  }
  root_ = fs::canonical(pattern).string();
  for (const auto& [relative, content] : files) write(relative, content);
}

TempProject::~TempProject() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which ends the loop: one folder that refuses the change must not stop
    // the walk. The rights are added before the increment, since that is what opens the folder.
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  std::error_code ignored;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

// An absolute `relative` replaces the root, as operator/ does for paths.
std::string TempProject::path(std::string_view relative) const { return (fs::path(root_) / relative).string(); }

void TempProject::write(std::string_view relative, std::string_view content) const {
  const fs::path target = path(relative);
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

void TempProject::mkdir(std::string_view relative) const { fs::create_directories(path(relative)); }

std::string TempProject::read(std::string_view relative) const { return read_file_bytes(path(relative)); }

bool TempProject::exists(std::string_view relative) const {
  std::error_code ec;
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  return fs::exists(path(relative), ec);
}

}  // namespace tavio::testing
