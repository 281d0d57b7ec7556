// Every way the agent writes a file for the user (an editor save, a turn's listing, /save and
// the configuration file) goes through the one safe write: the mode of the old file is kept, a
// symbolic link stays a link, a write that fails leaves the old file whole, and no temporary
// file stays behind. The agent runs in this process, so a file-size limit set here makes its
// writes fail midway.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/settings.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/files.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace fs = std::filesystem;

namespace tavio::testing {
namespace {

class WritePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.root().c_str(), 1);
    settings() = Settings{};
    settings().proxy_url = chat_.url();
    client_.send(json{{"type", "browse_files"}, {"path", project_.root()}});
    client_.recv_type("file_tree");
  }

  // One way of writing: where it writes, and the write itself (true when the agent reports
  // success; the configuration's write is silent, so it is judged by the file).
  struct Way {
    std::string name;
    std::function<std::string()> target;
    std::function<bool(const std::string& content)> write;
  };

  std::vector<Way> ways() {
    const std::string in_project = project_.path("notes/target.txt");
    const std::string config = home_.path(".tavio-code/config.json");
    return {
        {"editor save", [=] { return in_project; },
         [&, in_project](const std::string& content) {
           client_.send(json{{"type", "save_file"}, {"path", in_project}, {"content", content}});
           return client_.recv_type("file_saved")["success"].get<bool>();
         }},
        {"turn write", [=] { return in_project; },
         [&](const std::string& content) {
           chat_.add_step(json{{"content", "notes/target.txt\n```\n" + content + "\n```\n"}});
           chat_.add_step(json{{"content", "done"}});
           client_.send(json{{"type", "message"}, {"content", "write it"}, {"project_path", project_.root()}});
           bool written = false;
           for (json m = client_.recv(); m["type"] != "done"; m = client_.recv()) {
             if (m["type"] == "context_update") written = m["files"].size() == 1;  // only written files join
           }
           return written;
         }},
        {"session file", [=] { return in_project; },
         [&, in_project](const std::string&) {
           client_.send(json{{"type", "message"}, {"content", "/save " + in_project}});
           const std::string reply = client_.recv_type("command_result")["message"];
           client_.recv_type("done");
           return reply.rfind("Sessao salva em: ", 0) == 0;
         }},
        {"configuration", [=] { return config; },
         [&](const std::string&) {
           client_.send(json{{"type", "message"}, {"content", "/lang en"}});
           client_.recv_type("done");
           return true;
         }},
    };
  }

  static void put(const std::string& path, const std::string& bytes, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(".tavio-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  TempProject home_;
  TempProject project_;
  ScriptedChatServer chat_;
  AgentServer server_;
  WsClient client_{server_.port()};
};

TEST_F(WritePathsTest, ModeIsKept) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    const std::string target = way.target();
    put(target, "old", 0600);
    EXPECT_TRUE(way.write("new content"));
    EXPECT_NE(read(target), "old");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(leftovers(fs::path(target).parent_path()).empty());
  }
}

TEST_F(WritePathsTest, ASymbolicLinkIsWrittenThroughAndStays) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    const std::string link = way.target();
    const std::string real = fs::path(link).parent_path() / "real-target";
    put(real, "old", 0644);
    fs::remove(link);
    fs::create_symlink("real-target", link);
    EXPECT_TRUE(way.write("through the link"));
    EXPECT_TRUE(is_link(link));
    EXPECT_NE(read(real), "old");
    fs::remove(link);
    fs::remove(real);
  }
}

TEST_F(WritePathsTest, AFailedWriteLeavesTheOldFile) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    const std::string target = way.target();
    put(target, "old", 0640);
    bool reported = false;
    {
      FileSizeLimit limit(8);  // every new content here is longer
      reported = way.write("a content longer than the limit");
    }
    if (way.name != "configuration") {
      EXPECT_FALSE(reported);
    }
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(leftovers(fs::path(target).parent_path()).empty());
  }
}

}  // namespace
}  // namespace tavio::testing
