// The session's MCP servers over a real WebSocket: /mcp, the project's .mcp.json connected on
// both kinds of project switch, MCP tools offered to the model and called from a turn, and a
// stop reaching a call that hangs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "mcp/config.hpp"
#include "commands/command_session_fixture.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace fs = std::filesystem;

namespace tavio::testing {
namespace {

// Path of the fake stdio server, supplied by the build as a macro.
const std::string FAKE = FAKE_MCP_SERVER_BIN;

std::string filesystem_server_entry() {
  return std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}

// A .mcp.json naming one fake stdio server.
std::string fake_config(const std::string& name, const std::string& mode) {
  // The text comes from the same config_text that the tests expect /mcp to save with, so these
  // files follow the program's own format. The mode becomes the fake server's only argument.
  mcp::ServerConfig s;
  s.name = name;
  s.type = "stdio";
  s.command = FAKE;
  s.args = {mode};
  return mcp::config_text({s});
}

class McpTest : public CommandSessionTest {
 protected:
  // Returns the first message of that type, or null if there is none. The pointer goes into msgs,
  // so the vector must outlive it, and each message must carry a "type" since the lookup is on a
  // const object.
  static const json* find_type(const std::vector<json>& msgs, const std::string& type) {
    for (const auto& m : msgs) {
      if (m["type"] == type) return &m;
    }
    return nullptr;
  }
};

// The cases share one session and run in order. Both adds fail, so no server is held when "/mcp
// remove docs" and "/mcp connect" run, which is why they answer "nao encontrado" and 0 servers.
TEST_F(McpTest, UsageAndRefusalsChangeNothing) {
  TempProject p({{"a.txt", "a\n"}});
  WsClient c(server_.port());
  browse(c, p.root());
  const std::string add_usage = "Uso: /mcp add <nome> http <url>\n      /mcp add <nome> stdio <comando>";
  const struct {
    const char* input;
    std::string reply;
  } cases[] = {
      {"/mcp", "Nenhum MCP server configurado.\n" + add_usage},
      {"/mcp LIST", "Nenhum MCP server configurado.\n" + add_usage},
      {"/mcp add", add_usage},
      {"/mcp add fs", add_usage},
      {"/mcp add fs stdio", "Uso: /mcp add fs http <url>"},
      {"/mcp add docs ftp x", "MCP 'docs' falhou ao conectar"},
      {"/mcp add bad stdio /nonexistent/program --flag", "MCP 'bad' falhou ao conectar"},
      {"/mcp remove", "Uso: /mcp remove <nome>"},
      {"/mcp remove docs", "MCP 'docs' nao encontrado"},
      {"/mcp connect", "MCP: 0 servers conectados: nenhum"},
      {"/mcp restart", "Uso: /mcp [list|add|remove|connect]"},
  };
  for (const auto& k : cases) EXPECT_EQ(cmd(c, k.input), k.reply) << k.input;
  // No .mcp.json may appear, which shows that a failed add does not reach the saving step.
  EXPECT_FALSE(p.exists(".mcp.json"));
}

TEST_F(McpTest, RealFilesystemServerAddedListedCalledByTheModelAndRemoved) {
  ASSERT_TRUE(fs::exists(filesystem_server_entry()))
      << "the test MCP servers are missing: run scripts/setup.sh (npm ci in agent/testing/mcp-servers)";
  TempProject p({{"notes.txt", "the quokka lives on Rottnest\n"}});
  WsClient c(server_.port());
  browse(c, p.root());

  // Everything after "stdio" is one command line. The config expected below shows it split into
  // the program "node" and two arguments, the server's script and the folder it may serve.
  const std::string added = cmd(c, "/mcp add fs stdio node " + filesystem_server_entry() + " " + p.root());
  ASSERT_EQ(added.rfind("MCP 'fs' conectado: ", 0), 0u) << added;
  ASSERT_NE(added.find(" tools\nSalvo em .mcp.json"), std::string::npos) << added;
  mcp::ServerConfig expected;
  expected.name = "fs";
  expected.type = "stdio";
  expected.command = "node";
  expected.args = {filesystem_server_entry(), p.root()};
  EXPECT_EQ(p.read(".mcp.json"), mcp::config_text({expected}));

  const std::string listed = cmd(c, "/mcp list");
  // The prefix "MCP 'fs' conectado: " is 20 characters long, so this cuts out the tool count up to
  // " tools". The listing must then show the same number, without the test fixing how many tools
  // the server has.
  const std::string tools = added.substr(20, added.find(" tools") - 20);
  EXPECT_EQ(listed.rfind("MCP Servers (1):\n  \u25CF fs (stdio) \u2014 " + tools + " tools\n    tools: ", 0), 0u) << listed;
  EXPECT_NE(listed.find("read_text_file"), std::string::npos) << listed;

  // The model sees the server's tools next to the built-in ones and calls one.
  chat_.add_step(tool_calls_step(json::array(
      {json{{"name", "mcp_fs_read_text_file"}, {"arguments", json{{"path", p.path("notes.txt")}}.dump()}}})));
  // The scripted model needs two steps, one for each request of the turn: the first asks for the
  // tool and the second answers after seeing its result. That is why exactly two requests are
  // expected below.
  chat_.add_step(text_step("It lives on an island."));
  const std::vector<json> msgs = turn(c, "where does the quokka live?");
  ASSERT_EQ(msgs.back()["type"], "done") << msgs.back().dump();
  const json* result = find_type(msgs, "tool_call_result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->at("tool"), "mcp_fs_read_text_file");
  EXPECT_NE(result->at("result").get<std::string>().find("the quokka lives on Rottnest"), std::string::npos)
      << result->dump();

  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : requests[0].body_json["tools"]) offered.push_back(t["function"]["name"]);
  // Guards the fixed positions read next: the built-in tools take 0 to 4 and the MCP tools start
  // at 5.
  ASSERT_GT(offered.size(), 5u);
  EXPECT_EQ(offered[0], "list_directory");
  EXPECT_EQ(offered[4], "run_shell_command");
  EXPECT_EQ(offered[5].rfind("mcp_fs_", 0), 0u);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp_fs_read_text_file"), offered.end());
  // The second request must end with the tool's output, which proves that the model was given the
  // file's text and not only the client.
  const json& tool_entry = requests[1].body_json["messages"].back();
  EXPECT_EQ(tool_entry["role"], "tool");
  EXPECT_NE(tool_entry["content"].get<std::string>().find("the quokka lives on Rottnest"), std::string::npos);

  // The bare reply also shows that saving worked, as a failed save would add a line to it.
  EXPECT_EQ(cmd(c, "/mcp remove fs"), "MCP 'fs' removido");
  // Removing the last server rewrites the file with an empty server list; the file itself stays.
  EXPECT_EQ(p.read(".mcp.json"), mcp::config_text({}));
  EXPECT_EQ(cmd(c, "/mcp"), "Nenhum MCP server configurado.\nUso: /mcp add <nome> http <url>\n      /mcp add <nome> stdio <comando>");
}

TEST_F(McpTest, ProjectSwitchesConnectTheProjectsServers) {
  TempProject a({{"a.txt", "a\n"}});
  // The config must be in place before the project is opened, because opening it is what connects
  // the servers.
  a.write(".mcp.json", fake_config("fake", "echo"));
  TempProject b({{"b.txt", "b\n"}});
  b.write(".mcp.json", fake_config("other", "echo"));

  WsClient c(server_.port());
  const std::vector<json> before = browse(c, a.root());
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["type"], "command_result");
  EXPECT_EQ(before[0]["command"], "/mcp");
  const std::string announced = before[0]["message"];
  EXPECT_EQ(announced.rfind("MCP: 1 servers, ", 0), 0u) << announced;
  // "MCP: 1 servers, " is 16 characters long, so this takes the announced tool count, which the
  // listing must repeat.
  const std::string tools = announced.substr(16, announced.find(" tools") - 16);
  EXPECT_EQ(cmd(c, "/mcp list").rfind("MCP Servers (1):\n  \u25CF fake (stdio) \u2014 " + tools + " tools", 0), 0u);

  // The same folder again: only the tree.
  EXPECT_TRUE(browse(c, a.root()).empty());

  // Another project by browse: its servers join the ones held, and all are connected.
  const std::vector<json> switched = browse(c, b.root());
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["message"].get<std::string>().rfind("MCP: 2 servers, ", 0), 0u) << switched[0].dump();

  // A switch by chat message makes a new session with only the new project's servers.
  WsClient d(server_.port());
  chat_.add_step(text_step("ok"));
  // Capture starts before the turn, since the connection made by the switch is looked for in the
  // log.
  LogCapture log;
  EXPECT_EQ(turn(d, "hello", a.root()).back()["type"], "done");
  EXPECT_NE(log.text().find("MCP auto-connected on project change: fake"), std::string::npos) << log.text();
  const std::string listed = cmd(d, "/mcp list");
  EXPECT_EQ(listed.rfind("MCP Servers (1):\n  \u25CF fake (stdio)", 0), 0u) << listed;
}

TEST_F(McpTest, CancelStopsAHangingCallAndTheNextCallGetsItsOwnAnswer) {
  TempProject p({{"a.txt", "a\n"}});
  p.write(".mcp.json", fake_config("fake", "echo"));
  WsClient c(server_.port());
  browse(c, p.root());

  chat_.add_step(tool_calls_step(json::array({json{{"name", "mcp_fake_hang"}, {"arguments", "{}"}}})));
  // Sent directly because the test has to act in the middle of the turn, while turn() hands back
  // the messages of one that has ended.
  c.send(json{{"type", "message"}, {"content", "hang please"}});
  // Waiting for the start of the call makes the cancel land while the tool hangs and not before it
  // was called.
  for (;;) {
    const json m = c.recv();
    if (m["type"] == "tool_call_start") break;
  }
  c.send(json{{"type", "cancel"}});
  // Reads up to the "cancelled" status. File trees may come in between, but a result for the
  // stopped call may not.
  for (;;) {
    const json m = c.recv();
    if (m["type"] == "file_tree") continue;
    EXPECT_NE(m["type"], "tool_call_result") << m.dump();
    if (m["type"] == "status" && m["status"] == "cancelled") break;
  }

  // The same server answers the next call with that call's own answer.
  chat_.add_step(tool_calls_step(json::array({json{{"name", "mcp_fake_echo"}, {"arguments", R"({"text":"after the stop"})"}}})));
  chat_.add_step(text_step("done"));
  const std::vector<json> msgs = turn(c, "echo please");
  ASSERT_EQ(msgs.back()["type"], "done") << msgs.back().dump();
  const json* result = find_type(msgs, "tool_call_result");
  ASSERT_NE(result, nullptr);
  // An exact match, so an answer left over from the hanging call would fail here.
  EXPECT_EQ(result->at("result"), "after the stop");

  // Routing failures reach the model as the tool's result.
  chat_.add_step(tool_calls_step(json::array({json{{"name", "mcp_nowhere_x"}, {"arguments", "{}"}},
                                              json{{"name", "mcp_fake"}, {"arguments", "{}"}}})));
  chat_.add_step(text_step("done"));
  const std::vector<json> failed = turn(c, "route please");
  std::vector<std::string> results;
  for (const auto& m : failed) {
    if (m["type"] == "tool_call_result") results.push_back(m["result"]);
  }
  // Names read as mcp_<server>_<tool>: "mcp_nowhere_x" names a server that is not held, and
  // "mcp_fake" has no tool part. The results must come in the order of the two calls.
  EXPECT_EQ(results, (std::vector<std::string>{"MCP server 'nowhere' not connected", "Invalid MCP tool name: mcp_fake"}));
}

}  // namespace
}  // namespace tavio::testing
