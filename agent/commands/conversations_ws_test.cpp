// Kept conversations over a real WebSocket: saved as they go, listed per project, resumed by
// another agent server on the same home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "checkpoint/checkpoint.hpp"
#include "commands/command_session_fixture.hpp"
#include "conversations/store.hpp"

namespace tavio::testing {
namespace {

namespace fs = std::filesystem;

class ConversationsTest : public CommandSessionTest {
 protected:
  // The titles of /sessions, in order, with " (current)" where it is said.
  std::vector<std::string> titles(WsClient& c) {
    const std::string text = cmd(c, "/sessions");
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Saved conversations of this project:");
    const std::regex form(R"((\d+)\. \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \xE2\x80\x94 (\d+) messages \xE2\x80\x94 (.*))");
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, form)) {
        ADD_FAILURE() << line;
        continue;
      }
      EXPECT_EQ(m[1].str(), std::to_string(out.size() + 1));
      out.push_back(m[3].str() + " [" + m[2].str() + "]");
    }
    return out;
  }

  // A turn whose answer writes `files`, then says it is done.
  void writing_turn(WsClient& c, const std::string& request, const std::vector<std::pair<std::string, std::string>>& files) {
    chat_.add_step(text_step(listing_text(files)));
    chat_.add_step(text_step("All written."));
    EXPECT_EQ(turn(c, request).back()["type"], "done") << request;
  }

  // A command's messages up to its `done`: the reply text last.
  std::vector<json> command(WsClient& c, const std::string& input) {
    c.send(json{{"type", "message"}, {"content", input}});
    std::vector<json> out;
    for (json m = c.recv(); m["type"] != "done"; m = c.recv()) {
      if (m["type"] != "file_tree") out.push_back(m);
    }
    return out;
  }

  // The user texts of a `conversation` message with their numbers.
  static std::vector<std::string> users(const json& conversation) {
    std::vector<std::string> out;
    for (const json& m : conversation["messages"]) {
      if (m["type"] == "user") out.push_back(std::to_string(m["number"].get<int>()) + ":" + m["content"].get<std::string>());
    }
    return out;
  }

  // The contents of the next request's history (the system message left out).
  std::vector<std::string> next_request_history(WsClient& c) {
    chat_.add_step(text_step("fine"));
    turn(c, "next");
    std::vector<std::string> out;
    const json messages = chat_.requests().back().body_json["messages"];
    for (std::size_t i = 1; i < messages.size(); ++i) out.push_back(messages[i]["content"].get<std::string>());
    return out;
  }

  // Every kept file's text, of every project.
  std::string all_kept() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(home_.root() + "/.tavio-code/conversations")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

TEST_F(ConversationsTest, KeptPerProjectListedAndResumedByAnotherServer) {
  TempProject a({{"a.txt", "a"}});
  TempProject b({{"b.txt", "b"}});
  chat_.add_step(json{{"match", "first question"}, {"content", "first answer"}});
  chat_.add_step(json{{"match", "second question"}, {"content", "second answer"}});
  chat_.add_step(json{{"match", "third question"}, {"content", "third answer"}});
  chat_.add_step(json{{"match", "other project"}, {"content", "other answer"}});
  {
    WsClient c(server_.port());
    browse(c, a.root());
    EXPECT_EQ(cmd(c, "/sessions"), "No saved conversation in this project.");
    EXPECT_EQ(turn(c, "first question").back()["type"], "done");
    cmd(c, "/new");
    EXPECT_EQ(turn(c, "second question").back()["type"], "done");
    cmd(c, "/clear");
    EXPECT_EQ(cmd(c, "/agent spawn openai gpt-4o sk-secret-key-1234").rfind("Subagent spawned", 0), 0u);
    EXPECT_EQ(turn(c, "third question").back()["type"], "done");
    EXPECT_EQ(titles(c), (std::vector<std::string>{"third question (current) [1]", "second question [1]",
                                                   "first question [1]"}));
    WsClient other(server_.port());
    browse(other, b.root());
    EXPECT_EQ(turn(other, "other project").back()["type"], "done");
    EXPECT_EQ(titles(other), (std::vector<std::string>{"other project (current) [1]"}));
  }
  EXPECT_EQ(all_kept().find("sk-secret-key-1234"), std::string::npos);

  // Another server on the same home folder: nothing in memory, everything on disk.
  AgentServer restarted;
  WsClient c(restarted.port());
  browse(c, a.root());
  EXPECT_EQ(titles(c), (std::vector<std::string>{"third question [1]", "second question [1]", "first question [1]"}));
  EXPECT_EQ(cmd(c, "/resume 4"), "Usage: /resume [n] (n from the /sessions list)");
  EXPECT_EQ(cmd(c, "/resume x"), "Usage: /resume [n] (n from the /sessions list)");

  c.send(json{{"type", "message"}, {"content", "/resume 2"}});
  json update = c.recv_type("context_update");
  const json drawn = c.recv_type("conversation");
  EXPECT_EQ(drawn["messages"], (json::array({json{{"type", "user"}, {"content", "second question"}, {"number", 1}},
                                             json{{"type", "answer"}, {"content", "second answer"}, {"reasoning", ""}}})));
  EXPECT_EQ(c.recv_type("command_result")["message"], "Conversation resumed: 1 messages");
  EXPECT_EQ(dump_ascii(c.recv()), DONE_ZERO);

  // The resumed conversation carries on: the next request holds its history.
  chat_.add_step(json{{"match", "follow up"}, {"content", "more"}});
  EXPECT_EQ(turn(c, "follow up").back()["type"], "done");
  const json messages = chat_.requests().back().body_json["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["content"], "second question");
  EXPECT_EQ(messages[2]["content"], "second answer");
  EXPECT_EQ(messages[3]["content"], "follow up");
  EXPECT_EQ(titles(c), (std::vector<std::string>{"second question (current) [2]", "third question [1]",
                                                 "first question [1]"}));
  // /resume without a number takes the newest one that is not the current one.
  c.send(json{{"type", "message"}, {"content", "/resume"}});
  EXPECT_EQ(c.recv_type("conversation")["messages"][0]["content"], "third question");
  EXPECT_EQ(c.recv_type("command_result")["message"], "Conversation resumed: 1 messages");
  c.recv_type("done");
}

// A switch to another folder by browsing begins a new conversation there; the earlier one stays
// in its own project's list.
TEST_F(ConversationsTest, BrowsingToAnotherProjectBeginsANewConversation) {
  TempProject a({{"a.txt", "a"}});
  TempProject b({{"b.txt", "b"}});
  chat_.add_step(json{{"content", "ok"}, {"repeat", true}});
  WsClient c(server_.port());
  browse(c, a.root());
  turn(c, "in a");
  browse(c, b.root());
  turn(c, "in b");
  EXPECT_EQ(chat_.requests().back().body_json["messages"].size(), 2u);  // system and "in b"
  EXPECT_EQ(titles(c), (std::vector<std::string>{"in b (current) [1]"}));
  browse(c, a.root());
  EXPECT_EQ(titles(c), (std::vector<std::string>{"in a [1]"}));
}

// Three answers that create and change files; a rewind to the second message puts back every
// file of the second and third answers (created ones removed) and cuts the history; /revert right
// after undoes the rewind's files. The same in a git repository, which ends clean.
TEST_F(ConversationsTest, RewindPutsBackTheLaterAnswersFilesAndCutsTheHistory) {
  for (const bool git : {false, true}) {
    SCOPED_TRACE(git ? "git" : "no git");
    TempProject p({{"b.txt", "b0"}});
    if (git) {
      ASSERT_EQ(std::system(("cd '" + p.root() + "' && git init -q -b main && git -c user.email=t@e -c user.name=T add b.txt && "
                             "git -c user.email=t@e -c user.name=T commit -q -m first")
                                .c_str()),
                0);
    }
    WsClient c(server_.port());
    browse(c, p.root());
    writing_turn(c, "one", {{"a.txt", "a1"}, {"b.txt", "b1"}});
    writing_turn(c, "two", {{"a.txt", "a2"}, {"c.txt", "c2"}});
    writing_turn(c, "three", {{"b.txt", "b3"}});
    EXPECT_EQ(cmd(c, "/rewind"),
              "Messages of this conversation (/rewind N goes back to just before message N):\n"
              "1. one \u2014 files: a.txt, b.txt\n2. two \u2014 files: a.txt, c.txt\n3. three \u2014 files: b.txt");
    EXPECT_EQ(cmd(c, "/rewind 4"), "Usage: /rewind [N] [--force] (N from the /rewind list)");

    const std::vector<json> rewound = command(c, "/rewind 2");
    ASSERT_EQ(rewound.size(), 3u);
    EXPECT_EQ(rewound[0]["type"], "context_update");  // c.txt is gone, so it left the context
    EXPECT_EQ(rewound[1]["type"], "conversation");
    EXPECT_EQ(users(rewound[1]), (std::vector<std::string>{"1:one"}));
    EXPECT_EQ(rewound[2]["message"],
              "Conversation back to before message 2: 1 messages\n  restored: b.txt\n  restored: a.txt\n  deleted: c.txt");
    EXPECT_EQ(p.read("a.txt"), "a1");
    EXPECT_EQ(p.read("b.txt"), "b1");
    EXPECT_FALSE(p.exists("c.txt"));

    // For the model, what followed message 2 never happened.
    const std::vector<std::string> history = next_request_history(c);
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(history.front(), "one");
    EXPECT_EQ(history.back(), "next");
    EXPECT_EQ(std::count(history.begin(), history.end(), "two"), 0);
    EXPECT_EQ(std::count(history.begin(), history.end(), "three"), 0);

    // Back to before the first message: the project as it was, the conversation empty.
    const std::vector<json> first = command(c, "/rewind 1");
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(users(first[first.size() - 2]), std::vector<std::string>{});
    EXPECT_EQ(first.back()["message"], "Conversation back to before message 1: 0 messages\n  restored: b.txt\n  deleted: a.txt");
    EXPECT_EQ(p.read("b.txt"), "b0");
    EXPECT_FALSE(p.exists("a.txt"));
    if (git) {
      FILE* status = popen(("cd '" + p.root() + "' && git status --porcelain").c_str(), "r");
      char buffer[256] = {};
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, status);
      pclose(status);
      EXPECT_EQ(std::string(buffer, n), "");
    }
    // /revert right after a rewind undoes its files (the conversation stays as it was cut).
    EXPECT_NE(cmd(c, "/revert").find("restored: a.txt"), std::string::npos);
    EXPECT_EQ(p.read("a.txt"), "a1");
    EXPECT_EQ(p.read("b.txt"), "b1");
    const std::vector<std::string> after_revert = next_request_history(c);  // the revert's note, then this
    ASSERT_EQ(after_revert.size(), 2u);
    EXPECT_TRUE(after_revert[0].starts_with("[REVERT")) << after_revert[0];
  }
}

// A file the user changed after the agent wrote it stops the rewind until it is forced; so do
// answers whose checkpoints are gone. A rewind is kept: another server resumes the cut conversation.
TEST_F(ConversationsTest, RewindRefusesChangedFilesAndLostCheckpointsUntilForcedAndSurvivesARestart) {
  TempProject p({{"a.txt", "a0"}});
  {
    WsClient c(server_.port());
    browse(c, p.root());
    writing_turn(c, "one", {{"a.txt", "a1"}});
    writing_turn(c, "two", {{"a.txt", "a2"}, {"b.txt", "b2"}});
    p.write("a.txt", "mine");
    EXPECT_EQ(cmd(c, "/rewind 2"),
              "Nothing changed: these files were changed after the agent wrote them:\na.txt\n"
              "/rewind 2 --force restores them too.");
    EXPECT_EQ(p.read("a.txt"), "mine");
    EXPECT_TRUE(p.exists("b.txt"));
    EXPECT_EQ(command(c, "/rewind --force 2").back()["message"],
              "Conversation back to before message 2: 1 messages\n  restored: a.txt\n  deleted: b.txt");
    EXPECT_EQ(p.read("a.txt"), "a1");
    EXPECT_FALSE(p.exists("b.txt"));

    writing_turn(c, "two again", {{"a.txt", "a2'"}});
    std::filesystem::remove_all(checkpoint::project_folder(p.root()));
    EXPECT_EQ(cmd(c, "/rewind 1"),
              "Nothing changed: the checkpoints of the answers to messages 1, 2 are no longer kept. "
              "/rewind 1 --force rewinds the conversation and the files that can still be restored.");
    EXPECT_EQ(cmd(c, "/rewind"), "Messages of this conversation (/rewind N goes back to just before message N):\n"
                                 "1. one \u2014 files: a.txt\n2. two again \u2014 files: a.txt");
    EXPECT_EQ(command(c, "/rewind 2 --force").back()["message"], "Conversation back to before message 2: 1 messages");
    EXPECT_EQ(p.read("a.txt"), "a2'");  // nothing left to restore it from
  }
  AgentServer restarted;
  WsClient c(restarted.port());
  browse(c, p.root());
  c.send(json{{"type", "message"}, {"content", "/resume 1"}});
  c.recv_type("context_update");
  EXPECT_EQ(users(c.recv_type("conversation")), (std::vector<std::string>{"1:one"}));
  c.recv_type("command_result");
  c.recv_type("done");
  const std::vector<std::string> history = next_request_history(c);
  EXPECT_EQ(history.front(), "one");
  EXPECT_EQ(history.back(), "next");
  EXPECT_EQ(std::count(history.begin(), history.end(), "two again"), 0);
}

// The list the UI shows: numbered as /sessions numbers, the current one marked.
TEST_F(ConversationsTest, ListConversationsAnswersWithTheNumberedList) {
  TempProject p;
  chat_.add_step(json{{"content", "ok"}, {"repeat", true}});
  WsClient c(server_.port());
  c.send(json{{"type", "list_conversations"}});
  EXPECT_EQ(c.recv_type("conversation_list")["conversations"], json::array());
  browse(c, p.root());
  turn(c, "older");
  cmd(c, "/new");
  const std::vector<json> newer = turn(c, "newer");
  EXPECT_EQ(newer.front(), (json{{"type", "user_message"}, {"number", 1}}));
  c.send(json{{"type", "list_conversations"}});
  const json list = c.recv_type("conversation_list")["conversations"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["number"], 1);
  EXPECT_EQ(list[0]["title"], "newer");
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[1]["title"], "older");
  EXPECT_EQ(list[1]["current"], false);
  EXPECT_EQ(list[1]["user_messages"], 1);
}

}  // namespace
}  // namespace tavio::testing
