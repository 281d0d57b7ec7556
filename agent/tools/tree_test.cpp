#include <gtest/gtest.h>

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

TEST(FileTree, MissingRootGivesNothing) {
  EXPECT_TRUE(build_file_tree("/nonexistent-tavio-root").empty());
  EXPECT_TRUE(build_file_tree("").empty());
  TempProject p;
  p.file("f", "x");
  EXPECT_TRUE(build_file_tree(p.path("f")).empty());
}

}  // namespace
}  // namespace tavio::tools
