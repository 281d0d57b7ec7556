#pragma once
// Whole conversation turns over a real WebSocket against the scripted chat-completions service:
// the fixture the turn tests share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace tavio::testing {

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.root().c_str(), 1);
    settings() = Settings{};
    settings().proxy_url = chat_.url();
  }

  // Opens the project and sends one chat request; returns the turn's messages up to and
  // including `done` or `error` (watcher refreshes left out).
  std::vector<json> turn(WsClient& c, const std::string& text, bool open_project = true) {
    start_turn(c, text, open_project);
    return collect(c);
  }

  // Opens the project (unless told not to) and sends the chat request.
  void start_turn(WsClient& c, const std::string& text, bool open_project = true) {
    if (open_project) {
      c.send(json{{"type", "browse_files"}, {"path", project_.root()}});
      c.recv_type("file_tree");
    }
    c.send(json{{"type", "message"}, {"content", text}, {"project_path", project_.root()}});
  }

  // Up to and including `done`, `error` or `status` "cancelled".
  static std::vector<json> collect(WsClient& c) {
    std::vector<json> out;
    for (;;) {
      json m = c.recv();
      if (m["type"] == "file_tree") continue;
      out.push_back(m);
      if (m["type"] == "done" || m["type"] == "error" || is_cancelled(m)) return out;
    }
  }

  static bool is_cancelled(const json& m) { return m["type"] == "status" && m["status"] == "cancelled"; }

  // Waits (at most 20 s) until the project holds `name`; its first number.
  pid_t wait_for_pid_file(const std::string& name) {
    for (int i = 0; i < 2000; ++i) {
      if (project_.exists(name)) {
        const std::string text = project_.read(name);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << name;
    return 0;
  }

  static std::string stopped_marker() { return i18n::t("turn.stopped", config::get_locale()); }

  static std::vector<json> of_type(const std::vector<json>& ms, const std::string& type) {
    std::vector<json> out;
    for (const auto& m : ms) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }

  json request_body(std::size_t i) const { return chat_.requests().at(i).body_json; }

  TempProject home_;
  TempProject project_{{"src/app.php", "<?php\necho 'hi';\n"}, {"README.md", "# demo\n"}};
  ScriptedChatServer chat_;
  AgentServer server_;
};

}  // namespace tavio::testing
