// The sandbox over a real WebSocket: the scripted chat service makes the model call the shell
// tool, and the commands' effects on the disk and the network show what the sandbox let through.
// The temporary folder the sandbox opens is one of the test's own, so that the other temporary
// folders (home, a folder outside) are out of reach like any folder of the user's.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/settings.hpp"
#include "process/sandbox.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace fs = std::filesystem;

namespace tavio::testing {
namespace {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmpdir = std::getenv("TMPDIR");
    old_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    const process::SandboxMechanisms here = process::sandbox_mechanisms();
    if (here.landlock_abi == 0 && here.bwrap.empty()) {
      GTEST_SKIP() << "this machine has neither Landlock nor a bubblewrap that runs: " << here.why_not;
    }
    setenv("HOME", home_.root().c_str(), 1);
    setenv("TMPDIR", tmp_.root().c_str(), 1);
    settings() = Settings{};
    settings().proxy_url = chat_.url();
    server_ = std::make_unique<AgentServer>();
  }
  void TearDown() override {
    server_.reset();
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  // Opens the project; answers the mode the agent announced before the tree.
  std::string open_project(WsClient& c) {
    c.send(json{{"type", "browse_files"}, {"path", project_.root()}});
    std::string mode = "(none)";
    for (json m = c.recv(); m["type"] != "file_tree"; m = c.recv()) {
      if (m["type"] == "sandbox") mode = m["mode"];
    }
    return mode;
  }

  // The model runs `command` with the shell tool; answers the tool's result.
  std::string model_runs(WsClient& c, const std::string& command) {
    chat_.add_step(tool_calls_step(json::array({json{{"name", "run_shell_command"}, {"arguments", json{{"command", command}}}}})));
    chat_.add_step(text_step("Done."));
    c.send(json{{"type", "message"}, {"content", "run it"}, {"project_path", project_.root()}});
    std::string result = "(no tool result)";
    for (json m = c.recv(); m["type"] != "done"; m = c.recv()) {
      EXPECT_NE(m["type"], "error") << m.dump();
      if (m["type"] == "tool_call_result") result = m["result"];
    }
    return result;
  }

  // A command's reply text, and the messages sent before it.
  std::string command(WsClient& c, const std::string& input, std::vector<json>* before = nullptr) {
    c.send(json{{"type", "message"}, {"content", input}});
    for (json m = c.recv();; m = c.recv()) {
      if (m["type"] == "command_result") {
        EXPECT_EQ(c.recv()["type"], "done");
        return m["message"];
      }
      if (before && m["type"] != "file_tree") before->push_back(m);
    }
  }

  std::string stored_config() const { return fs::exists(config_file()) ? home_.read(".tavio-code/config.json") : ""; }
  std::string config_file() const { return home_.path(".tavio-code/config.json"); }

  // All made before TMPDIR points at tmp_.
  TempProject home_;
  TempProject tmp_;
  TempProject outside_{{{"secret.txt", "readable\n"}}};
  TempProject project_{{{"a.txt", "one\n"}}};
  ScriptedChatServer chat_;
  std::unique_ptr<AgentServer> server_;
  std::optional<std::string> old_tmpdir_;
};

// Project mode, the default: the model writes in the project and the temporary folder, and git
// works there; it reads anywhere; it cannot write in the home folder, through a link in the
// project to a folder outside, or from a grandchild.
TEST_F(SandboxTest, ProjectModeKeepsTheModelsWritesInTheProject) {
  fs::create_directory_symlink(outside_.root(), project_.path("outside-link"));
  WsClient c(server_->port());
  EXPECT_EQ(open_project(c), "project");

  struct Refused {
    std::string command;
    std::string left_out;  // the file that must not appear
  };
  const Refused refused[] = {
      {"echo x > " + home_.path("home.txt"), home_.path("home.txt")},
      {"echo x > outside-link/via-link.txt", outside_.path("via-link.txt")},
      {"sh -c 'sh -c \"echo x > " + home_.path("grandchild.txt") + "\"'", home_.path("grandchild.txt")},
      {"mkdir -p " + home_.path(".config/evil"), home_.path(".config")},
  };
  for (const Refused& r : refused) {
    const std::string result = model_runs(c, r.command);
    EXPECT_NE(result.find("\n[Sandbox project: the command exited with status "), std::string::npos)
        << r.command << "\n" << result;
    EXPECT_FALSE(fs::exists(r.left_out)) << r.command;
  }

  EXPECT_EQ(model_runs(c, "echo p > made.txt && echo t > " + tmp_.path("t.txt") + " && cat made.txt " +
                              outside_.path("secret.txt")),
            "p\nreadable\n");
  EXPECT_EQ(project_.read("made.txt"), "p\n");
  EXPECT_EQ(tmp_.read("t.txt"), "t\n");

  const std::string git = model_runs(
      c, "git init -q && git add a.txt made.txt && git -c user.name=T -c user.email=t@example.com commit -qm first "
         "&& git log --format=%s");
  EXPECT_EQ(git, "first\n");
}

// The user's /run is never confined, whatever the mode.
TEST_F(SandboxTest, RunIsNotConfined) {
  WsClient c(server_->port());
  open_project(c);
  EXPECT_EQ(command(c, "/run echo mine > " + home_.path("by-user.txt") + " && echo ok"),
            "$ echo mine > " + home_.path("by-user.txt") + " && echo ok\n\nok\n");
  EXPECT_EQ(home_.read("by-user.txt"), "mine\n");
}

// /sandbox shows and sets the mode, tells the UI, stores it; offline refuses a TCP connection
// that project mode makes; off lets the model write anywhere; the stored mode is the one a
// restarted agent uses.
TEST_F(SandboxTest, ModesAreSetStoredAndKeptAcrossARestart) {
  LoopbackListener listener;
  const std::string connect = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "' && echo connected";
  {
    WsClient c(server_->port());
    open_project(c);
    EXPECT_EQ(command(c, "/sandbox"),
              "Sandbox: project\nThe model's commands write only in the project, the temporary folder and the user's "
              "caches; network allowed. Reading allowed wherever the user may read.");
    EXPECT_EQ(model_runs(c, connect), "connected\n");

    for (const char* bad : {"/sandbox Offline", "/sandbox on", "/sandbox off now"}) {
      EXPECT_EQ(command(c, bad), "Usage: /sandbox [project|offline|off]") << bad;
    }
    EXPECT_EQ(stored_config(), "") << "a usage reply changes nothing";

    std::vector<json> before;
    EXPECT_EQ(command(c, "/sandbox offline", &before),
              "Sandbox set to: offline\nThe model's commands write only in the project, the temporary folder and the "
              "user's caches; no IPv4/IPv6 network (Unix sockets work). Reading allowed wherever the user may read.");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(dump_ascii(before[0]), R"({"type":"sandbox","mode":"offline"})");
    const std::string offline = model_runs(c, connect);
    EXPECT_EQ(offline.find("connected"), std::string::npos) << offline;
    EXPECT_NE(offline.find("\n[Sandbox offline: the command exited with status "), std::string::npos) << offline;
    EXPECT_EQ(model_runs(c, "echo still > writes.txt && cat writes.txt"), "still\n");
  }
  EXPECT_EQ(json::parse(stored_config())["sandbox"], "offline");

  server_.reset();
  server_ = std::make_unique<AgentServer>();
  WsClient c(server_->port());
  EXPECT_EQ(open_project(c), "offline");
  EXPECT_EQ(model_runs(c, connect).find("connected"), std::string::npos);
  const std::string settings_text = command(c, "/settings");
  EXPECT_TRUE(settings_text.ends_with("\nTool rounds max: 50\nSandbox: offline")) << settings_text;

  command(c, "/lang pt_BR");
  EXPECT_EQ(command(c, "/sandbox off"),
            "Sandbox alterado para: off\nSem sandbox: comandos do modelo rodam com todos os direitos do usuario.");
  EXPECT_EQ(model_runs(c, "echo free > " + home_.path("anywhere.txt") + " && " + connect), "connected\n");
  EXPECT_EQ(home_.read("anywhere.txt"), "free\n");
  EXPECT_EQ(model_runs(c, "exit 3"), "(no output)") << "no sandbox, no note";
  EXPECT_EQ(command(c, "/sandbox x"), "Uso: /sandbox [project|offline|off]");
}

// Where neither mechanism works the model's commands are refused with the catalogue's text in
// the session's language, and nothing runs; the log says why, once; the user's /run still runs.
TEST_F(SandboxTest, NoMechanismRefusesTheModelsCommands) {
  LogCapture log;
  process::set_sandbox_mechanisms_for_testing(
      process::SandboxMechanisms{0, false, "", "simulated: no Landlock, bwrap not found on PATH"});
  WsClient c(server_->port());
  open_project(c);
  command(c, "/lang pt_BR");
  EXPECT_EQ(model_runs(c, "touch ran.txt"),
            "Sandbox indisponivel neste sistema; use /sandbox off para executar comandos sem ele");
  EXPECT_FALSE(project_.exists("ran.txt"));
  EXPECT_EQ(model_runs(c, "touch ran.txt"),
            "Sandbox indisponivel neste sistema; use /sandbox off para executar comandos sem ele");
  EXPECT_EQ(log.count("Sandbox unavailable, the model's commands are refused: simulated: no Landlock, bwrap not found"), 1)
      << log.text();
  command(c, "/run touch by-user.txt");
  EXPECT_TRUE(project_.exists("by-user.txt"));
  command(c, "/sandbox off");
  EXPECT_EQ(model_runs(c, "touch ran.txt"), "(no output)");
  EXPECT_TRUE(project_.exists("ran.txt"));
  process::set_sandbox_mechanisms_for_testing(std::nullopt);
}

}  // namespace
}  // namespace tavio::testing
