// The manager: loading the configuration, adding, removing, connecting all, routing calls,
// the length of a call's text, saving, and the children of the servers it lets go of.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/cancel.hpp"
#include "common/utf8.hpp"
#include "mcp/manager.hpp"
#include "mcp/mcp_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_project.hpp"

namespace tavio::mcp {
namespace {

using namespace test;
using tavio::testing::TempProject;

// The .mcp.json text for `servers`.
std::string config_file(const std::vector<ServerConfig>& servers) { return config_text(servers); }

// Goes through status(), so the names come in the manager's order, unconnected servers included.
std::vector<std::string> names(const MCPManager& m) {
  std::vector<std::string> out;
  for (const auto& s : m.status()) out.push_back(s.name);
  return out;
}

// The empty stop token can never be stopped, so a call made through this helper ends only by an
// answer, an error or a time-out.
std::string call(asio::io_context& io, MCPManager& m, const std::string& full, const json& args = json::object()) {
  return run_coroutine(io, m.call_tool(full, args, {}));
}

void load(asio::io_context& io, MCPManager& m, const std::string& project) {
  run_coroutine(io, m.load_config(project, {}));
}

std::vector<std::string> connect_all(asio::io_context& io, MCPManager& m, std::stop_token stop = {}) {
  return run_coroutine(io, m.connect_all(stop));
}

bool add(asio::io_context& io, MCPManager& m, const std::string& name, const std::string& type,
         const std::string& target, std::stop_token stop = {}) {
  return run_coroutine(io, m.add_server(name, type, target, stop));
}

// A well-formed stdio entry whose program does not exist: it loads and is held, but connecting it
// fails.
ServerConfig missing_program(const std::string& name) {
  ServerConfig c;
  c.name = name;
  c.type = "stdio";
  c.command = "tavio-no-such-mcp-server";
  return c;
}

TEST(McpManager, RoutesCallsByTheHeldNames) {
  asio::io_context io;
  PidFile pids;
  TempProject project({{".mcp.json", config_file({fake_server("fs", "echo", pids), fake_server("my_srv", "echo", pids),
                                                   missing_program("down"), fake_server("my", "echo", pids)})}});
  MCPManager m(generous_options());
  load(io, m, project.root());
  // "down" fails in the middle of the round, and "my" after it is still connected.
  EXPECT_EQ(connect_all(io, m), (std::vector<std::string>{"fs", "my_srv", "my"}));

  const json echo = json{{"text", "routed"}};
  EXPECT_EQ(call(io, m, "mcp_fs_echo", echo), "routed");
  EXPECT_EQ(call(io, m, "mcp_my_srv_echo", echo), "routed");  // the longest held name
  EXPECT_EQ(call(io, m, "mcp_my_echo", echo), "routed");
  EXPECT_EQ(call(io, m, "mcp_fs_no_such_tool", echo), "");  // the server's error answer
  EXPECT_EQ(call(io, m, "mcp_down_echo", echo), "MCP server 'down' not connected");
  EXPECT_EQ(call(io, m, "mcp_nobody_echo", echo), "MCP server 'nobody' not connected");
  EXPECT_EQ(call(io, m, "mcp_fs", echo), "Invalid MCP tool name: mcp_fs");
  EXPECT_EQ(call(io, m, "tool_fs_x", echo), "Invalid MCP tool name: tool_fs_x");

  // Only connected servers offer tools, in order.
  const json all = m.get_all_tools();
  // Three connected servers with ten tools each give 30, so each server's first tool is at 0, 10
  // and 20. Any definition from "down", which is held third, would shift the last one.
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all[0]["function"]["name"], "mcp_fs_echo");
  EXPECT_EQ(all[10]["function"]["name"], "mcp_my_srv_echo");
  EXPECT_EQ(all[20]["function"]["name"], "mcp_my_echo");
  const std::vector<ServerStatus> st = m.status();
  ASSERT_EQ(st.size(), 4u);
  // The third status is "down": it stays listed in its place although it offers no tools.
  EXPECT_FALSE(st[2].connected);
  EXPECT_EQ(st[2].tools, 0u);
}

TEST(McpManager, CallTextIsCutToItsFirst5000Characters) {
  asio::io_context io;
  PidFile pids;
  MCPManager m(generous_options());
  ASSERT_TRUE(add(io, m, "fs", "stdio", std::string(FAKE_MCP_SERVER_BIN) + " echo"));
  std::string long_text;
  // The text is 6000 characters in 12000 bytes. A cut after 5000 characters leaves 10000 bytes,
  // while one after 5000 bytes would leave only 2500 characters, so the two limits cannot be
  // confused.
  for (int i = 0; i < 6000; ++i) long_text += "\xC3\xA9";  // é, two bytes each
  const std::string cut = call(io, m, "mcp_fs_echo", json{{"text", long_text}});
  EXPECT_EQ(cp_count(cut), 5000u);
  EXPECT_EQ(cut, long_text.substr(0, 10000));
  EXPECT_EQ(call(io, m, "mcp_fs_echo", json{{"text", "short"}}), "short");
}

TEST(McpManager, LoadingReplacesSameNamedServersAndKeepsTheOthers) {
  testing::LogCapture log;
  asio::io_context io;
  PidFile pids;
  MCPManager m(generous_options());
  // No file: nothing happens.
  TempProject empty;
  load(io, m, empty.root());
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(log.text(), "");

  const std::string fake = std::string(FAKE_MCP_SERVER_BIN);
  ASSERT_TRUE(add(io, m, "a", "stdio", fake + " echo"));
  ASSERT_TRUE(add(io, m, "b", "stdio", fake + " echo"));
  // The fake server's "pid" tool answers its process id as text, which later shows whether this
  // very child has ended.
  const std::string a_pid = call(io, m, "mcp_a_pid");
  ServerConfig new_a = missing_program("a");
  ServerConfig c;
  c.name = "c";
  c.url = "http://127.0.0.1:9/mcp";
  // The file names "a" again with another command, adds "c" and does not mention "b", so one load
  // covers replacing, appending and keeping.
  TempProject project({{".mcp.json", config_file({new_a, c})}});
  load(io, m, project.root());
  EXPECT_EQ(names(m), (std::vector<std::string>{"a", "b", "c"}));
  // Three is the number held after the load: the file has two entries and "b" was there before.
  EXPECT_EQ(log.count("MCP: loaded 3 servers from " + project.root() + "/.mcp.json"), 1) << log.text();
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(m.find("a")->config(), new_a);
  EXPECT_FALSE(m.find("a")->connected());
  EXPECT_TRUE(m.find("b")->connected());
  EXPECT_EQ(m.find("c")->config().type, "http");  // no type in the file
  // Disconnecting does not wait for the child to be reaped, so the loop is run until the process
  // is gone.
  EXPECT_TRUE(run_until(io, [&] { return process_gone(std::stoi(a_pid)); }));
  EXPECT_EQ(call(io, m, "mcp_a_pid"), "MCP server 'a' not connected");

  // A broken file: logged; the entries before the fault are taken.
  TempProject broken({{".mcp.json", R"({"mcpServers": {"d": {"type": "stdio", "command": "x"}, "e": {"args": 5}}})"}});
  load(io, m, broken.root());
  // "d" comes before the faulty "e" and is taken, while the servers held earlier stay as they
  // were.
  EXPECT_EQ(names(m), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(log.count("MCP: failed to load config: 'args' is not a list"), 1) << log.text();
  TempProject garbage({{".mcp.json", "{not json"}});
  load(io, m, garbage.root());
  EXPECT_EQ(names(m).size(), 4u);
  // The count is two because the prefix also matches the line logged for the file before. The
  // unparsable file yields no entries, so the four names stay.
  EXPECT_EQ(log.count("MCP: failed to load config: "), 2) << log.text();
}

TEST(McpManager, AddingServers) {
  testing::LogCapture log;
  asio::io_context io;
  MCPManager m(generous_options());
  const std::string fake = std::string(FAKE_MCP_SERVER_BIN);
  // Runs of white space split the command line.
  ASSERT_TRUE(add(io, m, "x", "stdio", "  " + fake + " \t echo  "));
  EXPECT_EQ(m.find("x")->config().command, fake);
  EXPECT_EQ(m.find("x")->config().args, std::vector<std::string>{"echo"});
  // Kept to tell later whether "x" still runs the same child or a new one.
  const std::string first_pid = call(io, m, "mcp_x_pid");

  // Failing leaves the manager as it was: the same-named server and its child stay.
  EXPECT_FALSE(add(io, m, "x", "stdio", "tavio-no-such-mcp-server --flag"));
  // An unknown type leaves both command and address empty, and connecting it answers false.
  EXPECT_FALSE(add(io, m, "x", "carrier-pigeon", "coo"));
  EXPECT_FALSE(add(io, m, "y", "http", "http://127.0.0.1:9/mcp"));
  EXPECT_EQ(names(m), std::vector<std::string>{"x"});
  // The same process id shows that the old child was neither ended nor restarted by the failed
  // attempts.
  EXPECT_EQ(call(io, m, "mcp_x_pid"), first_pid);
  EXPECT_EQ(log.count("MCP x (stdio): failed: tavio-no-such-mcp-server: No such file or directory"), 1);

  // Adding under a held name replaces the server in its place; its child ends.
  ASSERT_TRUE(add(io, m, "z", "stdio", fake + " echo"));
  ASSERT_TRUE(add(io, m, "x", "stdio", fake + " logs"));
  // "x" keeps its place ahead of "z" although it was added last.
  EXPECT_EQ(names(m), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(m.find("x")->config().args, std::vector<std::string>{"logs"});
  EXPECT_NE(call(io, m, "mcp_x_pid"), first_pid);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(std::stoi(first_pid)); }));

  // A stop while connecting: Cancelled, nothing held.
  std::stop_source stopped;
  // The stop is requested before the call, so connecting throws and add_server never gets as far
  // as holding "w".
  stopped.request_stop();
  EXPECT_THROW(add(io, m, "w", "stdio", fake + " echo", stopped.get_token()), Cancelled);
  EXPECT_EQ(names(m), (std::vector<std::string>{"x", "z"}));
}

TEST(McpManager, RemovingAndDestroyingEndTheChildren) {
  asio::io_context io;
  std::vector<pid_t> pids;
  {
    // The manager lives in an inner block so that its destruction is part of the test: "b" is
    // ended by remove_server, "a" and "c" only when the manager goes.
    MCPManager m(generous_options());
    const std::string fake = std::string(FAKE_MCP_SERVER_BIN);
    for (const std::string name : {"a", "b", "c"}) {
      ASSERT_TRUE(add(io, m, name, "stdio", fake + " echo"));
      pids.push_back(std::stoi(call(io, m, "mcp_" + name + "_pid")));
    }
    EXPECT_TRUE(m.remove_server("b"));
    EXPECT_FALSE(m.remove_server("b"));
    EXPECT_FALSE(m.remove_server("nobody"));
    EXPECT_EQ(names(m), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(call(io, m, "mcp_b_pid"), "MCP server 'b' not connected");
    EXPECT_TRUE(run_until(io, [&] { return process_gone(pids[1]); }));
  }
  // The manager is gone by now, but the loop it used is still there and is run until each child
  // has disappeared.
  for (const pid_t pid : pids) EXPECT_TRUE(run_until(io, [&] { return process_gone(pid); }));
}

TEST(McpManager, ConnectingAllStartsEachServerAfresh) {
  asio::io_context io;
  PidFile pids;
  TempProject project({{".mcp.json", config_file({fake_server("a", "echo", pids), missing_program("down"),
                                                   fake_server("b", "echo", pids)})}});
  MCPManager m(generous_options());
  load(io, m, project.root());
  EXPECT_EQ(connect_all(io, m), (std::vector<std::string>{"a", "b"}));
  // Each fake server that starts records its process id. "down" has no program to start, so the
  // first round leaves two.
  ASSERT_EQ(pids.pids().size(), 2u);
  EXPECT_EQ(connect_all(io, m), (std::vector<std::string>{"a", "b"}));
  // The second round starts two new children: entries 0 and 1 are the old ones, 2 and 3 their
  // replacements, in the order of the servers.
  ASSERT_EQ(pids.pids().size(), 4u);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[0]) && process_gone(pids.pids()[1]); }));
  // The answers come from the new children, so calls no longer reach the replaced ones.
  EXPECT_EQ(call(io, m, "mcp_a_pid"), std::to_string(pids.pids()[2]));
  EXPECT_EQ(call(io, m, "mcp_b_pid"), std::to_string(pids.pids()[3]));

  // A stop ends the round.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(connect_all(io, m, stopped.get_token()), Cancelled);
  // connect_all checks the token before each server, so with the stop already requested no child
  // is started and the count stays at four.
  EXPECT_EQ(pids.pids().size(), 4u);
}

// A call whose stop comes while the never-answering tool is awaited, then the next call.
TEST(McpManager, StopEndsACallAndTheNextGetsItsOwnAnswer) {
  asio::io_context io;
  MCPManager m(generous_options());
  ASSERT_TRUE(add(io, m, "fs", "stdio", std::string(FAKE_MCP_SERVER_BIN) + " echo"));
  {
    // The stop comes 50 ms into a call that would otherwise wait for its time-out.
    const StopLater stop(50ms);
    EXPECT_THROW(run_coroutine(io, m.call_tool("mcp_fs_hang", json::object(), stop.token())), Cancelled);
  }
  // The stopped call's answer is still owed, so the server replaces its child before this call and
  // a late answer cannot be taken for this one.
  EXPECT_EQ(call(io, m, "mcp_fs_echo", json{{"text", "own"}}), "own");
}

TEST(McpManager, SavingWritesTheHeldServers) {
  asio::io_context io;
  TempProject project;
  // Answers each request with its own id and an empty result. That is enough to count as
  // connected: the listing then has no tools, and the notification, which has no id, is answered
  // with 0.
  testing::TestHttpServer web([](testing::Request r) -> asio::awaitable<testing::Response> {
    const json m = json::parse(r.body());
    co_return testing::make_response(200, json{{"jsonrpc", "2.0"}, {"id", m.value("id", 0)}, {"result", json::object()}}.dump());
  });
  MCPManager m(generous_options());
  ASSERT_TRUE(add(io, m, "web", "http", web.url("/mcp")));
  ASSERT_TRUE(add(io, m, "local", "stdio", std::string(FAKE_MCP_SERVER_BIN) + " echo"));
  // An error_code converts to true when it holds an error, so false means the file was written.
  EXPECT_FALSE(run_coroutine(io, m.save_config(project.root(), {})));
  // The whole text is compared, so the order of adding, the indentation and the members written
  // for each type are all fixed: an address for http, a command with its arguments for stdio.
  EXPECT_EQ(project.read(".mcp.json"), "{\n  \"mcpServers\": {\n    \"web\": {\n      \"type\": \"http\",\n      \"url\": \"" +
                                           web.url("/mcp") + "\"\n    },\n    \"local\": {\n      \"type\": \"stdio\",\n"
                                           "      \"command\": \"" + FAKE_MCP_SERVER_BIN + "\",\n      \"args\": [\n"
                                           "        \"echo\"\n      ]\n    }\n  }\n}");
  std::stop_source stopped;
  stopped.request_stop();
  // The token is already stopped, so saving and loading must both throw and not report an ordinary
  // result.
  EXPECT_THROW(run_coroutine(io, m.save_config(project.root(), stopped.get_token())), Cancelled);
  EXPECT_THROW(run_coroutine(io, m.load_config(project.root(), stopped.get_token())), Cancelled);
}

}  // namespace
}  // namespace tavio::mcp
