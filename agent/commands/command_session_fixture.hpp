#pragma once
// A client session over a real WebSocket for the command tests: a home folder of its own, the
// scripted chat service as PROXY_URL, the agent's server; opening a folder, one command answered
// the ordinary way, one turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace tavio::testing {

inline const std::string DONE_ZERO = R"({"type":"done","usage":{"rounds":0}})";

class CommandSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.root().c_str(), 1);
    settings() = Settings{};
    settings().proxy_url = chat_.url();
  }

  // Opens `folder`; answers the messages that came before its `file_tree`, but for the sandbox
  // mode that comes with every newly opened folder (sandbox_ws_test looks at that one).
  std::vector<json> browse(WsClient& c, const std::string& folder) {
    c.send(json{{"type", "browse_files"}, {"path", folder}});
    std::vector<json> before;
    for (;;) {
      json m = c.recv();
      if (m["type"] == "file_tree" && m.contains("root")) return before;
      if (m["type"] != "sandbox") before.push_back(m);
    }
  }

  // One slash command: its reply text; checks that `done` with rounds 0 follows.
  std::string cmd(WsClient& c, const std::string& input) {
    c.send(json{{"type", "message"}, {"content", input}});
    std::string text;
    for (;;) {
      json m = c.recv();
      EXPECT_NE(m["type"], "done") << input;
      EXPECT_NE(m["type"], "error") << input << ": " << m.dump();
      if (m["type"] == "command_result") {
        text = m["message"];
        break;
      }
    }
    EXPECT_EQ(dump_ascii(c.recv()), DONE_ZERO) << input;
    return text;
  }

  // A turn up to its `done` or `error` (watcher refreshes left out).
  std::vector<json> turn(WsClient& c, const std::string& input, const std::string& project = "") {
    json m{{"type", "message"}, {"content", input}};
    if (!project.empty()) m["project_path"] = project;
    c.send(m);
    std::vector<json> out;
    for (;;) {
      json r = c.recv();
      if (r["type"] == "file_tree") continue;
      out.push_back(r);
      if (r["type"] == "done" || r["type"] == "error") return out;
    }
  }

  TempProject home_;
  ScriptedChatServer chat_;
  AgentServer server_;
};

}  // namespace tavio::testing
