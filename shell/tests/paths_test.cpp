/*
 * Pins down the path helpers as operations on text, using tables of inputs and expected results.
 * The current folder and the application identity are passed in as arguments, so the joining,
 * resolving and splitting cases need no real files.
 */
#include "lib/paths.hpp"

#include <gtest/gtest.h>

namespace tavio::shell::paths {
namespace {

// A trailing slash is kept, an empty path becomes a dot, and climbing stops at the root but not in
// a relative path: in a/../.. the first .. cancels a and the second remains.
TEST(PathHelpers, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/foo/bar//baz/asdf/quux/..", "/foo/bar/baz/asdf"},
      {"./a/", "a/"},
      {"a/../..", ".."},
      {"../../a/./b", "../../a/b"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"//", "/"},
      {"a/b/./", "a/b/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in;
}

TEST(PathHelpers, JoinAndResolve) {
  EXPECT_EQ(join({"/foo", "bar", "baz/asdf", "quux", ".."}), "/foo/bar/baz/asdf");
  EXPECT_EQ(join({}), ".");
  EXPECT_EQ(join({"", ""}), ".");
  EXPECT_EQ(join({"a", "/b"}), "a/b");
  EXPECT_EQ(join({"a/", "b/"}), "a/b/");

  // Unlike join, where a and /b give a/b, resolve starts afresh at an absolute part and drops a
  // trailing slash. Climbing from /home/u with ../../../x passes the root once without effect and
  // gives /x.
  EXPECT_EQ(resolve({"/foo/bar", "./baz"}, "/home/u"), "/foo/bar/baz");
  EXPECT_EQ(resolve({"/foo/bar", "/tmp/file/"}, "/home/u"), "/tmp/file");
  EXPECT_EQ(resolve({"wwwroot", "static_files/png/", "../gif/image.gif"}, "/home/u"),
            "/home/u/wwwroot/static_files/gif/image.gif");
  EXPECT_EQ(resolve({}, "/home/u"), "/home/u");
  EXPECT_EQ(resolve({"/.."}, "/home/u"), "/");
  EXPECT_EQ(resolve({"../../../x"}, "/home/u"), "/x");
}

TEST(PathHelpers, DirnameBasenameExtname) {
  const struct {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
  } cases[] = {
      {"/foo/bar/baz/asdf/quux.html", "/foo/bar/baz/asdf", "quux.html", ".html"},
      {"/a", "/", "a", ""},
      {"a", ".", "a", ""},
      {"", ".", "", ""},
      {"/", "/", "", ""},
      {"a/b/", "a", "b", ""},
      {"index.coffee.md", ".", "index.coffee.md", ".md"},
      {"index.", ".", "index.", "."},
      {".index", ".", ".index", ""},
      {".index.md", ".", ".index.md", ".md"},
      {"/a.b/c", "/a.b", "c", ""},
      {"src/..", "src", "..", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(basename(c.path), c.base) << c.path;
    EXPECT_EQ(extname(c.path), c.ext) << c.path;
  }
  // The suffix is matched as plain text, so txt leaves the dot behind, and a name equal to the
  // suffix is kept whole. A trailing slash goes first: /a/b.md/ becomes b.md, then b.
  EXPECT_EQ(basename("/foo/quux.html", ".html"), "quux");
  EXPECT_EQ(basename("a.txt", "txt"), "a.");
  EXPECT_EQ(basename("file.txt", "file.txt"), "file.txt");
  EXPECT_EQ(basename("/a/b.md/", ".md"), "b");
}

TEST(PathHelpers, IsAbsolute) {
  EXPECT_TRUE(is_absolute("/"));
  EXPECT_TRUE(is_absolute("/home/u"));
  EXPECT_FALSE(is_absolute(""));
  EXPECT_FALSE(is_absolute("./a"));
  EXPECT_FALSE(is_absolute("home/u"));
}

TEST(PathHelpers, BaseDirectories) {
  const Identity app{"com.example.App", "/opt/app/bin"};
  for (const auto name : base_directory_names()) {
    const auto dir = base_directory(name, app);
    // The XDG special folders may be undefined on a bare machine; the rest always exist.
    if (dir) {
      EXPECT_TRUE(is_absolute(*dir)) << name << ": " << *dir;
    }
  }
  // Stops the test before the lines below dereference an empty optional, which would be undefined.
  ASSERT_TRUE(base_directory("appData", app).has_value());
  EXPECT_TRUE(base_directory("appData", app)->ends_with("/com.example.App"));
  EXPECT_TRUE(base_directory("appLog", app)->ends_with("/com.example.App/logs"));
  EXPECT_EQ(base_directory("resource", app), "/opt/app/bin");
  EXPECT_EQ(base_directory("attic", app), std::nullopt);
}

}  // namespace
}  // namespace tavio::shell::paths
