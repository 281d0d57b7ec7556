// The checkpoint store on disk: what a recorder keeps, how content is shared and pruned, where
// each project's store lives, and reverts that succeed or change nothing at all.
#include "checkpoint/checkpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "checkpoint/store.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "testing/temp_project.hpp"
#include "tools/tools.hpp"

namespace fs = std::filesystem;

namespace tavio::checkpoint {
namespace {

using testing::TempProject;
using Names = std::set<std::string>;

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", home_.root().c_str(), 1); }

  // The names in the project's content folder.
  Names content_files(const TempProject& p) const {
    Names names;
    std::error_code ec;
    for (fs::directory_iterator it(project_folder(p.root()) + "/content", ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    return names;
  }

  // One handled message that writes `files` in order.
  static void message(const TempProject& p, const std::string& request,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    Recorder recorder(p.root(), request);
    for (const auto& [path, content] : files) recorder.write_file(path, content);
  }

  TempProject home_;
  TempProject project_{{"a.txt", "a0"}, {"sub/f.txt", "f0"}};
};

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

// A message's writes form one checkpoint: a file written twice keeps its first earlier state
// and its latest hash; failed writes record nothing.
TEST_F(CheckpointTest, OneCheckpointPerMessage) {
  Recorder recorder(project_.root(), "  change   the\n greeting please  ");
  EXPECT_EQ(recorder.write_file("a.txt", "A1"), "File written: a.txt");
  recorder.write_file(project_.path("new/n.md"), "N");
  recorder.write_file("a.txt", "A2");
  EXPECT_THROW(recorder.write_file("a.txt/x", "no"), std::exception);  // a file where a folder should be
  EXPECT_THROW(recorder.write_file("../out.txt", "no"), tools::PathError);
  EXPECT_EQ(project_.read("a.txt"), "A2");

  const auto list = list_checkpoints(project_.root());
  ASSERT_EQ(list.size(), 1u);
  const Checkpoint& cp = list[0];
  EXPECT_EQ(cp.words, "change the greeting please");
  EXPECT_TRUE(std::regex_match(cp.time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << cp.time;
  ASSERT_EQ(cp.files.size(), 2u);
  EXPECT_EQ(cp.files[0].path, "a.txt");
  EXPECT_EQ(cp.files[0].before, sha256_hex("a0"));
  EXPECT_EQ(cp.files[0].after, sha256_hex("A2"));
  EXPECT_EQ(cp.files[1].path, "new/n.md");
  EXPECT_EQ(cp.files[1].before, std::nullopt);
  EXPECT_EQ(cp.files[1].after, sha256_hex("N"));
  EXPECT_EQ(content_files(project_), Names{sha256_hex("a0")});

  // The index, indented by 2 spaces.
  const std::string index = read_file_bytes(project_folder(project_.root()) + "/index.json");
  EXPECT_TRUE(index.starts_with("{\n  \"project_path\": ")) << index;
  const json parsed = json::parse(index);
  EXPECT_EQ(parsed["project_path"], project_.root());
  EXPECT_EQ(parsed["checkpoints"][0]["id"], cp.id);
  EXPECT_EQ(parsed["checkpoints"][0]["files"][1],
            (json{{"path", "new/n.md"}, {"before", nullptr}, {"after", sha256_hex("N")}}));
}

TEST_F(CheckpointTest, TheFirstWordsOfTheMessageNameTheCheckpoint) {
  struct Case {
    std::string request;
    std::string words;
  };
  const Case cases[] = {
      {"[MODO ASK \u2014 apenas responda] what is  this?", "what is this?"},
      {"one two three four five six seven eight nine ten eleven twelve thirteen",
       "one two three four five six seven eight nine ten eleven twelve..."},
      {std::string(79, 'x') + "\xC3\xA9\xC3\xA9", std::string(79, 'x') + "\xC3\xA9..."},  // characters, not bytes
  };
  for (const Case& c : cases) message(project_, c.request, {{"a.txt", c.request}});
  const auto list = list_checkpoints(project_.root());
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].words, cases[i].words);
}

TEST_F(CheckpointTest, ContentIsStoredOncePerDistinctHash) {
  TempProject p({{"a.txt", "same"}, {"b.txt", "same"}, {"c.txt", "same"}});
  message(p, "first", {{"a.txt", "A"}, {"b.txt", "B"}});
  message(p, "second", {{"c.txt", "C"}});
  EXPECT_EQ(content_files(p), Names{sha256_hex("same")});
  message(p, "third", {{"a.txt", "A again"}});
  EXPECT_EQ(content_files(p), (Names{sha256_hex("same"), sha256_hex("A")}));
  EXPECT_EQ(list_checkpoints(p.root()).size(), 3u);
}

// The twenty-first checkpoint drops the first; content only it referred to goes with it, content
// a kept checkpoint still refers to stays.
TEST_F(CheckpointTest, PruningKeepsTwentyAndDropsUnreferencedContent) {
  TempProject p({{"f.txt", "v0"}, {"g.txt", "v5"}});
  message(p, "message 1", {{"f.txt", "v1"}, {"g.txt", "G"}});
  for (int i = 2; i <= 21; ++i) message(p, "message " + std::to_string(i), {{"f.txt", "v" + std::to_string(i)}});

  const auto list = list_checkpoints(p.root());
  ASSERT_EQ(list.size(), MAX_CHECKPOINTS);
  EXPECT_EQ(list.front().words, "message 2");
  EXPECT_EQ(list.back().words, "message 21");
  Names expected;
  for (int i = 1; i <= 20; ++i) expected.insert(sha256_hex("v" + std::to_string(i)));  // v5 among them
  EXPECT_EQ(content_files(p), expected);
}

// Checkpoints of a conversation are not counted against the twenty; they go when their content
// is over the limit (the oldest first) or when their conversation is no longer kept.
TEST_F(CheckpointTest, ConversationCheckpointsLiveWithinTheContentLimitAndWithTheirConversation) {
  TempProject p({{"f.txt", std::string(1000, 'a')}});
  for (int i = 1; i <= 25; ++i) {
    Recorder recorder(p.root(), "message " + std::to_string(i), Origin{i % 2 ? "odd" : "even", i});
    recorder.write_file("f.txt", std::string(1000, static_cast<char>('a' + i)));
  }
  ASSERT_EQ(list_checkpoints(p.root()).size(), 25u);  // more than twenty: all of conversations

  {
    // 25 distinct contents of 1000 bytes each; a limit of 10,000 keeps the newest ten.
    detail::ProjectStore store(p.root());
    store.save(10000);
  }
  auto list = list_checkpoints(p.root());
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().words, "message 16");
  EXPECT_EQ(list.front().conversation, "even");
  EXPECT_EQ(list.front().message, 16);
  EXPECT_EQ(content_files(p).size(), 10u);

  drop_conversations(p.root(), {"odd"});
  list = list_checkpoints(p.root());
  ASSERT_EQ(list.size(), 5u);
  for (const Checkpoint& cp : list) EXPECT_EQ(cp.conversation, "even") << cp.words;
  EXPECT_EQ(content_files(p).size(), 5u);
}

TEST_F(CheckpointTest, EachProjectHasItsOwnFolder) {
  TempProject other({{"a.txt", "other"}});
  TempProject links;
  fs::create_directory_symlink(project_.root(), links.path("via-link"));

  EXPECT_EQ(project_folder(project_.root()), home_.root() + "/.tavio-code/checkpoints/" + sha256_hex(project_.root()));
  EXPECT_EQ(project_folder(links.path("via-link")), project_folder(project_.root()));
  EXPECT_NE(project_folder(other.root()), project_folder(project_.root()));

  message(project_, "in the project", {{"a.txt", "A1"}});
  EXPECT_TRUE(list_checkpoints(other.root()).empty());
  message(other, "in the other", {{"a.txt", "O1"}});
  ASSERT_EQ(list_checkpoints(links.path("via-link")).size(), 1u);
  EXPECT_EQ(list_checkpoints(links.path("via-link"))[0].words, "in the project");
  ASSERT_EQ(list_checkpoints(other.root()).size(), 1u);
  EXPECT_EQ(list_checkpoints(other.root())[0].words, "in the other");
}

// Each revert takes the most recent checkpoint; a file already back as it was counts as
// restored (or deleted) without being touched.
TEST_F(CheckpointTest, RevertGoesBackOneCheckpointAtATime) {
  message(project_, "first", {{"a.txt", "A1"}, {"n.txt", "N"}});
  message(project_, "second", {{"a.txt", "A2"}});

  RevertResult r = revert_latest(project_.root(), false);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.checkpoint.words, "second");
  EXPECT_EQ(r.restored, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(project_.read("a.txt"), "A1");
  ASSERT_EQ(list_checkpoints(project_.root()).size(), 1u);

  fs::remove(project_.path("n.txt"));  // the user deleted it already
  r = revert_latest(project_.root(), false);
  EXPECT_EQ(r.checkpoint.words, "first");
  EXPECT_EQ(r.restored, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(r.deleted, std::vector<std::string>{"n.txt"});
  EXPECT_TRUE(r.left.empty());
  EXPECT_EQ(project_.read("a.txt"), "a0");
  EXPECT_TRUE(list_checkpoints(project_.root()).empty());
  EXPECT_TRUE(content_files(project_).empty());

  EXPECT_FALSE(revert_latest(project_.root(), false).found);
}

// A file that cannot be restored undoes what the revert had done, and the checkpoint stays whole.
// a.txt is restored first, then sub/f.txt fails.
TEST_F(CheckpointTest, AFailedRevertChangesNothing) {
  struct Case {
    const char* name;
    bool force;
    std::function<void(const TempProject& outside)> spoil;
    const char* reason;  // part of the failure's reason
  };
  const Case cases[] = {
      {"folder replaced by a link out of the project", false,
       [this](const TempProject& outside) {
         fs::remove_all(project_.path("sub"));
         outside.write("f.txt", "F1");
         fs::create_directory_symlink(outside.root(), project_.path("sub"));
       },
       "outside project root"},
      {"damaged content", false,
       [this](const TempProject&) {
         const std::string blob = project_folder(project_.root()) + "/content/" + sha256_hex("f0");
         ASSERT_TRUE(fs::exists(blob));
         std::ofstream(blob, std::ios::trunc) << "garbage";
       },
       "damaged"},
      {"folder replaced by a file, forced", true,
       [this](const TempProject&) {
         fs::remove_all(project_.path("sub"));
         project_.write("sub", "not a folder");
       },
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject outside;
    fs::remove_all(project_folder(project_.root()));
    project_.write("a.txt", "a0");
    fs::remove_all(project_.path("sub"));
    project_.write("sub/f.txt", "f0");
    message(project_, "edit both", {{"a.txt", "A1"}, {"sub/f.txt", "F1"}});
    const auto before = list_checkpoints(project_.root());
    c.spoil(outside);

    const RevertResult r = revert_latest(project_.root(), c.force);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->path, "sub/f.txt");
    EXPECT_NE(r.failure->reason.find(c.reason), std::string::npos) << r.failure->reason;
    EXPECT_TRUE(r.undo_failures.empty());
    EXPECT_TRUE(r.restored.empty() && r.deleted.empty() && r.left.empty());
    EXPECT_EQ(project_.read("a.txt"), "A1");  // restored, then put back
    if (outside.exists("f.txt")) EXPECT_EQ(outside.read("f.txt"), "F1");
    const auto after = list_checkpoints(project_.root());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].files.size(), before[0].files.size());
  }
}

}  // namespace
}  // namespace tavio::checkpoint
