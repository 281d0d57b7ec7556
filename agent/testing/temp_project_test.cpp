/*
 * Checks a temporary project from creation to removal, and that two live projects do not share a
 * folder. The first test ends the project's scope early so that it can look at the disk
 * afterwards.
 */
#include "testing/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavio::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempProject, HoldsTheGivenFilesAndIsRemovedAfterwards) {
  std::string root;
  {
    TempProject project({{"a.txt", "alpha"}, {"src/deep/b.py", "print(1)\n"}, {"empty", ""}});
    // Copied, because the reference from root() dies with the project.
    root = project.root();
    EXPECT_TRUE(fs::path(root).is_absolute());
    EXPECT_EQ(fs::canonical(root).string(), root);
    EXPECT_EQ(project.read("a.txt"), "alpha");
    EXPECT_EQ(project.read("src/deep/b.py"), "print(1)\n");
    EXPECT_TRUE(project.exists("empty"));
    EXPECT_FALSE(project.exists("nope"));
    EXPECT_EQ(project.path("src/deep/b.py"), root + "/src/deep/b.py");

    project.write("new/dir/c.md", "# c");
    EXPECT_EQ(project.read("new/dir/c.md"), "# c");
    // A folder a test made read-only does not stop the clean-up.
    project.mkdir("locked");
    project.write("locked/inside.txt", "x");
    // Replaces the rights, dropping write: without it an ordinary user cannot delete inside.txt,
    // so the destructor has to restore it.
    fs::permissions(project.path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(TempProject, EachProjectIsItsOwnFolder) {
  TempProject a;
  TempProject b;
  EXPECT_NE(a.root(), b.root());
  EXPECT_TRUE(fs::is_directory(a.root()));
  EXPECT_TRUE(fs::is_empty(a.root()));
}

}  // namespace
}  // namespace tavio::testing
