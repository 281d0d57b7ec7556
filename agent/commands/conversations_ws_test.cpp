// Kept conversations over a real WebSocket: saved as they go, listed per project, resumed by
// another agent server on the same home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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
  EXPECT_EQ(drawn["messages"], (json::array({json{{"type", "user"}, {"content", "second question"}},
                                             json{{"type", "answer"}, {"content", "second answer"}, {"reasoning", ""}}})));
  EXPECT_EQ(c.recv_type("command_result")["message"], "Conversation resumed: 2 messages");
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
  EXPECT_EQ(c.recv_type("command_result")["message"], "Conversation resumed: 2 messages");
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

}  // namespace
}  // namespace tavio::testing
