// The store of kept conversations: order, summaries, the bound on their number, damaged files.
#include "conversations/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/log_capture.hpp"
#include "testing/temp_project.hpp"

namespace tavio::conversations {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

// Exercises the conversation store through its public functions against real files. Each test gets
// its own home and project folders: SetUp points HOME at the first, and the store derives its
// folder from HOME and the project's path. Tests write through save() and read the order back
// through ids(), both of which take an empty root to mean project_.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", home_.root().c_str(), 1); }

  void save(const std::string& id, long long ms, const std::string& title, const std::string& root = "") {
    // The `updated` text is the same for every entry, so only `ms` can account for the order a
    // listing returns.
    ConversationInfo s{id, "2026-12-18 10:00:00", ms, 1, title};
    const json c = {{"id", id}, {"messages", json::array({json{{"role", "user"}, {"content", title}}})}};
    save_conversation(root.empty() ? project_.root() : root, s, c);
  }

  std::vector<std::string> ids(const std::string& root = "") const {
    std::vector<std::string> out;
    for (const auto& c : list_conversations(root.empty() ? project_.root() : root)) out.push_back(c.id);
    return out;
  }

  TempProject home_;
  TempProject project_{{"a.txt", "a"}};
};

TEST_F(StoreTest, ListsNewestFirstPerProjectAndLoadsWhatWasSaved) {
  TempProject other({{"b.txt", "b"}});
  save("c1", 100, "first");
  save("c2", 300, "third \xE2\x9C\x93");
  save("c3", 200, "second");
  save("o1", 400, "elsewhere", other.root());
  // Times 300, 200, 100 give c2, c3, c1, which differs from the order of saving.
  EXPECT_EQ(ids(), (std::vector<std::string>{"c2", "c3", "c1"}));
  EXPECT_EQ(ids(other.root()), (std::vector<std::string>{"o1"}));
  const auto list = list_conversations(project_.root());
  EXPECT_EQ(list[0].title, "third \xE2\x9C\x93");
  EXPECT_EQ(list[0].user_messages, 1u);
  EXPECT_EQ(list[0].updated, "2026-12-18 10:00:00");

  // Saving again replaces the conversation's file and moves it up.
  save("c1", 500, "first, later");
  EXPECT_EQ(ids(), (std::vector<std::string>{"c1", "c2", "c3"}));
  const auto loaded = load_conversation(project_.root(), "c1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["messages"][0]["content"], "first, later");
  EXPECT_FALSE(load_conversation(project_.root(), "missing").has_value());
  EXPECT_FALSE(load_conversation(project_.root(), "../c1").has_value());
}

TEST_F(StoreTest, KeepsTheNewestFifty) {
  // Saves k0 to k54; from the 51st save on, each drops one file, k0 to k4 in turn, leaving k5 to
  // k54.
  for (int i = 0; i < 55; ++i) {
    save("k" + std::to_string(i), 1000 + i, "n");
    // The files' times decide which go; make them distinct whatever the file system's resolution.
    fs::last_write_time(conversations_folder(project_.root()) + "/k" + std::to_string(i) + ".json",
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  const auto list = ids();
  ASSERT_EQ(list.size(), MAX_CONVERSATIONS);
  EXPECT_EQ(list.front(), "k54");
  EXPECT_EQ(list.back(), "k5");
}

TEST_F(StoreTest, DamagedFilesAreSkippedAndLogged) {
  save("good", 100, "fine");
  save("cut", 200, "cut short");
  const std::string folder = conversations_folder(project_.root());
  // Losing five bytes at the end leaves the summary line whole, so the damage shows only in the
  // file's tail.
  fs::resize_file(folder + "/cut.json", fs::file_size(folder + "/cut.json") - 5);
  std::ofstream(folder + "/garbage.json") << "not json at all";
  // Well-formed, but its summary's id differs from the file's name, and the listing must leave it
  // out.
  std::ofstream(folder + "/renamed.json") << R"({"summary":{"id":"other","updated":"x","updated_ms":1,"title":"t","user_messages":1},)"
                                          << "\n\"conversation\":{\"messages\":[]}}\n";
  // Must exist before ids() runs, since the listing does the logging.
  testing::LogCapture log;
  EXPECT_EQ(ids(), (std::vector<std::string>{"good"}));
  EXPECT_NE(log.text().find("Conversation file skipped (unreadable): " + folder + "/garbage.json"), std::string::npos);
  EXPECT_FALSE(load_conversation(project_.root(), "cut").has_value());
}

}  // namespace
}  // namespace tavio::conversations
