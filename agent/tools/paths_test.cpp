/*
 * Checks how paths are resolved and confined to a project root, using real files and links on
 * disk, and then the path arithmetic of normalize and relative_path on plain strings. Every Paths
 * test starts from a fresh fixture, whose SetUp builds a project, a sibling folder and links that
 * lead inside, outside, in a circle or to nothing. Accepted paths are compared with their resolved
 * form, while those that end outside the root must raise PathError.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "tools/internal.hpp"
#include "tools/test_support.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

using testing::TempProject;

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    p.file("src/a.txt", "a\n");
    TempProject::write(p.base() + "/outside.txt", "secret\n");
    TempProject::write(p.base() + "/proj2/x", "sibling\n");
    p.link("out", p.base());
    p.link("in", "src");
    // A relative target counts from the folder holding the link, here the root, so this one leads
    // to proj2 beside the project.
    p.link("sib", "../proj2");
    p.link("loop1", "loop2");
    p.link("loop2", "loop1");
    p.link("dang", "nonexistent/x");
  }
  TempProject p;
};

TEST_F(Paths, ValidatePathTable) {
  const std::string r = p.root(), b = p.base();
  struct Case { std::string path; std::string resolved; bool inside; };
  const Case cases[] = {
      {"src/a.txt", r + "/src/a.txt", true},
      {r + "/src/a.txt", r + "/src/a.txt", true},
      {"", r, true},
      {".", r, true},
      {r, r, true},
      {"src/../src/a.txt", r + "/src/a.txt", true},
      {"../proj/src", r + "/src", true},
      {"in/a.txt", r + "/src/a.txt", true},
      {"out/proj/src", r + "/src", true},  // out of the project and back in
      {"new/dir/file.txt", r + "/new/dir/file.txt", true},
      {"missing/../src/a.txt", r + "/src/a.txt", true},
      {"dang", r + "/nonexistent/x", true},
      {"..", b, false},
      {"../outside.txt", b + "/outside.txt", false},
      {"src/../../outside.txt", b + "/outside.txt", false},
      {"../proj2/x", b + "/proj2/x", false},  // a sibling sharing the root's prefix
      {b + "/proj2", b + "/proj2", false},
      {"out/outside.txt", b + "/outside.txt", false},  // symbolic link pointing outside
      {"sib/x", b + "/proj2/x", false},
      {"new/../../x", b + "/x", false},
      {"/etc", "/etc", false},
  };
  for (const auto& c : cases) {
    if (c.inside) {
      EXPECT_EQ(validate_path(c.path, r), c.resolved) << c.path;
    } else {
      // A try block rather than EXPECT_THROW, because the message is checked too: it must name the
      // resolved path, not the one passed in.
      try {
        validate_path(c.path, r);
        // This records a failure without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "accepted " << c.path;
      } catch (const PathError& e) {
        EXPECT_EQ(std::string(e.what()), "Path " + c.resolved + " is outside project root " + r) << c.path;
      }
    }
  }
}

TEST_F(Paths, RootForms) {
  const std::string r = p.root();
  TempProject::write(p.base() + "/unused", "");
  ::symlink(r.c_str(), (p.base() + "/rootlink").c_str());
  // The root is resolved too: through a link, with a trailing slash.
  EXPECT_EQ(validate_path("src/a.txt", p.base() + "/rootlink"), r + "/src/a.txt");
  EXPECT_EQ(validate_path("src/a.txt", r + "/"), r + "/src/a.txt");
  EXPECT_THROW(validate_path("../outside.txt", p.base() + "/rootlink"), PathError);
  // An empty root is the working directory.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(r.c_str()), 0);
  EXPECT_EQ(validate_path("src/a.txt", ""), r + "/src/a.txt");
  EXPECT_THROW(validate_path("..", ""), PathError);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow; a failed EXPECT above does not skip this.
  ASSERT_EQ(::chdir(old), 0);
}

TEST_F(Paths, LinkLoopsAndOddInputsDoNotHang) {
  const std::string got = validate_path("loop1/x", p.root());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(got.rfind(p.root() + "/", 0), 0u) << got;
  // The explicit length keeps the null and the "b"; built from the literal alone, the string would
  // be just "a".
  EXPECT_THROW(validate_path(std::string("a\0b", 3), p.root()), std::runtime_error);
}

TEST(PathText, NormalizeAndRelative) {
  using detail::normalize;
  using detail::relative_path;
  struct N { std::string in, out; };
  for (const N& c : {N{"/a/b/../c", "/a/c"}, N{"/a//b/./c/", "/a/b/c"}, N{"/..", "/"}, N{"/", "/"},
                     N{"/a/..", "/"}}) {
    EXPECT_EQ(normalize(c.in), c.out) << c.in;
  }
  struct R { std::string path, base, out; };
  // The shared part is counted in whole names: "/pp/x" from "/p" climbs out first, giving
  // "../pp/x", and "/q/z" from "/p/s" climbs two levels.
  for (const R& c : {R{"/p/a/b", "/p", "a/b"}, R{"/p", "/p", "."}, R{"/p/x/../y", "/p", "y"},
                     R{"/q/z", "/p/s", "../../q/z"}, R{"/p", "/p/s", ".."}, R{"/a", "/", "a"},
                     R{"/pp/x", "/p", "../pp/x"}}) {
    EXPECT_EQ(relative_path(c.path, c.base), c.out) << c.path << " from " << c.base;
  }
}

}  // namespace
}  // namespace tavio::tools
