// fake-mcp-server MODE
// MCP servers over stdio for the client's tests, one behaviour per mode:
//   echo        a plain server (the tools below)
//   logs        writes lines that are no answer (not JSON, notifications, other ids, blank)
//               before each answer
//   requests    asks the client ping and roots/list before each answer and checks the replies
//               (a wrong reply ends it without answering)
//   garbage     writes bytes that are not JSON before each answer
//   long-init   writes one line of $FAKE_MCP_LONG_LINE bytes (default 17 MiB) before answering
//               initialize
//   silent      never answers anything
//   crash-init  exits when asked initialize
//   crash-list  answers initialize, exits when asked tools/list
//   no-list     answers initialize, never the listing
// Tools (every answering mode): echo {text}, items {items} (the content list as given),
// slow {ms, text}, hang (never answered), crash (exits), long {bytes} (a line that long, then
// the answer), pid, cwd, env {name}, history (the messages received so far as
// [method, id] pairs, id null when absent). The listing is refused with an error when the
// initialized notification did not come before it.
// When $FAKE_MCP_PID_FILE is set, the program's pid is appended to that file at the start.
// When $FAKE_MCP_STDERR is set, it is written to standard error at the start.
// When $FAKE_MCP_MODE_FILE names a file, its first word is the mode (a test changes it between
// two starts of the same entry).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

namespace {

std::string mode;
json history = json::array();
bool initialized = false;

void send(const json& message) { std::cout << message.dump() << std::endl; }

void send_line(const std::string& line) { std::cout << line << std::endl; }

json result(const json& id, json value) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; }

json text_result(const json& id, const std::string& text) {
  return result(id, json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}});
}

std::string read_line_or_exit() {
  std::string line;
  if (!std::getline(std::cin, line)) std::exit(0);
  return line;
}

// Lines that are no answer, by mode, before each answer.
void before_answer() {
  if (mode == "logs") {
    send_line("starting up, please wait");
    send_line("");
    send(json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", json{{"level", "info"}, {"data", "hi"}}}});
    send(json::array({1, 2, 3}));
    send(json{{"jsonrpc", "2.0"}, {"id", 99}, {"result", json{{"content", json::array()}}}});
    send_line("\"just a string\"");
  } else if (mode == "garbage") {
    send_line(std::string("\x01\x02\xff\xfe garbage {{{ ", 17));
    send_line("{\"jsonrpc\": \"2.0\", \"id\": ");
    send_line("}}}}");
  } else if (mode == "requests") {
    send(json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}});
    const json pong = json::parse(read_line_or_exit(), nullptr, false);
    if (pong != json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", json::object()}}) {
      std::cerr << "bad ping reply: " << pong.dump() << std::endl;
      std::exit(5);
    }
    send(json{{"jsonrpc", "2.0"}, {"id", 42}, {"method", "roots/list"}});
    const json refused = json::parse(read_line_or_exit(), nullptr, false);
    if (!refused.is_object() || refused.value("id", json()) != 42 || !refused.contains("error") ||
        refused["error"].value("code", 0) != -32601 || refused.contains("result")) {
      std::cerr << "bad roots/list reply: " << refused.dump() << std::endl;
      std::exit(5);
    }
  }
}

void answer(const json& message) {
  before_answer();
  send(message);
}

json tool_list() {
  auto tool = [](const char* name, const char* description, json properties) {
    return json{{"name", name},
                {"description", description},
                {"inputSchema", json{{"type", "object"}, {"properties", std::move(properties)}}}};
  };
  return json::array({
      tool("echo", "Echoes its text", json{{"text", json{{"type", "string"}}}}),
      tool("items", "Answers the content items given", json{{"items", json{{"type", "array"}}}}),
      tool("slow", "Answers after a while", json{{"ms", json{{"type", "integer"}}}, {"text", json{{"type", "string"}}}}),
      json{{"name", "hang"}},  // neither description nor schema
      tool("crash", "Exits", json::object()),
      tool("long", "Writes a long line first", json{{"bytes", json{{"type", "integer"}}}}),
      tool("pid", "Its process id", json::object()),
      tool("cwd", "Its working directory", json::object()),
      tool("env", "A variable of its environment", json{{"name", json{{"type", "string"}}}}),
      tool("history", "The messages received so far", json::object()),
  });
}

void call(const json& id, const json& params) {
  const std::string name = params.value("name", "");
  const json args = params.value("arguments", json::object());
  if (name == "echo") {
    answer(text_result(id, args.value("text", "")));
  } else if (name == "items") {
    answer(result(id, json{{"content", args.value("items", json::array())}}));
  } else if (name == "slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    answer(text_result(id, args.value("text", "")));
  } else if (name == "hang") {
    // never answered
  } else if (name == "crash") {
    std::exit(1);
  } else if (name == "long") {
    send_line(std::string(args.value("bytes", std::size_t{0}), 'x'));
    answer(text_result(id, "after the long line"));
  } else if (name == "pid") {
    answer(text_result(id, std::to_string(::getpid())));
  } else if (name == "cwd") {
    char buf[4096] = {};
    answer(text_result(id, ::getcwd(buf, sizeof buf) ? buf : "?"));
  } else if (name == "env") {
    const char* v = std::getenv(args.value("name", "").c_str());
    answer(text_result(id, v ? v : "(unset)"));
  } else if (name == "history") {
    answer(text_result(id, history.dump()));
  } else {
    answer(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", -32602}, {"message", "unknown tool"}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "echo";
  if (const char* err = std::getenv("FAKE_MCP_STDERR")) std::cerr << err << std::flush;
  if (const char* mode_file = std::getenv("FAKE_MCP_MODE_FILE")) {
    std::ifstream in(mode_file);
    std::string word;
    if (in >> word) mode = word;
  }
  if (const char* pid_file = std::getenv("FAKE_MCP_PID_FILE")) std::ofstream(pid_file, std::ios::app) << ::getpid() << "\n";
  for (;;) {
    const std::string line = read_line_or_exit();
    const json m = json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string method = m.value("method", "");
    const json id = m.contains("id") ? m["id"] : json();
    history.push_back(json::array({method, id}));
    if (mode == "silent") continue;
    if (method == "initialize") {
      if (mode == "crash-init") return 1;
      if (mode == "long-init") {
        const char* n = std::getenv("FAKE_MCP_LONG_LINE");
        send_line(std::string(n ? std::stoul(n) : std::size_t{17} << 20, 'x'));
      }
      answer(result(id, json{{"protocolVersion", "2024-11-05"},
                             {"capabilities", json{{"tools", json::object()}}},
                             {"serverInfo", json{{"name", "fake-mcp-server"}, {"version", "1"}}}}));
    } else if (method == "notifications/initialized") {
      initialized = true;
    } else if (method == "tools/list") {
      if (mode == "crash-list") return 1;
      if (mode == "no-list") continue;
      if (!initialized) {
        answer(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", -32600}, {"message", "not initialized"}}}});
      } else {
        answer(result(id, json{{"tools", tool_list()}}));
      }
    } else if (method == "tools/call") {
      call(id, m.value("params", json::object()));
    }
  }
}
