// The client against real MCP servers from the npm registry, run with node over stdio. They are
// installed into agent/testing/mcp-servers by scripts/setup.sh (npm ci from the lock file).
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/manager.hpp"
#include "mcp/mcp_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_project.hpp"

namespace tavio::mcp {
namespace {

using namespace test;
using tavio::testing::TempProject;

// The entry script of an installed server package; fails the test when it is not installed.
std::string entry_script(const std::string& package) {
  const std::string path = std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
  EXPECT_TRUE(std::filesystem::exists(path))
      << "The test MCP servers are not installed (" << path << " is missing): run scripts/setup.sh, which runs "
      << "npm ci in agent/testing/mcp-servers.";
  return path;
}

// Node takes its time to start on a busy machine: a handshake step may take long here.
MCPOptions node_options() {
  MCPOptions o = generous_options();
  o.handshake_step = 60s;
  return o;
}

TEST(McpRealServers, Filesystem) {
  const std::string script = entry_script("server-filesystem");
  ASSERT_TRUE(std::filesystem::exists(script));
  testing::LogCapture log;
  asio::io_context io;
  TempProject files({{"notes/hello.txt", "hello from tavio\n"}, {"notes/other.md", "# other\n"}});
  ServerConfig c;
  c.name = "fs";
  c.type = "stdio";
  c.command = "node";
  c.args = {script, files.path("notes")};
  TempProject project({{".mcp.json", config_text({c})}});
  MCPManager m(node_options());
  run_coroutine(io, m.load_config(project.root(), {}));
  ASSERT_EQ(run_coroutine(io, m.connect_all({})), std::vector<std::string>{"fs"}) << log.text();

  const std::vector<std::string> tools = m.status()[0].tool_names;
  for (const std::string name : {"read_text_file", "list_directory", "write_file"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
  }
  EXPECT_EQ(log.count("MCP fs (stdio): connected, " + std::to_string(tools.size()) + " tools"), 1) << log.text();

  const std::string read =
      run_coroutine(io, m.call_tool("mcp_fs_read_text_file", json{{"path", files.path("notes/hello.txt")}}, {}));
  EXPECT_EQ(read, "hello from tavio\n");
  const std::string listed = run_coroutine(io, m.call_tool("mcp_fs_list_directory", json{{"path", files.path("notes")}}, {}));
  EXPECT_NE(listed.find("[FILE] hello.txt"), std::string::npos) << listed;
  EXPECT_NE(listed.find("[FILE] other.md"), std::string::npos) << listed;
  // Outside the allowed folder: the server's refusal is the text.
  const std::string refused = run_coroutine(io, m.call_tool("mcp_fs_read_text_file", json{{"path", "/etc/hostname"}}, {}));
  EXPECT_NE(refused.find("denied"), std::string::npos) << refused;
}

TEST(McpRealServers, Everything) {
  const std::string script = entry_script("server-everything");
  ASSERT_TRUE(std::filesystem::exists(script));
  testing::LogCapture log;
  asio::io_context io;
  MCPManager m(node_options());
  ASSERT_TRUE(run_coroutine(io, m.add_server("everything", "stdio", "node " + script + " stdio", {}))) << log.text();
  const ServerStatus st = m.status()[0];
  EXPECT_TRUE(st.connected);
  EXPECT_NE(std::find(st.tool_names.begin(), st.tool_names.end(), "echo"), st.tool_names.end());
  EXPECT_EQ(run_coroutine(io, m.call_tool("mcp_everything_echo", json{{"message", "hi there"}}, {})), "Echo: hi there");
  EXPECT_EQ(run_coroutine(io, m.call_tool("mcp_everything_echo", json{{"message", "\u00e9t\u00e9"}}, {})),
            "Echo: \u00e9t\u00e9");
  const json all = m.get_all_tools();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all[0]["function"]["name"].get<std::string>().starts_with("mcp_everything_"));
}

}  // namespace
}  // namespace tavio::mcp
