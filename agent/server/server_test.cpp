// The agent's server over real sockets: HTTP routes, handshake checks and the WebSocket protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/socket.h>

#include <regex>

#include "common/settings.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/log_capture.hpp"

namespace fs = std::filesystem;

namespace tavio::testing {
namespace {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tavio-srv-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  void write(const std::string& rel, const std::string& content) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.str().c_str(), 1);  // keeps the user's configuration out of the tests
    settings() = Settings{};
    settings().allowed_origins = {SHELL_ORIGIN, "http://127.0.0.1:5173"};
  }
  TempDir home_;
  AgentServer server_;
};

TEST_F(ServerTest, HttpRoutes) {
  auto health = http_request(server_.port(), http::verb::get, "/health", {{"Origin", "https://anything.example"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"tavio-agent"})");
  EXPECT_EQ(health.raw[http::field::access_control_allow_origin], "*");

  auto preflight = http_request(server_.port(), http::verb::options, "/health",
                                {{"Origin", "https://x.example"},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Headers", "x-custom"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.raw[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(preflight.raw[http::field::access_control_allow_headers], "x-custom");
  EXPECT_NE(std::string(preflight.raw[http::field::access_control_allow_methods]).find("GET"), std::string::npos);

  EXPECT_EQ(http_request(server_.port(), http::verb::get, "/nope").status, 404);
  EXPECT_EQ(http_request(server_.port(), http::verb::get, "/ws").status, 404);  // not an upgrade
}

TEST_F(ServerTest, HandshakeOriginAndToken) {
  const auto port = server_.port();
  EXPECT_EQ(WsClient::handshake_status(port, "/ws", std::nullopt), 101);
  EXPECT_EQ(WsClient::handshake_status(port, "/ws", "tavio://localhost"), 101);
  EXPECT_EQ(WsClient::handshake_status(port, "/ws", "http://127.0.0.1:5173"), 101);
  EXPECT_EQ(WsClient::handshake_status(port, "/ws", "https://evil.example"), 403);
  EXPECT_EQ(WsClient::handshake_status(port, "/other", std::nullopt), 404);

  settings().agent_token = "t0ken";
  EXPECT_EQ(WsClient::handshake_status(port, "/ws", std::nullopt), 403);
  EXPECT_EQ(WsClient::handshake_status(port, "/ws?token=wrong", std::nullopt), 403);
  EXPECT_EQ(WsClient::handshake_status(port, "/ws?token=t0ken", "tavio://localhost"), 101);
}

TEST_F(ServerTest, BadInputKeepsConnectionUsable) {
  WsClient c(server_.port());
  struct Case { std::string frame; std::string error; };
  const Case cases[] = {
      {"{oops", "Invalid JSON"},
      {"[1,2,3]", "Invalid message: expected a JSON object"},
      {R"({"content":"x"})", "Unknown message type: (missing)"},
      {R"({"type":"dance"})", "Unknown message type: dance"},
      {R"({"type":"add_context","paths":"a"})", "Invalid field 'paths': expected a list of strings"},
      {R"({"type":"view_file","path":7})", "Invalid field 'path': expected a string"},
      {R"({"type":"message","content":"   "})", "Empty message"},
  };
  for (const auto& c2 : cases) {
    c.send_text(c2.frame);
    const json reply = c.recv();
    EXPECT_EQ(reply["type"], "error") << c2.frame;
    EXPECT_EQ(reply["message"], c2.error) << c2.frame;
  }
  c.send_binary("\x01\x02");
  EXPECT_EQ(c.recv()["type"], "error");
  c.send(json{{"type", "cancel"}});
  EXPECT_EQ(dump_ascii(c.recv()), R"({"type":"status","status":"cancelled"})");
}

// Large frames are parsed off the event loop; a deeply nested one is refused cheaply, and the
// connection goes on either way.
TEST_F(ServerTest, LargeAndDeeplyNestedFrames) {
  TempDir project;
  WsClient c(server_.port());
  c.send_text(std::string(20 * 1024 * 1024, '['));
  EXPECT_EQ(dump_ascii(c.recv()), R"({"type":"error","message":"Invalid JSON: nested deeper than 512 levels"})");

  const std::string content(3 * 1024 * 1024, 'q');
  c.send(json{{"type", "save_file"}, {"path", project.str() + "/big.txt"}, {"content", content}});
  EXPECT_EQ(c.recv()["success"], true);
  std::ifstream in(project.path() / "big.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// A small buffer keeps what the agent sends piling up on its side rather than in this end's
// buffer (tiny ones make reading slow: the agent drops such a client before it reads).
void set_receive_buffer(WsClient& c, int size) {
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A client that does not read is closed once what waits for it passes the bound; the agent
// never holds much more than the bound for it, and goes on serving everyone else.
TEST_F(ServerTest, AClientThatDoesNotReadIsClosedAtTheBound) {
  constexpr std::size_t bound = 512 * 1024;
  constexpr std::size_t file_size = 200 * 1024;
  LogCapture log;  // made before the server and gone after it: its thread logs all along
  server::ServerOptions options;
  options.max_queued_bytes = bound;
  AgentServer server(options);
  TempDir project;
  project.write("big.txt", std::string(file_size, 'b'));
  WsClient c(server.port());
  set_receive_buffer(c, 4096);
  try {
    for (int i = 0; i < 400; ++i) c.send(json{{"type", "view_file"}, {"path", project.str() + "/big.txt"}});
  } catch (const boost::system::system_error&) {
    // the agent has closed the connection
  }
  const std::regex closing("Closing a client that does not read: ([0-9]+) bytes");
  std::smatch match;
  std::string text;
  for (int i = 0; i < 2000 && !std::regex_search(text, match, closing); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = log.text();
  }
  ASSERT_TRUE(std::regex_search(text, match, closing)) << text;
  EXPECT_LE(std::stoul(match[1].str()), bound + file_size + 1024);

  set_receive_buffer(c, 1 << 20);
  bool closed = false;
  try {
    while (c.recv_text_for(std::chrono::seconds(10))) {
    }
  } catch (const boost::system::system_error&) {
    closed = true;
  }
  EXPECT_TRUE(closed);
  WsClient other(server.port());
  other.send(json{{"type", "cancel"}});
  EXPECT_EQ(other.recv()["status"], "cancelled");
}

// Trees that wait for a slow reader are replaced by newer ones instead of piling up.
TEST_F(ServerTest, AWaitingFileTreeIsReplacedByTheNewerOne) {
  TempDir project;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 100; ++f) {
      project.write("folder_" + std::to_string(d) + "/a_file_with_a_long_enough_name_" + std::to_string(f) + ".txt", "x");
    }
  }
  constexpr int browses = 100;
  WsClient c(server_.port());
  set_receive_buffer(c, 128 * 1024);  // well under what 100 trees take
  for (int i = 0; i < browses; ++i) c.send(json{{"type", "browse_files"}, {"path", project.str()}});
  // Messages are handled in order: once the marker file is saved, every tree has been sent.
  const fs::path marker = project.path() / "marker.txt";
  c.send(json{{"type", "save_file"}, {"path", marker.string()}, {"content", "m"}});
  for (int i = 0; i < 2000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  c.send(json{{"type", "add_context"}, {"paths", {"marker"}}});
  int trees = 0;
  for (;;) {
    const json m = c.recv();
    if (m["type"] == "context_update") break;
    if (m["type"] == "file_tree") ++trees;
  }
  EXPECT_GE(trees, 1);
  EXPECT_LT(trees, browses);
}

TEST_F(ServerTest, OversizedFrameClosesWithMessageTooBig) {
  WsClient c(server_.port());
  c.send_text(std::string(64 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(c.recv_close_code(), 1009);
  WsClient again(server_.port());  // the server itself is unaffected
  again.send(json{{"type", "cancel"}});
  EXPECT_EQ(again.recv()["status"], "cancelled");
}

TEST_F(ServerTest, SlashInputsGetTheUnknownCommandReplyAndDone) {
  WsClient c(server_.port());
  struct Case { const char* content; const char* command; };
  const Case cases[] = {{"  /FOO  bar baz ", "/foo"}, {"/", "/"}, {"/home/user/file.php fix it", "/home/user/file.php"}};
  for (const auto& cs : cases) {
    c.send(json{{"type", "message"}, {"content", cs.content}});
    const json result = c.recv();
    EXPECT_EQ(result["type"], "command_result");
    EXPECT_EQ(result["command"], cs.command);
    EXPECT_EQ(result["message"], std::string("Comando desconhecido: ") + cs.command +
                                     "\nDigite /help para ver os comandos disponiveis.");
    EXPECT_EQ(dump_ascii(c.recv()), R"({"type":"done","usage":{"rounds":0}})");
  }
}

TEST_F(ServerTest, ProjectFilesAndContext) {
  TempDir project;
  project.write("b.txt", "bee");
  project.write("A.txt", "cora\xC3\xA7\xC3\xA3o");
  project.write("src/main.php", "<?php echo 1;\n");
  project.write(".hidden/x", "x");
  WsClient c(server_.port());

  c.send(json{{"type", "browse_files"}, {"path", ""}});
  EXPECT_EQ(c.recv()["message"], "Directory not found: ");
  c.send(json{{"type", "browse_files"}});  // no project yet: nothing to refresh
  EXPECT_EQ(c.recv()["message"], "Directory not found: ");

  c.send(json{{"type", "browse_files"}, {"path", project.str()}});
  json tree = c.recv_type("file_tree");
  EXPECT_EQ(tree["root"], project.str());
  ASSERT_EQ(tree["tree"].size(), 3u);
  EXPECT_EQ(tree["tree"][0]["name"], "A.txt");
  EXPECT_EQ(tree["tree"][2]["path"], "src");
  EXPECT_EQ(tree["tree"][2]["children"][0]["path"], "src/main.php");

  // Non-ASCII text leaves the agent as \u escapes.
  c.send(json{{"type", "view_file"}, {"path", "A.txt"}});
  std::string raw;
  do raw = c.recv_text(); while (raw.find("\"file_content\"") == std::string::npos);
  EXPECT_EQ(raw, R"({"type":"file_content","path":"A.txt","content":"cora\u00e7\u00e3o","size":9,"read_only":false})");

  c.send(json{{"type", "view_file"}, {"path", "missing.txt"}});
  EXPECT_EQ(c.recv_type("error")["message"], "File not found: missing.txt");

  c.send(json{{"type", "add_context"}, {"paths", {"z.txt", "b.txt", "../outside"}}});
  EXPECT_EQ(c.recv_type("context_update")["files"], json::array({"../outside", "b.txt", "z.txt"}));
  c.send(json{{"type", "remove_context"}, {"paths", {"z.txt", "never-added"}}});
  EXPECT_EQ(c.recv_type("context_update")["files"], json::array({"../outside", "b.txt"}));

  c.send(json{{"type", "save_file"}, {"path", "new/dir/f.txt"}, {"content", "saved \xE2\x9C\x93"}});
  EXPECT_EQ(dump_ascii(c.recv_type("file_saved")), R"({"type":"file_saved","path":"new/dir/f.txt","success":true})");
  std::ifstream in(project.path() / "new/dir/f.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "saved \xE2\x9C\x93");

  c.send(json{{"type", "save_file"}, {"path", "b.txt/child.txt"}, {"content", "x"}});  // parent is a file
  json failed = c.recv_type("file_saved");
  EXPECT_EQ(failed["path"], "b.txt/child.txt");
  EXPECT_EQ(failed["success"], false);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());

  // No edit is ever staged, so approve_edit is answered with nothing: the cancel reply comes next.
  c.send(json{{"type", "approve_edit"}, {"call_id", "auto_000000000000"}, {"approved", true}});
  c.send(json{{"type", "cancel"}});
  EXPECT_EQ(c.recv_type("status")["status"], "cancelled");
}

// The text shown is cut at 50000 characters; `read_only` says when saving it would not give
// the file back: bytes that are not UTF-8, a NUL byte, or a cut.
TEST_F(ServerTest, ViewFileTellsWhenTheTextCannotBeSavedBack) {
  TempDir project;
  const auto repeat = [](const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case { std::string name, bytes; std::size_t shown_bytes; bool read_only; };
  const Case cases[] = {
      {"plain.txt", "plain \xE2\x9C\x93 text\n", 15, false},
      {"latin1.txt", "caf\xE9\n", 7, true},                           // U+FFFD (3 bytes) for the lone byte
      {"nul.bin", std::string("a\0b", 3), 3, true},
      {"exact.txt", repeat("\xC3\xA9", 50000), 100000, false},        // 50000 characters: whole
      {"cut.txt", repeat("\xC3\xA9", 60000), 100000, true},
      {"wide.txt", repeat("\xF0\x9F\x98\x80", 50001), 200000, true},  // one over, in 4-byte characters
      {"long.log", std::string(3 * 1024 * 1024, 'x'), 50000, true},
  };
  WsClient c(server_.port());
  for (const auto& cs : cases) {
    project.write(cs.name, cs.bytes);
    c.send(json{{"type", "view_file"}, {"path", (project.path() / cs.name).string()}});
    const json m = c.recv_type("file_content");
    EXPECT_EQ(m["content"].get<std::string>().size(), cs.shown_bytes) << cs.name;
    EXPECT_EQ(m["size"], cs.bytes.size()) << cs.name;
    EXPECT_EQ(m["read_only"], cs.read_only) << cs.name;
    EXPECT_EQ(std::prev(m.end()).key(), "read_only") << cs.name;  // the new member comes last
  }

  // A 2 GB log (a hole after its first line, so the disk holds almost nothing): its head and its
  // size from the file system, without the rest being read.
  const fs::path huge = project.path() / "huge.log";
  project.write("huge.log", "first line\n");
  fs::resize_file(huge, std::uintmax_t{2} << 30);
  c.send(json{{"type", "view_file"}, {"path", huge.string()}});
  const json m = c.recv_type("file_content");
  EXPECT_EQ(m["size"], std::uintmax_t{2} << 30);
  EXPECT_EQ(m["content"].get<std::string>().size(), 50000u);
  EXPECT_EQ(m["content"].get<std::string>().substr(0, 11), "first line\n");
  EXPECT_EQ(m["read_only"], true);
}

// A path with a NUL byte is refused by every message that takes one; nothing is written or
// read under the part before the NUL.
TEST_F(ServerTest, PathsWithANulByteAreRefused) {
  TempDir project;
  project.write("small.txt", "small");
  const std::string nul(1, '\0');
  const std::string refusal = "Invalid path: contains a NUL byte";
  WsClient c(server_.port());
  c.send(json{{"type", "browse_files"}, {"path", project.str() + nul + "x"}});
  EXPECT_EQ(c.recv()["message"], refusal);
  c.send(json{{"type", "browse_files"}, {"path", project.str()}});
  c.recv_type("file_tree");

  c.send(json{{"type", "save_file"}, {"path", "nul" + nul + "tail.txt"}, {"content", "x"}});
  const json saved = c.recv_type("file_saved");
  EXPECT_EQ(saved["success"], false);
  EXPECT_EQ(saved["error"], refusal);
  EXPECT_FALSE(fs::exists(project.path() / "nul"));

  c.send(json{{"type", "view_file"}, {"path", "small.txt" + nul + ".png"}});
  EXPECT_EQ(c.recv_type("error")["message"], refusal);
  c.send(json{{"type", "add_context"}, {"paths", {"ok.txt", "bad" + nul}}});
  EXPECT_EQ(c.recv_type("error")["message"], refusal);
  c.send(json{{"type", "remove_context"}, {"paths", {"bad" + nul}}});
  EXPECT_EQ(c.recv_type("error")["message"], refusal);
  c.send(json{{"type", "message"}, {"content", "hi"}, {"project_path", project.str() + nul}});
  EXPECT_EQ(c.recv_type("error")["message"], refusal);
  c.send(json{{"type", "message"}, {"content", "/save " + (project.path() / "s").string() + nul + ".json"}});
  EXPECT_EQ(c.recv_type("command_result")["message"], "Erro: argumento invalido: contem um byte NUL");
  EXPECT_FALSE(fs::exists(project.path() / "s"));
  c.send(json{{"type", "add_context"}, {"paths", json::array()}});
  EXPECT_EQ(c.recv_type("context_update")["files"], json::array());  // nothing was added meanwhile
}

TEST_F(ServerTest, ProjectSwitchByMessageStartsANewSession) {
  TempDir one, two;
  one.write("one.txt", "1");
  two.write("two.txt", "2");
  WsClient c(server_.port());
  c.send(json{{"type", "browse_files"}, {"path", one.str()}});
  c.recv_type("file_tree");
  c.send(json{{"type", "add_context"}, {"paths", {"one.txt"}}});
  c.recv_type("context_update");

  c.send(json{{"type", "message"}, {"content", ""}, {"project_path", two.str()}});
  EXPECT_EQ(c.recv_type("error")["message"], "Empty message");
  c.send(json{{"type", "browse_files"}});  // refreshes the new session's own folder
  json tree = c.recv_type("file_tree");
  EXPECT_EQ(tree["root"], two.str());
  EXPECT_EQ(tree["tree"][0]["name"], "two.txt");
  c.send(json{{"type", "remove_context"}, {"paths", json::array()}});
  EXPECT_EQ(c.recv_type("context_update")["files"], json::array());  // the old context went with the old session
}

TEST_F(ServerTest, TwoConnectionsHaveSeparateSessions) {
  WsClient a(server_.port()), b(server_.port());
  a.send(json{{"type", "add_context"}, {"paths", {"a.txt"}}});
  b.send(json{{"type", "add_context"}, {"paths", {"b.txt"}}});
  EXPECT_EQ(a.recv()["files"], json::array({"a.txt"}));
  EXPECT_EQ(b.recv()["files"], json::array({"b.txt"}));
}

TEST_F(ServerTest, WatcherSendsOneTreeForABurstOfWrites) {
  TempDir project;
  project.write("start.txt", "s");
  WsClient c(server_.port());
  c.send(json{{"type", "browse_files"}, {"path", project.str()}});
  c.recv_type("file_tree");
  for (int i = 0; i < 10; ++i) project.write("burst" + std::to_string(i) + ".txt", "x");

  const json refreshed = c.recv_type("file_tree");  // waits for the debounced refresh
  EXPECT_EQ(refreshed["root"], project.str());
  EXPECT_EQ(refreshed["tree"].size(), 11u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // room for a stray second refresh
  c.send(json{{"type", "cancel"}});
  int extra_trees = 0;
  for (json m = c.recv(); m["type"] != "status"; m = c.recv()) extra_trees += m["type"] == "file_tree";
  EXPECT_EQ(extra_trees, 0);
}

}  // namespace
}  // namespace tavio::testing
