// cancel_bench: how long a `cancel` takes to stop a turn, from the moment the client sends the
// frame to the moment it receives `status` "cancelled", in three states of the turn:
//   model   the chat-completions request is pending (the scripted server holds its answer)
//   shell   the shell tool runs `sleep 60`
//   worker  a tool runs on the worker pool (grep_search over a generated tree of many files)
// The agent's server and the scripted server run in this process, each on its own thread, as in
// the tests. Each state is measured --repeat times; printed: minimum, median and maximum in ms,
// and, for the worker state, how long the same grep takes when it is left to finish.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/scripted_chat_server.hpp"

namespace fs = std::filesystem;
namespace t = tavio::testing;
using tavio::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Receives until `status` "cancelled" (or `done`, which means the cancel came too late).
bool wait_cancelled(t::WsClient& c) {
  for (;;) {
    const json m = c.recv();
    if (m["type"] == "status" && m["status"] == "cancelled") return true;
    if (m["type"] == "done" || m["type"] == "error") return false;
  }
}

json tool_step(const std::string& name, const json& args) {
  return json{{"tool_calls", json::array({json{{"name", name}, {"arguments", args.dump()}}})}};
}

struct Figures {
  std::vector<double> ms;
  void print(const char* state) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-7s n=%zu  min %.2f  median %.2f  max %.2f ms\n", state, ms.size(), ms.front(), ms[ms.size() / 2],
                ms.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int repeat = 20;
  int files = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    if (a == "--files") files = std::atoi(argv[i + 1]);
  }
  tavio::logger().set_level(spdlog::level::warn);  // the agent's log would drown the figures
  const fs::path work = fs::temp_directory_path() / ("tavio-cancel-bench-" + std::to_string(::getpid()));
  const fs::path project = work / "project";
  fs::create_directories(project);
  fs::create_directories(work / "home");
  ::setenv("HOME", (work / "home").c_str(), 1);
  const std::string filler(2048, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path p = project / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << filler << i << "\n";
  }

  t::ScriptedChatServer chat;
  tavio::settings().proxy_url = chat.url();
  t::AgentServer agent;
  t::WsClient c(agent.port());
  c.send(json{{"type", "browse_files"}, {"path", project.string()}});
  c.recv_type("file_tree");
  const auto ask = [&](const std::string& text) {
    c.send(json{{"type", "message"}, {"content", text}, {"project_path", project.string()}});
  };
  const json no_match = json{{"pattern", "zq_never_there_qz"}};

  // The grep left to finish, for scale.
  chat.add_step(tool_step("grep_search", no_match));
  chat.add_step(json{{"content", "done"}});
  const auto grep_start = Clock::now();
  ask("grep");
  c.recv_type("done");
  const double whole_grep = ms_since(grep_start);

  Figures model, shell, worker;
  for (int r = 0; r < repeat; ++r) {
    // model
    const std::size_t before = chat.request_count();
    chat.add_step(json{{"wait_for", "never"}, {"content", "late"}});
    ask("model " + std::to_string(r));
    chat.wait_for_requests(before + 1);
    auto start = Clock::now();
    c.send(json{{"type", "cancel"}});
    if (wait_cancelled(c)) model.ms.push_back(ms_since(start));

    // shell
    const fs::path marker = project / "started";
    fs::remove(marker);
    chat.add_step(tool_step("run_shell_command", json{{"command", "touch started; sleep 60"}}));
    ask("shell " + std::to_string(r));
    while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    c.send(json{{"type", "cancel"}});
    if (wait_cancelled(c)) shell.ms.push_back(ms_since(start));

    // worker
    chat.add_step(tool_step("grep_search", no_match));
    ask("worker " + std::to_string(r));
    c.recv_type("tool_call_start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the grep is well under way
    start = Clock::now();
    c.send(json{{"type", "cancel"}});
    if (wait_cancelled(c)) worker.ms.push_back(ms_since(start));
    // The abandoned grep still occupies a worker until it ends; let it, so runs do not pile up.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(whole_grep)));
  }
  std::printf("cancel -> status \"cancelled\" (%d files in the project; the whole grep takes %.0f ms)\n", files,
              whole_grep);
  model.print("model");
  shell.print("shell");
  worker.print("worker");
  fs::remove_all(work);
  return 0;
}
