// conversation_bench: what keeping conversations costs.
//   save     one conversation of 500 history entries, 200 of them tool results of 4 KB, with
//            what was shown of it, kept through the path a turn takes (keep_conversation on an
//            event loop): the whole save, and the longest time the event loop was kept from a
//            1 ms tick meanwhile (the save must run on the worker, never on the loop), beside the
//            same measure while the worker only sleeps as long as a save takes (the machine's own
//            lateness), and the CPU time the event loop's thread used meanwhile (both ways)
//   list     /sessions's listing over 50 kept conversations of that size
// Each measure --runs times (default 30): median and 90th percentile.
// Usage: conversation_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "conversations/keeping.hpp"
#include "conversations/store.hpp"
#include "testing/temp_project.hpp"

namespace {

using tavio::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time the calling thread has used, in milliseconds.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %8.2f ms   p90 %8.2f ms\n", name, v[v.size() / 2], v[v.size() * 9 / 10]);
}

// A session holding a long conversation: 50 exchanges of a request, four tool calls with their
// 4 KB results and an answer (500 entries, 200 of them tool results).
std::shared_ptr<tavio::SessionState> long_session(const std::string& root) {
  auto session = tavio::make_session(root, {});
  const std::string result(4096, 'r');
  const std::string text(300, 't');
  for (int i = 0; session->messages.size() < 500; ++i) {
    const std::string n = std::to_string(i);
    tavio::conversations::begin_user_message(*session, "request " + n + " " + text);
    session->messages.push_back(json{{"role", "user"}, {"content", "request " + n + " " + text}});
    for (int k = 0; k < 4; ++k) {
      const std::string id = "call_" + n + "_" + std::to_string(k);
      const json args = {{"path", "src/file" + n + ".cpp"}};
      session->messages.push_back(json{{"role", "assistant"},
                                       {"content", nullptr},
                                       {"tool_calls", json::array({json{{"id", id},
                                                                        {"type", "function"},
                                                                        {"function", {{"name", "read_file"}, {"arguments", args.dump()}}}}})}});
      session->messages.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"content", result}});
      tavio::record_shown(session->shown, json{{"type", "tool_call_start"}, {"tool", "read_file"}, {"call_id", id}, {"args", args}});
      tavio::record_shown(session->shown, json{{"type", "tool_call_result"}, {"tool", "read_file"}, {"call_id", id}, {"result", result}});
    }
    session->messages.push_back(json{{"role", "assistant"}, {"content", "answer " + n + " " + text}});
    tavio::record_shown(session->shown, json{{"type", "content_delta"}, {"content", "answer " + n + " " + text}});
  }
  return session;
}

struct LoopRun {
  double took_ms = 0;          // from the start to the work's end
  double longest_late_ms = 0;  // the latest a 1 ms tick ran meanwhile
  double loop_cpu_ms = 0;      // CPU time the loop's thread used
};

// Runs `work` on a fresh event loop beside a tick every millisecond: how late each tick runs
// shows how long the loop was kept busy.
LoopRun on_ticking_loop(boost::asio::awaitable<void> work) {
  boost::asio::io_context io;
  bool done = false;
  Clock::duration longest{};
  boost::asio::steady_timer tick(io);
  std::function<void(Clock::time_point)> arm = [&](Clock::time_point due) {
    tick.expires_at(due);
    tick.async_wait([&, due](const boost::system::error_code&) {
      longest = std::max(longest, Clock::now() - due);
      if (!done) arm(Clock::now() + std::chrono::milliseconds(1));
    });
  };
  const auto start = Clock::now();
  Clock::time_point end;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr) {
    end = Clock::now();
    done = true;
    tick.cancel();
  });
  arm(Clock::now() + std::chrono::milliseconds(1));
  const double cpu_before = thread_cpu_ms();
  io.run();
  return {ms(end - start), ms(longest), thread_cpu_ms() - cpu_before};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  tavio::testing::TempProject home;
  tavio::testing::TempProject project;
  setenv("HOME", home.root().c_str(), 1);
  auto session = long_session(project.root());
  std::printf("conversation: %zu history entries, %zu shown items\n", session->messages.size(), session->shown.size());

  std::vector<double> saves, stalls, loop_cpu;
  for (int r = 0; r < runs; ++r) {
    session->kept_fingerprint = 0;  // saved again each run
    session->messages.back()["content"] = "answer " + std::to_string(r);
    const LoopRun run = on_ticking_loop(tavio::conversations::keep_conversation(session));
    saves.push_back(run.took_ms);
    stalls.push_back(run.longest_late_ms);
    loop_cpu.push_back(run.loop_cpu_ms);
    // Fifty different conversations for the listing.
    if (r < 50) session->conversation_id.clear();
  }
  for (int r = runs; r < 50; ++r) {
    session->conversation_id.clear();
    session->kept_fingerprint = 0;
    on_ticking_loop(tavio::conversations::keep_conversation(session));
  }
  std::vector<double> idle_stalls, idle_cpu;
  const auto nap = std::chrono::microseconds(static_cast<long long>(saves[saves.size() / 2] * 1000));
  for (int r = 0; r < runs; ++r) {
    auto sleep = [nap] { std::this_thread::sleep_for(nap); };
    const LoopRun run = on_ticking_loop(tavio::run_blocking(std::move(sleep)));
    idle_stalls.push_back(run.longest_late_ms);
    idle_cpu.push_back(run.loop_cpu_ms);
  }
  report("save (500 entries, 200 results)", saves);
  report("event loop's longest stall", stalls);
  report("  the same, worker only sleeping", idle_stalls);
  report("event loop's CPU during the save", loop_cpu);
  report("  the same, worker only sleeping", idle_cpu);

  std::vector<double> lists;
  std::size_t listed = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    listed = tavio::conversations::list_conversations(project.root()).size();
    lists.push_back(ms(Clock::now() - start));
  }
  char name[64];
  std::snprintf(name, sizeof name, "list (%zu kept)", listed);
  report(name, lists);
  return 0;
}
