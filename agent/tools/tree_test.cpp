/*
 * Builds projects in temporary folders, runs build_file_tree on them and flattens the nested
 * result into a list of strings, so that one comparison covers order, nesting, sizes and left-out
 * names. Small trees are compared with lists written by hand. A wide tree, which the builder may
 * share among threads, is compared with a plain recursive walk, so that walk's name filter and
 * string format must stay in step with the builder and with flatten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tools/test_support.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

using testing::TempProject;

// "path(size)" for files and "path/" for directories, depth first.
void flatten(const std::vector<FileTreeNode>& nodes, std::vector<std::string>& out) {
  for (const auto& n : nodes) {
    if (n.is_directory) {
      out.push_back(n.path + "/");
      EXPECT_EQ(n.size, 0u);
      flatten(n.children, out);
    } else {
      out.push_back(n.path + "(" + std::to_string(n.size) + ")");
      EXPECT_TRUE(n.children.empty());
    }
    // For a top-level path rfind gives npos, and npos + 1 wraps round to 0, so the whole path is
    // compared with the name.
    EXPECT_EQ(n.path.substr(n.path.rfind('/') + 1), n.name);
  }
}

std::vector<std::string> tree_of(const std::string& root, int depth = 4) {
  std::vector<std::string> out;
  flatten(build_file_tree(root, depth), out);
  return out;
}

TEST(FileTree, OrderSkipsAndSizes) {
  TempProject p;
  for (const char* f : {"b", "A", "a", "_x", "Z.txt"}) p.file(f, "12345");
  for (const char* f : {".hidden", ".git/config", "vendor/v.php", "node_modules/m.js", "__pycache__/c.pyc",
                        "sub/.env", "sub/vendor.txt", "sub/my_vendor/v", "sub/\xC3\xA9.txt", "sub/z.txt"}) {
    p.file(f, "");
  }
  p.file("sub/node_modules/n.js", "");
  // Names sort by byte value: 'A', 'Z', '_', then lower case, and 0xC3 after 'z'. vendor.txt and
  // my_vendor stay because names are skipped on an exact match.
  const std::vector<std::string> expected = {
      "A(5)", "Z.txt(5)", "_x(5)", "a(5)", "b(5)",
      "sub/", "sub/my_vendor/", "sub/my_vendor/v(0)", "sub/vendor.txt(0)", "sub/z.txt(0)", "sub/\xC3\xA9.txt(0)",
  };
  EXPECT_EQ(tree_of(p.root()), expected);
}

TEST(FileTree, DepthLimit) {
  TempProject p;
  p.file("d0/d1/d2/d3/d4/d5/f", "x");
  p.file("d0/d1/d2/d3/f3", "xyz");
  // The root is listed at depth 0 and d3 at depth 4, which still shows d4; listing d4 would be
  // depth 5, so d5 is missing.
  const std::vector<std::string> expected = {
      "d0/", "d0/d1/", "d0/d1/d2/", "d0/d1/d2/d3/", "d0/d1/d2/d3/d4/", "d0/d1/d2/d3/f3(3)",
  };
  EXPECT_EQ(tree_of(p.root()), expected);
  // The directory at depth 4 is listed, with empty children.
  const auto tree = build_file_tree(p.root(), 4);
  const FileTreeNode* n = &tree.at(0);
  for (int depth = 1; depth <= 4; ++depth) n = &n->children.at(0);
  EXPECT_EQ(n->name, "d4");
  EXPECT_TRUE(n->is_directory);
  EXPECT_TRUE(n->children.empty());
  EXPECT_EQ(tree_of(p.root(), 0), std::vector<std::string>{"d0/"});
}

TEST(FileTree, LinksAndUnreadableEntries) {
  TempProject p;
  p.file("src/a.c", "abc");
  p.link("linked", "src");
  p.link("dangling", "nowhere");
  p.link("loop", ".");
  p.link("file_link", "src/a.c");
  // The link loop leads back to the project root and links are followed, so the depth limit is
  // what ends the recursion: loop/loop is listed at depth 2, while loop/loop/loop appears but
  // stays empty.
  const auto flat = tree_of(p.root(), 2);
  const std::vector<std::string> expected = {
      "dangling(0)",  // an entry whose type cannot be read is a file of size 0
      "file_link(3)",
      "linked/", "linked/a.c(3)",
      "loop/", "loop/dangling(0)", "loop/file_link(3)", "loop/linked/", "loop/linked/a.c(3)",
      "loop/loop/", "loop/loop/dangling(0)", "loop/loop/file_link(3)", "loop/loop/linked/", "loop/loop/loop/",
      "loop/loop/src/", "loop/src/", "loop/src/a.c(3)",
      "src/", "src/a.c(3)",
  };
  EXPECT_EQ(flat, expected);
}

// The tree as listed one directory after another, by std::filesystem: the reference for trees
// big enough to be listed by several threads.
void reference_tree(const std::string& dir, const std::string& prefix, int depth, int limit,
                    std::vector<std::string>& out) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name[0] != '.' && name != "vendor" && name != "node_modules" && name != "__pycache__") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    std::error_code ec;
    // status follows links, as the builder's fstatat does. For a dangling link it sets ec, and the
    // size is then given as 0 without calling file_size, which would throw.
    const fs::file_status st = fs::status(dir + "/" + name, ec);
    if (!ec && fs::is_directory(st)) {
      out.push_back(path + "/");
      if (depth + 1 <= limit) reference_tree(dir + "/" + name, path, depth + 1, limit, out);
    } else {
      out.push_back(path + "(" + std::to_string(ec ? 0 : fs::file_size(dir + "/" + name)) + ")");
    }
  }
}

TEST(FileTree, ManyFoldersListedInParallelAsOneByOne) {
  TempProject p;
  // With 8 threads the builder wants at least 32 directories before sharing them. The root gives
  // 13 (12 top folders and single), too few, so one more level is listed: three mid folders and
  // the up link in each top folder, plus single/only, make 49.
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 3; ++b) {
      const std::string dir = "top" + std::to_string(a) + "/mid" + std::to_string(b);
      for (int c = 0; c < 3; ++c) p.file(dir + "/leaf" + std::to_string(c) + "/f.txt", std::string(a + b + c, 'x'));
      p.file(dir + "/file" + std::to_string(b), std::string(b, 'y'));
      p.file(dir + "/.hidden/h", "");
    }
    p.link("top" + std::to_string(a) + "/up", "..");
    p.link("top" + std::to_string(a) + "/mid0/gone", "nowhere");
  }
  p.file("single/only/deep/deeper/deepest/f", "z");
  for (int limit : {0, 1, 2, 4, 6}) {
    std::vector<std::string> want;
    reference_tree(p.root(), "", 0, limit, want);
    EXPECT_EQ(tree_of(p.root(), limit), want) << "depth limit " << limit;
  }
}

TEST(FileTree, MissingRootGivesNothing) {
  EXPECT_TRUE(build_file_tree("/nonexistent-tavio-root").empty());
  EXPECT_TRUE(build_file_tree("").empty());
  TempProject p;
  p.file("f", "x");
  // A plain file cannot be opened with O_DIRECTORY, so it ends up like the missing path.
  EXPECT_TRUE(build_file_tree(p.path("f")).empty());
}

}  // namespace
}  // namespace tavio::tools
