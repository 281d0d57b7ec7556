#pragma once
// A temporary project folder for tests: made with the given files, removed with everything
// below it when the object goes.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavio::testing {

class TempProject {
 public:
  // An empty folder, or one holding `files` (relative path, content); parents are created.
  TempProject(std::initializer_list<std::pair<std::string, std::string>> files = {});
  explicit TempProject(const std::vector<std::pair<std::string, std::string>>& files);
  ~TempProject();
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  // The folder's absolute path, symbolic links resolved.
  const std::string& root() const { return root_; }
  // `relative` joined to the root.
  std::string path(std::string_view relative) const;

  void write(std::string_view relative, std::string_view content) const;
  void mkdir(std::string_view relative) const;
  std::string read(std::string_view relative) const;  // throws when missing
  bool exists(std::string_view relative) const;

 private:
  std::string root_;
};

}  // namespace tavio::testing
