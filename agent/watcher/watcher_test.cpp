/*
 * Runs the watcher on real folders in a temporary directory and counts the refreshes that come
 * out. The notifier thread merely posts to the event loop, and nothing posted there runs until the
 * test drives the loop: wait_for_refreshes runs it up to a given total, settle runs it for a fixed
 * time to show that no further refresh comes. The callbacks therefore run on the test thread, and
 * the counter needs no lock. Tests that change files first wait until the watcher is ready, since
 * a change made before a folder has its watch may go unreported.
 */
#include "watcher/watcher.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "testing/log_capture.hpp"

namespace tavio::watcher {
namespace {

using tavio::testing::LogCapture;


namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any refresh that is coming (0.5 s after the last change) to have run.
constexpr auto kSettle = 1500ms;

// Creates missing parent folders too, so one call can cause several events; they fall within one
// debounce delay and count as one change. The temporary stream is closed at the end of the
// statement.
void write_file(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path make_temp_dir() {
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "tavio-watch-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A temporary folder holding the project, and an event loop run on the test thread.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir();
    // The project sits one level below the temporary folder, which leaves room beside it for
    // things outside the watched tree.
    root_ = base_ / "project";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::unique_ptr<FileWatcher> start(const fs::path& root) {
    auto watcher = start_watcher(io_.get_executor(), root.string(), [this] {
      ++refreshes_;
      refresh_thread_ = std::this_thread::get_id();
    });
    // Accepts null, so a refused start reaches the caller's own check. A failed assertion in there
    // leaves wait_ready alone; this function still returns the watcher.
    wait_ready(watcher.get());
    return watcher;
  }

  // The folders are watched by the notifier thread after start_watcher has returned.
  static void wait_ready(const FileWatcher* watcher) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (watcher && !watcher->ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(!watcher || watcher->ready());
  }

  // Runs the loop until `count` refreshes in total have run; false at the (generous) deadline.
  bool wait_for_refreshes(int count) {
    // A handler that runs may be an arming or a cancelled wait rather than a refresh, hence the
    // loop on the counter. The count is a running total, so callers pass 1, 2, 3 for successive
    // changes.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (refreshes_ < count && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    return refreshes_ >= count;
  }

  void settle() { io_.run_for(kSettle); }

  fs::path base_, root_;
  asio::io_context io_;
  // Keeps the loop from running out of work while it waits for posts from the notifier thread.
  // Without it run_for could return at once and leave the loop stopped. It is built from io_, so
  // it must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  int refreshes_ = 0;
  std::thread::id refresh_thread_;
};

TEST(ShouldIgnore, AnyComponentNamedLikeAnIgnoredFolder) {
  struct Case {
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"/home/u/proj/node_modules/x/index.js", true},
      {"/home/u/proj/src/a/b/__pycache__/m.pyc", true},
      {"/home/u/proj/vendor", true},
      {"/home/u/.cache/proj/main.c", true},  // the project's own location counts
      {".git/HEAD", true},
      {"/p/.venv/lib/site.py", true},
      {"/p/src/main.c", false},
      {"/p/.github/workflows/ci.yml", false},  // whole components only
      {"/p/.gitignore", false},
      {"/p/node_modules2/x", false},
      {"/p/my_vendor/x", false},
      {"/p/Vendor/x", false},  // case matters
      {"/p/.env", false},
      {"", false},
      {"/", false},
  };
  // The empty path has one empty component and "/" has two; neither equals an ignored name.
  for (const Case& c : cases) EXPECT_EQ(should_ignore(c.path), c.ignored) << c.path;
}

TEST_F(WatcherTest, StartRefusesWhatIsNotAFolder) {
  write_file(base_ / "file.txt");
  const std::string paths[] = {"", (base_ / "missing").string(), (base_ / "missing/deeper").string(),
                               (base_ / "file.txt").string()};
  for (const std::string& path : paths) {
    EXPECT_EQ(start_watcher(io_.get_executor(), path, [] {}), nullptr) << path;
  }
}

TEST_F(WatcherTest, LogsStartWithThePath) {
  LogCapture log;
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(log.count("File watcher started: " + root_.string()), 1);
}

TEST_F(WatcherTest, BurstOfWritesGivesOneRefreshOnTheLoopThread) {
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  for (const char* name : {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}) write_file(root_ / name, "content");
  ASSERT_TRUE(wait_for_refreshes(1));
  // Each write restarts the 0.5 s delay. Running the loop for another 1.5 s would reveal a second
  // refresh left over from the burst.
  settle();
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(refresh_thread_, std::this_thread::get_id());
}

TEST_F(WatcherTest, SeparateChangesGiveSeparateRefreshes) {
  write_file(root_ / "existing.txt");
  fs::create_directories(root_ / "old");
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  // Waiting after each change lets its delay run out before the next one, so the changes cannot
  // merge. The rename yields a moved-from and a moved-to event, but both fall within one delay.
  const std::function<void()> changes[] = {
      [&] { write_file(root_ / "existing.txt", "changed"); },
      [&] { fs::remove(root_ / "existing.txt"); },
      [&] { fs::rename(root_ / "old", root_ / "new"); },
      [&] { fs::remove(root_ / "new"); },
      [&] { write_file(root_ / ".env", "SECRET=1"); },  // hidden files count
      [&] { write_file(root_ / ".github" / "workflows" / "ci.yml"); },
  };
  int expected = 0;
  for (const auto& change : changes) {
    change();
    ASSERT_TRUE(wait_for_refreshes(++expected)) << "change " << expected;
  }
}

TEST_F(WatcherTest, ChangesUnderIgnoredFoldersAtAnyDepthGiveNoRefresh) {
  const char* names[] = {"vendor", "__pycache__", "node_modules", ".git", ".venv", ".cache"};
  for (const char* name : names) {
    fs::create_directories(root_ / name / "pkg");
    fs::create_directories(root_ / "src" / "deep" / name / "pkg");
  }
  // Exists before the start, so it is watched and does report the ignored folders created in it
  // later; those events are dropped because of their path.
  fs::create_directories(root_ / "lib" / "x");
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  for (const char* name : names) {
    write_file(root_ / name / "pkg" / "a.txt");
    write_file(root_ / "src" / "deep" / name / "pkg" / "b.txt");
    write_file(root_ / name / "pkg" / "new" / "nested" / "c.txt");
    fs::remove_all(root_ / "src" / "deep" / name / "pkg");
    write_file(root_ / "lib" / "x" / name / "fresh" / "d.txt");  // the ignored folder is new
  }
  settle();
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(WatcherTest, ProjectInsideAnIgnoredFolderNeverRefreshes) {
  // The ignore check looks at the full path, including the part above the project. The root itself
  // is then skipped, no watch is added, and the watcher still becomes ready.
  const fs::path projects[] = {base_ / "vendor" / "proj", base_ / ".cache" / "a" / "proj"};
  std::vector<std::unique_ptr<FileWatcher>> watchers;
  for (const fs::path& p : projects) {
    fs::create_directories(p / "src");
    watchers.push_back(start(p));
    ASSERT_NE(watchers.back(), nullptr) << p;
  }
  for (const fs::path& p : projects) {
    write_file(p / "main.c");
    write_file(p / "src" / "lib.c");
    write_file(p / "new" / "dir" / "f.c");
    fs::remove(p / "main.c");
  }
  settle();
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(WatcherTest, FoldersCreatedAfterStartAreWatched) {
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  // mkdir -p: the inner folders usually exist before the outer one's watch is added.
  fs::create_directories(root_ / "a" / "b" / "c" / "d");
  ASSERT_TRUE(wait_for_refreshes(1));
  // Reported only if the innermost folder got its watch, either from the scan of a new parent or
  // from its own creation event.
  write_file(root_ / "a" / "b" / "c" / "d" / "f.txt");
  ASSERT_TRUE(wait_for_refreshes(2));

  // A folder tree moved in from outside the project.
  fs::create_directories(base_ / "outside" / "x" / "y");
  fs::rename(base_ / "outside" / "x", root_ / "x");
  ASSERT_TRUE(wait_for_refreshes(3));
  write_file(root_ / "x" / "y" / "g.txt");
  ASSERT_TRUE(wait_for_refreshes(4));

  // A folder renamed inside the project is followed to its new name.
  fs::rename(root_ / "a", root_ / "z");
  ASSERT_TRUE(wait_for_refreshes(5));
  // The rename dropped the watches under the old name and the scan of z added new ones; this write
  // shows that they reach the bottom of the tree.
  write_file(root_ / "z" / "b" / "c" / "d" / "h.txt");
  ASSERT_TRUE(wait_for_refreshes(6));
  settle();
  EXPECT_EQ(refreshes_, 6);
}

TEST_F(WatcherTest, FolderMovedOutOfTheProjectIsNoLongerWatched) {
  fs::create_directories(root_ / "m" / "n");
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  // An inotify watch stays with the folder wherever it moves, so the watches on m and m/n must be
  // removed, or the writes below would be reported under their old paths.
  fs::rename(root_ / "m", base_ / "gone");
  ASSERT_TRUE(wait_for_refreshes(1));
  write_file(base_ / "gone" / "n" / "f.txt");
  write_file(base_ / "gone" / "f.txt");
  settle();
  EXPECT_EQ(refreshes_, 1);
}

// Moving something out of an ignored folder into the visible tree changes the tree.
TEST_F(WatcherTest, MoveOutOfAnIgnoredFolderRefreshes) {
  write_file(root_ / "node_modules" / "pkg" / "index.js");
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  // node_modules has no watch, so the departure goes unseen. The arrival in the root is what
  // triggers the refresh and gets pkg watched.
  fs::rename(root_ / "node_modules" / "pkg", root_ / "pkg");
  ASSERT_TRUE(wait_for_refreshes(1));
  write_file(root_ / "pkg" / "more.js");
  ASSERT_TRUE(wait_for_refreshes(2));
}

TEST_F(WatcherTest, SymlinkedFoldersAreNotFollowed) {
  write_file(base_ / "outside" / "inner" / "f.txt");
  fs::create_directory_symlink(base_ / "outside", root_ / "link_out");
  fs::create_directory_symlink(root_, root_ / "link_self");  // a loop
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  write_file(base_ / "outside" / "g.txt");
  write_file(base_ / "outside" / "inner" / "h.txt");
  settle();
  EXPECT_EQ(refreshes_, 0);
  // Shows that the watcher was alive all along, so the zero above was not due to a dead one.
  write_file(root_ / "own.txt");
  EXPECT_TRUE(wait_for_refreshes(1));
}

TEST_F(WatcherTest, RootGivenThroughASymlinkIsWatched) {
  fs::create_directory_symlink(root_, base_ / "alias");
  // The root is the one folder whose link is followed; the watch lands on the real folder, so a
  // write through the real path is seen.
  auto watcher = start(base_ / "alias");
  ASSERT_NE(watcher, nullptr);
  write_file(root_ / "f.txt");
  EXPECT_TRUE(wait_for_refreshes(1));
}

TEST_F(WatcherTest, StopPreventsLaterRefreshes) {
  struct Case {
    const char* name;
    void (*end)(std::unique_ptr<FileWatcher>&);
  };
  const Case cases[] = {
      {"stop", [](std::unique_ptr<FileWatcher>& w) { w->stop(); }},
      {"stop twice", [](std::unique_ptr<FileWatcher>& w) { w->stop(); w->stop(); }},
      {"destroy", [](std::unique_ptr<FileWatcher>& w) { w.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the three cases, so the count starts afresh for each.
    refreshes_ = 0;
    auto watcher = start(root_);
    ASSERT_NE(watcher, nullptr);
    c.end(watcher);
    write_file(root_ / c.name);
    fs::create_directories(root_ / (std::string(c.name) + "-dir") / "sub");
    settle();
    EXPECT_EQ(refreshes_, 0);
  }
}

TEST_F(WatcherTest, RefreshScheduledBeforeStopStillRuns) {
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  write_file(root_ / "f.txt");
  // The first handler the loop runs is the notifier's arming of the delay.
  ASSERT_EQ(io_.run_one_for(20s), 1u);
  // The pending wait holds its own reference to the debounce object, so the refresh survives both
  // the stop and the destruction of the watcher.
  watcher->stop();
  watcher.reset();
  ASSERT_TRUE(wait_for_refreshes(1));
  settle();
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(WatcherTest, FailingRefreshIsLoggedAndWatchingGoesOn) {
  LogCapture log;
  int calls = 0;
  auto watcher = start_watcher(io_.get_executor(), root_.string(), [&] {
    ++calls;
    // Counted before the throw, or wait_for_refreshes would never see the failed call.
    ++refreshes_;
    throw std::runtime_error("socket closed");
  });
  ASSERT_NE(watcher, nullptr);
  wait_ready(watcher.get());
  write_file(root_ / "a.txt");
  // An exception that got past the debounce object would come out of the loop, here on the test
  // thread.
  ASSERT_NO_THROW(ASSERT_TRUE(wait_for_refreshes(1)));
  write_file(root_ / "b.txt");
  ASSERT_NO_THROW(ASSERT_TRUE(wait_for_refreshes(2)));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.count("File watcher: failed to send tree: socket closed"), 2);
}

// The inotify watch limit of this user (namespace); -1 when unknown.
long watch_limit() {
  for (const char* path : {"/proc/sys/user/max_inotify_watches", "/proc/sys/fs/inotify/max_user_watches"}) {
    long value = -1;
    // Returns the first file that yields a number; one that is missing or unreadable falls through
    // to the next.
    if (std::ifstream(path) >> value) return value;
  }
  return -1;
}

// Needs a low watch limit: ctest runs this suite again in a user namespace with a limit of 40
// (run_with_watch_limit.sh); under the system's usual limit it is skipped.
class WatchLimit : public WatcherTest {};

TEST_F(WatchLimit, TreeLargerThanTheLimitIsLoggedOnceAndStillWatched) {
  const long limit = watch_limit();
  // An unknown limit, given as -1, skips the test as well. The upper bound keeps the number of
  // folders to create small.
  if (limit < 1 || limit > 200) GTEST_SKIP() << "needs an inotify watch limit of at most 200, have " << limit;
  // With a limit of 40 this makes 60 subfolders. The root is watched first, so at most 39 of them
  // get a watch and the rest run into the limit.
  for (long i = 0; i < limit + 20; ++i) write_file(root_ / ("d" + std::to_string(i)) / "f.txt");
  LogCapture log;
  auto watcher = start(root_);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(log.count("inotify watch limit reached"), 1);

  // Only file contents inside the subfolders change: the subfolders that got a watch report it.
  for (long i = 0; i < limit + 20; ++i) write_file(root_ / ("d" + std::to_string(i)) / "f.txt", "changed");
  ASSERT_TRUE(wait_for_refreshes(1));
  settle();
  EXPECT_EQ(refreshes_, 1);

  // The root is watched; a new folder cannot be, and that is not logged again.
  fs::create_directories(root_ / "new" / "sub");
  // The root reports the creation, while adding a watch for the new folder fails again; the
  // warning stays at one because the notifier remembers having logged it.
  ASSERT_TRUE(wait_for_refreshes(2));
  EXPECT_EQ(log.count("inotify watch limit reached"), 1);
}

}  // namespace
}  // namespace tavio::watcher
