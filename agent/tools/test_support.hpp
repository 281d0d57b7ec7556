#pragma once
// A throw-away project folder for the tool tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavio::tools::testing {

class TempProject {
 public:
  TempProject() {
    char tmpl[] = "/tmp/tavio-tools-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    // Resolved, so expectations can compare with resolved paths.
    base_ = std::filesystem::canonical(d).string();
    root_ = base_ + "/proj";
    std::filesystem::create_directory(root_);
  }
  ~TempProject() {
    std::error_code ec;
    std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(base_, ec);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  // The project root ("{base}/proj"); `base()` is its parent, for things outside the project.
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // Writes `content` at `rel` (relative to the root; parents created).
  void file(const std::string& rel, const std::string& content) const { write(path(rel), content); }
  void dir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
  // A symbolic link at `rel` pointing to `target` (written as given).
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::filesystem::create_symlink(target, path(rel));
  }

  static void write(const std::string& full, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary);
    out << content;
  }
  static std::string read(const std::string& full) {
    std::ifstream in(full, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string base_, root_;
};

}  // namespace tavio::tools::testing
