// One MCP server over stdio against the fake servers: the handshake, lines that are no answer,
// the server's own requests, faults (silence, crashes, garbage, long lines), time-outs, stops,
// stale answers, and the child's end in every case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/cancel.hpp"
#include "mcp/manager.hpp"
#include "mcp/mcp_test_support.hpp"
#include "testing/log_capture.hpp"

namespace tavio::mcp {
namespace {

using namespace test;


std::vector<std::string> fake_tool_names() {
  return {"echo", "items", "slow", "hang", "crash", "long", "pid", "cwd", "env", "history"};
}

json text(const std::string& t) { return json{{"text", t}}; }

TEST(McpStdio, HandshakeThenListingThenCalls) {
  testing::LogCapture log;
  asio::io_context io;
  PidFile pids;
  MCPServer s(fake_server("fake", "echo", pids), generous_options());
  ASSERT_TRUE(connect(io, s));
  const ServerStatus st = s.status();
  EXPECT_EQ(st.name, "fake");
  EXPECT_EQ(st.type, "stdio");
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.tools, 10u);
  EXPECT_EQ(st.tool_names, fake_tool_names());
  EXPECT_EQ(log.count("MCP fake (stdio): connected, 10 tools"), 1) << log.text();

  EXPECT_EQ(call(io, s, "echo", text("hello")), "hello");
  EXPECT_EQ(call(io, s, "items", json{{"items", json::array({json{{"type", "text"}, {"text", "a"}},
                                                             json{{"type", "text"}, {"text", "b"}}})}}),
            "a\nb");
  EXPECT_EQ(call(io, s, "no-such-tool", json::object()), "");  // an error answer has no text
  // The order and ids of what the server received; the notification has no id.
  EXPECT_EQ(call(io, s, "history", json::object()),
            R"([["initialize",1],["notifications/initialized",null],["tools/list",2],["tools/call",3],)"
            R"(["tools/call",3],["tools/call",3],["tools/call",3]])");

  const json defs = s.get_openai_tools();
  ASSERT_EQ(defs.size(), 10u);
  EXPECT_EQ(defs[0]["function"]["name"], "mcp_fake_echo");
  EXPECT_EQ(defs[3]["function"]["name"], "mcp_fake_hang");
  EXPECT_EQ(defs[3]["function"]["description"], "");
  EXPECT_EQ(defs[3]["function"]["parameters"], (json{{"type", "object"}, {"properties", json::object()}}));
}

TEST(McpStdio, ChildRunsInTheAgentsFolderWithTheAgentsEnvironmentPlusTheEntrys) {
  asio::io_context io;
  PidFile pids;
  ::setenv("TAVIO_MCP_INHERITED", "inherited", 1);
  ::setenv("TAVIO_MCP_REPLACED", "agent's", 1);
  ServerConfig c = fake_server("fake", "echo", pids);
  c.env.emplace_back("TAVIO_MCP_REPLACED", "entry's");
  c.env.emplace_back("TAVIO_MCP_ADDED", "added");
  MCPServer s(c, generous_options());
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(call(io, s, "cwd", json::object()), std::filesystem::current_path().string());
  EXPECT_EQ(call(io, s, "env", json{{"name", "TAVIO_MCP_INHERITED"}}), "inherited");
  EXPECT_EQ(call(io, s, "env", json{{"name", "TAVIO_MCP_REPLACED"}}), "entry's");
  EXPECT_EQ(call(io, s, "env", json{{"name", "TAVIO_MCP_ADDED"}}), "added");
}

// Log lines, notifications, answers to other ids, blank lines and bytes that are not JSON are
// skipped; the server's own requests are answered (the fake checks the replies and stops
// answering when one is wrong).
TEST(McpStdio, LinesThatAreNoAnswerAreSkippedAndServerRequestsAnswered) {
  for (const std::string mode : {"logs", "garbage", "requests"}) {
    asio::io_context io;
    PidFile pids;
    MCPServer s(fake_server("fake", mode, pids), generous_options());
    ASSERT_TRUE(connect(io, s)) << mode;
    EXPECT_EQ(s.status().tools, 10u) << mode;
    EXPECT_EQ(call(io, s, "echo", text("through")), "through") << mode;
    EXPECT_EQ(call(io, s, "echo", text("again")), "again") << mode;
  }
}

TEST(McpStdio, OtherTypeAnswersFalseAtOnceAndLogsNothing) {
  testing::LogCapture log;
  asio::io_context io;
  ServerConfig c;
  c.name = "odd";
  c.type = "websocket";
  MCPServer s(c);
  EXPECT_FALSE(connect(io, s));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(s.connected());
}

TEST(McpStdio, ProgramThatCannotStart) {
  testing::LogCapture log;
  asio::io_context io;
  ServerConfig c;
  c.name = "nope";
  c.type = "stdio";
  c.command = "tavio-no-such-mcp-server";
  MCPServer s(c);
  EXPECT_FALSE(connect(io, s));
  EXPECT_EQ(log.count("MCP nope (stdio): failed: tavio-no-such-mcp-server: No such file or directory"), 1)
      << log.text();
  c.command.clear();
  MCPServer empty(c);
  EXPECT_FALSE(connect(io, empty));
  EXPECT_EQ(log.count("MCP nope (stdio): failed: no program given"), 1) << log.text();
}

TEST(McpStdio, NoAnswerToInitializeFailsAndEndsTheChild) {
  testing::LogCapture log;
  asio::io_context io;
  PidFile pids;
  MCPOptions o = generous_options();
  o.handshake_step = 500ms;  // time for the error output to be drained, even on a busy machine
  ServerConfig c = fake_server("quiet", "silent", pids);
  c.env.emplace_back("FAKE_MCP_STDERR", "warming up\nstill starting\n");
  MCPServer s(c, o);
  EXPECT_FALSE(connect(io, s));
  // The end of its error output, drained meanwhile, goes into the line.
  EXPECT_EQ(log.count("MCP quiet (stdio): failed: no answer to initialize (its last error output: still starting)"), 1)
      << log.text();
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[0]); }));
}

// A child that exits is no answer at once: the time-outs here are never waited out.
TEST(McpStdio, ChildThatExitsDuringTheHandshake) {
  testing::LogCapture log;
  asio::io_context io;
  PidFile pids;
  MCPServer crashes(fake_server("c1", "crash-init", pids), generous_options());
  EXPECT_FALSE(connect(io, crashes));
  EXPECT_EQ(log.count("MCP c1 (stdio): failed: no answer to initialize"), 1) << log.text();
  EXPECT_FALSE(crashes.connected());

  // Gone before the listing: connected, with the tools it had (none yet).
  MCPServer lists(fake_server("c2", "crash-list", pids), generous_options());
  EXPECT_TRUE(connect(io, lists));
  EXPECT_EQ(lists.status().tools, 0u);
  EXPECT_EQ(log.count("MCP c2 (stdio): connected, 0 tools"), 1) << log.text();
  EXPECT_EQ(call(io, lists, "echo", text("x")), "MCP: no response");
  for (const pid_t pid : pids.pids()) EXPECT_TRUE(run_until(io, [&] { return process_gone(pid); }));
}

TEST(McpStdio, ChildThatExitsOnACall) {
  asio::io_context io;
  PidFile pids;
  MCPServer s(fake_server("fake", "echo", pids), generous_options());
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(call(io, s, "crash", json::object()), "MCP: no response");
  EXPECT_EQ(call(io, s, "echo", text("x")), "MCP: no response");  // not restarted by itself
  EXPECT_TRUE(s.connected());
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[0]); }));
  // Connecting again starts a new child.
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(call(io, s, "echo", text("back")), "back");
}

// The listing unanswered keeps the tools; a failed reconnection keeps the server as it was;
// a successful one ends the child it replaces.
TEST(McpStdio, ReconnectionsAndTheirChildren) {
  testing::LogCapture log;
  asio::io_context io;
  PidFile pids;
  const std::string mode_file = pids.path() + ".mode";
  auto set_mode = [&](const std::string& mode) { std::ofstream(mode_file) << mode; };
  set_mode("echo");
  ServerConfig c = fake_server("fake", "echo", pids);
  c.env.emplace_back("FAKE_MCP_MODE_FILE", mode_file);
  MCPOptions o = generous_options();
  o.handshake_step = 500ms;  // waited out once, by the listing that never comes
  MCPServer s(c, o);
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(s.status().tools, 10u);

  set_mode("no-list");
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(s.status().tools, 10u);
  EXPECT_EQ(log.count("MCP fake (stdio): connected, 10 tools"), 2) << log.text();
  ASSERT_EQ(pids.pids().size(), 2u);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[0]); }));
  EXPECT_EQ(call(io, s, "pid", json::object()), std::to_string(pids.pids()[1]));

  set_mode("crash-init");
  EXPECT_FALSE(connect(io, s));
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.status().tools, 10u);
  EXPECT_EQ(call(io, s, "pid", json::object()), std::to_string(pids.pids()[1]));  // the same child
  ASSERT_EQ(pids.pids().size(), 3u);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[2]); }));
  std::filesystem::remove(mode_file);
}

TEST(McpStdio, DisconnectAndDestructionEndTheChild) {
  asio::io_context io;
  PidFile pids;
  {
    MCPServer s(fake_server("fake", "echo", pids), generous_options());
    ASSERT_TRUE(connect(io, s));
    s.disconnect();
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.status().connected);
    EXPECT_EQ(call(io, s, "echo", text("x")), "MCP error: not connected");
    EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[0]); }));
    ASSERT_TRUE(connect(io, s));
  }
  ASSERT_EQ(pids.pids().size(), 2u);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[1]); }));
}

TEST(McpStdio, CallWithoutAnswerInTimeIsNoResponseAndTheNextCallGetsItsOwnAnswer) {
  testing::LogCapture log;
  asio::io_context io;
  PidFile pids;
  MCPOptions o = generous_options();
  o.call = 400ms;  // every call here is bound by it, the quick ones too
  MCPServer s(fake_server("fake", "echo", pids), o);
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(call(io, s, "slow", json{{"ms", 900}, {"text", "late"}}), "MCP: no response");
  run_for(io, 1000ms);  // the late answer is in the pipe by now
  EXPECT_EQ(call(io, s, "echo", text("mine")), "mine");
  EXPECT_EQ(log.count("restarting"), 1) << log.text();
  ASSERT_EQ(pids.pids().size(), 2u);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[0]); }));
  EXPECT_EQ(call(io, s, "echo", text("again")), "again");
  EXPECT_EQ(pids.pids().size(), 2u);  // no restart without cause
}

// A stop ends the wait at once (the call time-out here is never reached), and the stopped
// call's late answer is never taken for the next call's.
TEST(McpStdio, StopEndsACallAndItsLateAnswerIsNeverTakenForTheNext) {
  asio::io_context io;
  PidFile pids;
  MCPServer s(fake_server("fake", "echo", pids), generous_options());
  ASSERT_TRUE(connect(io, s));
  {
    const StopLater stop(50ms);
    EXPECT_THROW(call(io, s, "hang", json::object(), stop.token()), Cancelled);
  }
  EXPECT_EQ(call(io, s, "echo", text("first")), "first");
  {
    const StopLater stop(50ms);
    EXPECT_THROW(call(io, s, "slow", json{{"ms", 300}, {"text", "late"}}, stop.token()), Cancelled);
  }
  run_for(io, 400ms);  // the late answer is in the pipe by now
  EXPECT_EQ(call(io, s, "echo", text("second")), "second");
  EXPECT_EQ(call(io, s, "echo", text("third")), "third");
  ASSERT_EQ(pids.pids().size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[i]); }));
  // Stopped before it began: nothing is sent.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(call(io, s, "echo", text("x"), stopped.get_token()), Cancelled);
  EXPECT_EQ(call(io, s, "echo", text("fourth")), "fourth");
  EXPECT_EQ(pids.pids().size(), 3u);
}

TEST(McpStdio, StopWhileConnectingEndsTheNewChild) {
  asio::io_context io;
  PidFile pids;
  MCPServer s(fake_server("quiet", "silent", pids), generous_options());
  {
    const StopLater stop([&] { return !pids.pids().empty(); });  // once it runs
    EXPECT_THROW(connect(io, s, stop.token()), Cancelled);
  }
  EXPECT_FALSE(s.connected());
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_TRUE(run_until(io, [&] { return process_gone(pids.pids()[0]); }));
}

TEST(McpStdio, LineLongerThanTheLimit) {
  testing::LogCapture log;
  asio::io_context io;
  PidFile pids;
  MCPOptions o = generous_options();
  o.max_line = 64 * 1024;
  MCPServer s(fake_server("fake", "echo", pids), o);
  ASSERT_TRUE(connect(io, s));
  EXPECT_EQ(call(io, s, "long", json{{"bytes", 100000}}),
            "MCP error: a line of more than 65536 bytes on its standard output");
  EXPECT_EQ(call(io, s, "echo", text("after")), "after");
  EXPECT_EQ(call(io, s, "long", json{{"bytes", 1000}}), "after the long line");

  // The real limit, before the handshake answer.
  MCPServer init(fake_server("huge", "long-init", pids), generous_options());
  EXPECT_FALSE(connect(io, init));
  EXPECT_EQ(log.count("MCP huge (stdio): failed: a line of more than 16777216 bytes on its standard output"), 1)
      << log.text().substr(0, 2000);
}

// Two calls at once on one server: one exchange at a time, each gets its own answer.
TEST(McpStdio, OneExchangeAtATime) {
  asio::io_context io;
  PidFile pids;
  MCPServer s(fake_server("fake", "echo", pids), generous_options());
  ASSERT_TRUE(connect(io, s));
  std::string first, second;
  int done = 0;
  const json slow_args{{"ms", 100}, {"text", "slow one"}};
  const json echo_args = text("quick one");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first = co_await s.call_tool("slow", slow_args, {});
    ++done;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    second = co_await s.call_tool("echo", echo_args, {});
    ++done;
  }, asio::detached);
  EXPECT_TRUE(run_until(io, [&] { return done == 2; }));
  EXPECT_EQ(first, "slow one");
  EXPECT_EQ(second, "quick one");
}

// A stop ends a wait for the server's lock too.
TEST(McpStdio, StopWhileWaitingForTheServer) {
  asio::io_context io;
  PidFile pids;
  MCPServer s(fake_server("fake", "echo", pids), generous_options());
  ASSERT_TRUE(connect(io, s));
  std::string first;
  bool first_done = false;
  const json slow_args{{"ms", 300}, {"text", "slow one"}};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first = co_await s.call_tool("slow", slow_args, {});
    first_done = true;
  }, asio::detached);
  {
    const StopLater stop(50ms);
    EXPECT_THROW(call(io, s, "echo", text("waiting"), stop.token()), Cancelled);
  }
  EXPECT_TRUE(run_until(io, [&] { return first_done; }));
  EXPECT_EQ(first, "slow one");
  EXPECT_EQ(call(io, s, "echo", text("next")), "next");
  EXPECT_EQ(pids.pids().size(), 1u);
}

}  // namespace
}  // namespace tavio::mcp
