/*
 * Runs write_file_safely against real files and checks contents, permission bits, links and error
 * codes afterwards. Each test works in a Folder of its own, which is deleted when the test ends.
 * Most of them finish by asking leftovers() whether a temporary file survived. Root passes
 * permission checks that would stop a normal user, so the test that depends on them runs its
 * conditions through unprivileged(), after give_to_nobody has handed the files over.
 */
#include "common/safe_write.hpp"

#include <gtest/gtest.h>

#include "testing/files.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tavio {
namespace {

using testing::is_link;
using testing::mode_of;

// A scratch folder under the system's temporary directory, removed with its contents by the
// destructor. Two random numbers in the name keep test runs that go on side by side apart.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tavio-write-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
    ::chmod(path_.c_str(), 0777);  // an unprivileged helper works in here too
  }
  ~Folder() {
    std::error_code ec;
    // Deleting an entry needs write permission on its folder, so a folder that a test set to 0555
    // is opened up before remove_all.
    for (const auto& e : fs::recursive_directory_iterator(path_, ec)) ::chmod(e.path().c_str(), 0777);
    fs::remove_all(path_, ec);
  }
  std::string at(const std::string& rel) const { return (path_ / rel).string(); }
  void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the mode changes. The chmod sets the exact bits, whatever the umask took away at
    // creation.
    std::ofstream(at(rel), std::ios::binary) << bytes;
    ::chmod(at(rel).c_str(), mode);
  }
  // Names in the folder (and below) that a write left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path_)) {
      // write_file_safely names its temporary file "." + name + ".tavio-XXXXXX", which this piece
      // of text matches.
      if (e.path().filename().string().find(".tavio-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", so comparing with a non-empty text also shows that the
// file exists.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `check` where permission bits apply: as the unprivileged user "nobody" (in a child)
// when the tests run as root. True when every condition in it held.
bool unprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. _exit ends the
    // child without running the destructors and exit handlers it inherited from the test process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure, as does exit code 2, when the change of user
  // did not work.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void give_to_nobody(const std::string& path) {
  if (::geteuid() == 0) {
    EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  }
}

TEST(SafeWrite, NewAndReplacedFilesKeepTheirModeAndLeaveNothingBehind) {
  Folder f;
  // umask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);

  ASSERT_FALSE(write_file_safely(f.at("new.txt"), "fresh"));
  EXPECT_EQ(read(f.at("new.txt")), "fresh");
  EXPECT_EQ(mode_of(f.at("new.txt")), 0666 & ~mask);

  ASSERT_FALSE(write_file_safely(f.at("a/b/c.txt"), "deep", {.make_parents = true}));
  EXPECT_EQ(read(f.at("a/b/c.txt")), "deep");
  // Without make_parents the missing folder "x" makes creating the temporary file fail, and that
  // error is passed on.
  EXPECT_EQ(write_file_safely(f.at("x/y.txt"), "no parents"), std::errc::no_such_file_or_directory);

  // Under the common umask 022 a new file would get 0644, which is none of these modes, so they
  // match only if the old bits were carried over.
  for (const mode_t mode : {0600, 0755, 0640}) {
    f.write("kept.txt", "old", mode);
    ASSERT_FALSE(write_file_safely(f.at("kept.txt"), "new"));
    EXPECT_EQ(read(f.at("kept.txt")), "new");
    EXPECT_EQ(mode_of(f.at("kept.txt")), mode);
  }
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(SafeWrite, SymbolicLinksAreWrittenThrough) {
  Folder f;
  fs::create_directories(f.at("real"));
  f.write("real/target.txt", "old", 0600);
  fs::create_symlink("real/target.txt", f.at("link.txt"));  // relative
  // Two links have to be followed from here: chain.txt to link.txt, then on to real/target.txt.
  fs::create_symlink(f.at("link.txt"), f.at("chain.txt"));  // absolute, to another link
  fs::create_symlink("real/missing.txt", f.at("dangling.txt"));

  ASSERT_FALSE(write_file_safely(f.at("link.txt"), "one"));
  EXPECT_EQ(read(f.at("real/target.txt")), "one");
  ASSERT_FALSE(write_file_safely(f.at("chain.txt"), "two"));
  EXPECT_EQ(read(f.at("real/target.txt")), "two");
  EXPECT_EQ(mode_of(f.at("real/target.txt")), 0600);
  ASSERT_FALSE(write_file_safely(f.at("dangling.txt"), "made"));
  EXPECT_EQ(read(f.at("real/missing.txt")), "made");
  for (const char* link : {"link.txt", "chain.txt", "dangling.txt"}) EXPECT_TRUE(is_link(f.at(link))) << link;
  EXPECT_TRUE(f.leftovers().empty());
}

// A write that fails midway (here: past the file-size limit) leaves the old file whole and no
// temporary file.
TEST(SafeWrite, AFailureMidwayLeavesTheOldFile) {
  Folder f;
  f.write("keep.txt", "old content", 0640);
  std::error_code ec;
  {
    testing::FileSizeLimit limit(4096);
    // 100000 bytes do not fit under the limit of 4096, so the write to the temporary file fails
    // and the rename is not reached. The block ends the limit's lifetime before the checks.
    ec = write_file_safely(f.at("keep.txt"), std::string(100000, 'n'));
  }

  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_EQ(read(f.at("keep.txt")), "old content");
  EXPECT_EQ(mode_of(f.at("keep.txt")), 0640);
  EXPECT_TRUE(f.leftovers().empty());
}

// A folder that takes no new file: a writable target is overwritten in place; a new file or a
// read-only target is refused and nothing changes.
TEST(SafeWrite, ReadOnlyFolderAndReadOnlyTarget) {
  Folder f;
  fs::create_directories(f.at("locked"));
  // The old text has 17 bytes and the new one 5, so without the cut to length the file would read
  // "shortger old text".
  f.write("locked/open.txt", "a longer old text", 0666);
  f.write("locked/shut.txt", "shut", 0444);
  // This file's folder does take new files, so the refusal has to come from the check on the
  // target itself.
  f.write("plain-shut.txt", "plain", 0444);
  for (const char* p : {"locked", "locked/open.txt", "locked/shut.txt", "plain-shut.txt"}) give_to_nobody(f.at(p));
  ::chmod(f.at("locked").c_str(), 0555);

  // The conditions run in order and stop at the first that fails. What they change on disk stays
  // visible to the checks after the call, even when a child made the change.
  EXPECT_TRUE(unprivileged([&] {
    return !write_file_safely(f.at("locked/open.txt"), "short") && read(f.at("locked/open.txt")) == "short" &&
           write_file_safely(f.at("locked/new.txt"), "x") == std::errc::permission_denied &&
           write_file_safely(f.at("locked/shut.txt"), "x") == std::errc::permission_denied &&
           read(f.at("locked/shut.txt")) == "shut" &&
           write_file_safely(f.at("plain-shut.txt"), "x") == std::errc::permission_denied &&
           read(f.at("plain-shut.txt")) == "plain";
  }));
  EXPECT_FALSE(fs::exists(f.at("locked/new.txt")));
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(SafeWrite, RefusedTargets) {
  Folder f;
  fs::create_directories(f.at("dir"));
  // As a C string this path would end at "nul", so the test also makes sure that no file of that
  // shorter name appears.
  const std::string with_nul = f.at("nul") + std::string(1, '\0') + "tail.txt";
  EXPECT_EQ(write_file_safely(with_nul, "x"), std::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(f.at("nul")));
  EXPECT_EQ(write_file_safely(f.at("dir"), "x"), std::errc::is_a_directory);
  EXPECT_TRUE(has_nul(with_nul));
  EXPECT_FALSE(has_nul(f.at("plain")));
}

}  // namespace
}  // namespace tavio
