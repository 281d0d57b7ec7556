// round_bench: the agent's own cost per conversation round.
//
// Drives a running tavio-agent over its WebSocket while the agent talks to a scripted
// chat-completions server that answers at once: every request that offers tools gets one
// list_directory call back, every other request a short text. A turn therefore has 8 tool
// rounds (the rounds that offer tools) and ends with the text answer of round 9.
//
// 1. Opens the project and runs warm-up turns until the history holds --history entries.
// 2. Runs --turns measured turns. A tool round through the agent is the time between two
//    `status` "thinking" messages (the first comes at the start of the turn, the next after
//    each round of tools), as the client receives them.
// 3. After each measured turn, fetches that turn's 8 tool-round request bodies from the
//    scripted server (GET /_script/requests) and posts each of them --direct-repeat times
//    directly to the same server with curl (one curl process, one kept-alive connection, the
//    agent's headers); curl's own time_total of each transfer is the direct request time.
//    So both sides alternate turn by turn in the same run.
// Prints the medians of both sides and the agent's added cost in per cent. With --agent-pid
// and --chat-pid it also prints a CPU view, steadier on a busy machine: the CPU time of the
// agent and of the scripted server per tool round against the server's per direct request
// (all threads' run time from /proc/PID/task/*/schedstat, read at the same points).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/json.hpp"
#include "server/test_support/ws_client.hpp"

namespace {

using tavio::json;
using Clock = std::chrono::steady_clock;
namespace t = tavio::testing;

constexpr int TOOL_ROUNDS = 8;      // rounds 1-8 offer tools; the script answers them with a tool call
constexpr const char* TOOLS_MARK = "\"tools\":[";

struct Options {
  unsigned short agent_port = 0;
  unsigned short chat_port = 0;
  std::string project;
  std::string work;
  std::string curl = "curl";
  int agent_pid = 0;
  int chat_pid = 0;
  std::size_t history = 200;
  int turns = 10;
  int direct_repeat = 3;
  bool verbose = false;
};

[[noreturn]] void usage() {
  std::cerr << "usage: round_bench --agent-port P --chat-port C --project DIR --work DIR [--agent-pid PID] [--chat-pid PID]\n"
               "                   [--history N] [--turns N] [--direct-repeat N] [--curl PATH] [--verbose]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--agent-port") o.agent_port = static_cast<unsigned short>(std::stoi(next()));
    else if (a == "--chat-port") o.chat_port = static_cast<unsigned short>(std::stoi(next()));
    else if (a == "--project") o.project = next();
    else if (a == "--work") o.work = next();
    else if (a == "--curl") o.curl = next();
    else if (a == "--agent-pid") o.agent_pid = std::stoi(next());
    else if (a == "--chat-pid") o.chat_pid = std::stoi(next());
    else if (a == "--history") o.history = std::stoul(next());
    else if (a == "--turns") o.turns = std::stoi(next());
    else if (a == "--direct-repeat") o.direct_repeat = std::stoi(next());
    else if (a == "--verbose") o.verbose = true;
    else usage();
  }
  if (o.agent_port == 0 || o.chat_port == 0 || o.project.empty() || o.work.empty() || o.turns < 1 ||
      o.direct_repeat < 1)
    usage();
  return o;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Scheduler times of a process in milliseconds, summed over its threads from
// /proc/PID/task/*/schedstat (nanoseconds, unlike the clock ticks of /proc/PID/stat): the time
// run on a CPU and the time spent runnable but waiting for one. Zeros when unknown.
struct SchedTimes {
  double run_ms = 0;
  double wait_ms = 0;
  SchedTimes operator-(const SchedTimes& o) const { return {run_ms - o.run_ms, wait_ms - o.wait_ms}; }
  SchedTimes& operator+=(const SchedTimes& o) {
    run_ms += o.run_ms;
    wait_ms += o.wait_ms;
    return *this;
  }
};

SchedTimes sched_times(int pid) {
  SchedTimes total;
  if (pid <= 0) return total;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run = 0, wait = 0;
    if (in >> run >> wait) {
      total.run_ms += static_cast<double>(run) / 1e6;
      total.wait_ms += static_cast<double>(wait) / 1e6;
    }
  }
  return total;
}

struct TurnTiming {
  std::vector<double> round_ms;  // the tool rounds, in order
  SchedTimes agent;              // the agent over the tool rounds
  SchedTimes chat;               // the scripted server over the tool rounds
  SchedTimes self;               // this client over the tool rounds
  int rounds = 0;                // from `done`
  std::size_t messages = 0;      // messages received during the turn
};

// Sends one chat message and reads the turn up to `done`.
TurnTiming run_turn(t::WsClient& ws, const std::string& text, int agent_pid, int chat_pid) {
  TurnTiming out;
  ws.send(json{{"type", "message"}, {"content", text}});
  std::vector<Clock::time_point> thinking;
  SchedTimes agent_first, agent_last, chat_first, chat_last, self_first, self_last;
  for (;;) {
    const std::string raw = ws.recv_text();
    const Clock::time_point now = Clock::now();
    ++out.messages;
    const json m = json::parse(raw);
    const std::string type = m.value("type", "");
    if (type == "status" && m.value("status", "") == "thinking") {
      thinking.push_back(now);
      if (thinking.size() == 1) {
        agent_first = sched_times(agent_pid);
        chat_first = sched_times(chat_pid);
        self_first = sched_times(::getpid());
      }
      if (thinking.size() == TOOL_ROUNDS + 1) {
        agent_last = sched_times(agent_pid);
        chat_last = sched_times(chat_pid);
        self_last = sched_times(::getpid());
      }
    } else if (type == "error") {
      throw std::runtime_error("agent error: " + m.value("message", std::string()));
    } else if (type == "done") {
      out.rounds = m.contains("usage") ? m["usage"].value("rounds", 0) : 0;
      break;
    }
  }
  if (thinking.size() != TOOL_ROUNDS + 1 || out.rounds != TOOL_ROUNDS + 1) {
    throw std::runtime_error("unexpected turn: " + std::to_string(thinking.size()) + " thinking statuses, " +
                             std::to_string(out.rounds) + " rounds");
  }
  for (std::size_t i = 1; i < thinking.size(); ++i) out.round_ms.push_back(ms_between(thinking[i - 1], thinking[i]));
  out.agent = agent_last - agent_first;
  out.chat = chat_last - chat_first;
  out.self = self_last - self_first;
  return out;
}

// GET /_script/requests (the list grows past the parser's default body limit).
json recorded_requests(unsigned short chat_port) {
  tavio::asio::io_context ioc;
  t::tcp::socket sock(ioc);
  sock.connect(t::tcp::endpoint(tavio::asio::ip::make_address("127.0.0.1"), chat_port));
  t::set_receive_timeout(sock, std::chrono::seconds(30));
  t::http::request<t::http::string_body> req{t::http::verb::get, "/_script/requests", 11};
  req.set(t::http::field::host, "127.0.0.1");
  req.keep_alive(false);
  t::http::write(sock, req);
  t::beast::flat_buffer buf;
  t::http::response_parser<t::http::string_body> parser;
  parser.body_limit(boost::none);
  t::http::read(sock, buf, parser);
  if (parser.get().result_int() != 200)
    throw std::runtime_error("GET /_script/requests: HTTP " + std::to_string(parser.get().result_int()));
  return json::parse(parser.get().body());
}

// The bodies of the last turn's tool rounds: the last 9 recorded requests are its rounds 1-9.
std::vector<std::string> last_turn_tool_bodies(const json& requests) {
  if (requests.size() < TOOL_ROUNDS + 1) throw std::runtime_error("too few recorded requests");
  std::vector<std::string> bodies;
  const std::size_t first = requests.size() - (TOOL_ROUNDS + 1);
  for (std::size_t i = first; i < first + TOOL_ROUNDS; ++i) {
    std::string body = requests[i]["body"].get<std::string>();
    if (body.find(TOOLS_MARK) == std::string::npos) throw std::runtime_error("a tool round's request offers no tools");
    bodies.push_back(std::move(body));
  }
  if (requests.back()["body"].get<std::string>().find(TOOLS_MARK) != std::string::npos)
    throw std::runtime_error("the turn's last request offers tools");
  return bodies;
}

std::size_t message_count(const std::string& body) { return json::parse(body)["messages"].size(); }

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct DirectTiming {
  std::vector<double> ms;  // curl's time_total of each transfer
  int connects = 0;        // new connections curl opened
  SchedTimes chat;  // the scripted server over all the transfers
};

// Posts each body `direct_repeat` times (passes over all bodies) with one curl process on one
// kept-alive connection, with the headers the agent sends.
DirectTiming direct_requests(const Options& o, const std::vector<std::string>& bodies) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string path = o.work + "/body_" + std::to_string(i) + ".json";
    std::ofstream(path, std::ios::binary) << bodies[i];
    files.push_back(path);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(o.chat_port) + "/v1/chat/completions";
  std::string command = quoted(o.curl);
  bool first = true;
  for (int pass = 0; pass < o.direct_repeat; ++pass) {
    for (const std::string& file : files) {
      if (!first) command += " --next";
      first = false;
      command += " -sS -o /dev/null -w '%{http_code} %{num_connects} %{time_total}\\n'"
                 " -H 'Content-Type: application/json' -H 'Accept: application/json' -H 'Expect:' --compressed"
                 " --data-binary @" + quoted(file) + " " + quoted(url);
    }
  }
  const SchedTimes chat_before = sched_times(o.chat_pid);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start curl");
  DirectTiming out;
  std::array<char, 256> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    int code = 0, connects = 0;
    double seconds = 0;
    if (std::sscanf(line.data(), "%d %d %lf", &code, &connects, &seconds) != 3 || code != 200) {
      ::pclose(pipe);
      throw std::runtime_error(std::string("curl: unexpected line: ") + line.data());
    }
    out.connects += connects;
    out.ms.push_back(seconds * 1000.0);
  }
  if (::pclose(pipe) != 0) throw std::runtime_error("curl failed");
  out.chat = sched_times(o.chat_pid) - chat_before;
  if (out.ms.size() != files.size() * static_cast<std::size_t>(o.direct_repeat))
    throw std::runtime_error("curl reported " + std::to_string(out.ms.size()) + " transfers");
  return out;
}

std::string turn_text(int n) {
  return "Turn " + std::to_string(n) +
         ": look through the project layout with the tools and then summarise what each folder is for.";
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    t::WsClient ws(o.agent_port);
    ws.send(json{{"type", "browse_files"}, {"path", o.project}});
    ws.recv_type("file_tree");

    // Warm-up: grow the history until it holds at least o.history entries.
    int turn = 0;
    std::size_t history = 0;
    while (history < o.history) {
      run_turn(ws, turn_text(++turn), 0, 0);
      const json requests = recorded_requests(o.chat_port);
      // The turn's last request holds the system entry, then the history with this turn's
      // entries so far; the final assistant answer joins the history after it.
      history = message_count(requests.back()["body"].get<std::string>());
    }
    std::printf("warm-up: %d turns, history %zu entries\n", turn, history);

    std::vector<double> agent_ms, direct_ms;
    SchedTimes agent_sched, chat_sched_agent, chat_sched_direct, self_sched;
    std::size_t min_entries = SIZE_MAX, max_entries = 0, min_bytes = SIZE_MAX, max_bytes = 0;
    int connects = 0;
    for (int k = 0; k < o.turns; ++k) {
      const TurnTiming tt = run_turn(ws, turn_text(++turn), o.agent_pid, o.chat_pid);
      const std::vector<std::string> bodies = last_turn_tool_bodies(recorded_requests(o.chat_port));
      for (const std::string& b : bodies) {
        const std::size_t entries = message_count(b);
        min_entries = std::min(min_entries, entries);
        max_entries = std::max(max_entries, entries);
        min_bytes = std::min(min_bytes, b.size());
        max_bytes = std::max(max_bytes, b.size());
      }
      const DirectTiming dt = direct_requests(o, bodies);
      connects += dt.connects;
      agent_ms.insert(agent_ms.end(), tt.round_ms.begin(), tt.round_ms.end());
      direct_ms.insert(direct_ms.end(), dt.ms.begin(), dt.ms.end());
      agent_sched += tt.agent;
      chat_sched_agent += tt.chat;
      chat_sched_direct += dt.chat;
      self_sched += tt.self;
      if (o.verbose) {
        std::printf("turn %2d: agent round median %.3f ms, direct median %.3f ms, agent cpu %.3f ms/round\n", turn,
                    median(tt.round_ms), median(dt.ms), tt.agent.run_ms / TOOL_ROUNDS);
      }
    }

    const double a = median(agent_ms);
    const double d = median(direct_ms);
    std::printf("request bodies: %zu-%zu messages, %zu-%zu bytes\n", min_entries, max_entries, min_bytes, max_bytes);
    std::printf("rounds measured through the agent:   %zu (%d turns x %d tool rounds)\n", agent_ms.size(), o.turns,
                TOOL_ROUNDS);
    std::printf("direct requests measured with curl:  %zu (%d connection(s))\n", direct_ms.size(), connects);
    std::printf("median time per round via the agent: %.3f ms  (p10 %.3f, p90 %.3f)\n", a,
                percentile(agent_ms, 0.1), percentile(agent_ms, 0.9));
    std::printf("median direct request time:          %.3f ms  (p10 %.3f, p90 %.3f)\n", d,
                percentile(direct_ms, 0.1), percentile(direct_ms, 0.9));
    std::printf("ratio agent / direct: %.3f  -> the agent adds %.1f %% to a round (target: at most 20 %%)\n", a / d,
                (a / d - 1.0) * 100.0);
    // On a busy machine both medians carry waits for a processor; the fastest tenth of each
    // side carries the fewest of them.
    const double a10 = percentile(agent_ms, 0.1), d10 = percentile(direct_ms, 0.1);
    std::printf("ratio of the p10 times: %.3f  -> %.1f %% added (less sensitive to other load)\n", a10 / d10,
                (a10 / d10 - 1.0) * 100.0);
    if (o.agent_pid > 0 && o.chat_pid > 0) {
      // CPU view, steadier than wall time on a busy machine. The direct side counts the
      // server only (curl's own share per transfer is left out), so the added share below
      // is an upper bound.
      const double rounds = static_cast<double>(agent_ms.size());
      const double directs = static_cast<double>(direct_ms.size());
      const double agent_per_round = agent_sched.run_ms / rounds;
      const double chat_per_round = chat_sched_agent.run_ms / rounds;
      const double chat_per_direct = chat_sched_direct.run_ms / directs;
      std::printf("CPU per tool round via the agent:    agent %.3f ms + scripted server %.3f ms\n", agent_per_round,
                  chat_per_round);
      std::printf("CPU per direct request:              scripted server %.3f ms (curl not counted)\n",
                  chat_per_direct);
      std::printf("CPU ratio (agent + server) / server: %.3f  -> at most %.1f %% added by the agent\n",
                  (agent_per_round + chat_per_round) / chat_per_direct,
                  ((agent_per_round + chat_per_round) / chat_per_direct - 1.0) * 100.0);
      // Time a thread was ready to run but had no processor: on a small machine the agent,
      // its client and the server take turns, which curl alone hardly causes.
      std::printf("waiting for a CPU per round:         scripted server %.3f ms via the agent, %.3f ms direct;"
                  " agent %.3f ms\n",
                  chat_sched_agent.wait_ms / rounds, chat_sched_direct.wait_ms / directs,
                  agent_sched.wait_ms / rounds);
      std::printf("this client per round:               %.3f ms on a CPU, %.3f ms waiting for one\n",
                  self_sched.run_ms / rounds, self_sched.wait_ms / rounds);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "round_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
