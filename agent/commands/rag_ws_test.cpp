// The session's retrieval over a real WebSocket: /rag, the index cache restored when a project
// is opened, project text in the turn's system message, and files written by the agent or
// saved from the editor reaching the index.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.hpp"
#include "i18n/i18n.hpp"
#include "commands/command_session_fixture.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace fs = std::filesystem;

namespace tavio::testing {
namespace {


// Four small files with a word of their own each, so BM25 has something to tell apart.
std::vector<std::pair<std::string, std::string>> project_files() {
  return {{"src/alpha.py", "def alpha():\n    return 'zebra crossing'\n"},
          {"docs/notes.md", "Notes about quokka habitats and their food.\n"},
          {"src/delta.js", "function delta() { return 'pelican'; }\n"},
          {"README.txt", "General words about this small project.\n"}};
}

class RagTest : public CommandSessionTest {
 protected:
  // The system message of the most recent chat request.
  std::string last_system_text() const {
    const auto reqs = chat_.requests();
    if (reqs.empty()) return "(no request)";
    return reqs.back().body_json["messages"][0]["content"];
  }
};

TEST_F(RagTest, RagCommandBuildsShowsDropsAndSwitchesSequentialMode) {
  TempProject p(project_files());
  WsClient c(server_.port());
  browse(c, p.root());

  EXPECT_EQ(cmd(c, "/rag status"), "RAG nao indexado. Use /rag para indexar.");
  {
    LogCapture log;
    EXPECT_EQ(cmd(c, "/rag"), "RAG Hibrido: modo=stuffing, 4 arquivos, 4 chunks, budget=209K chars");
    EXPECT_NE(log.text().find("Command /rag build \u2014 hybrid mode=stuffing, 4 files, 4 chunks"), std::string::npos);
  }
  EXPECT_TRUE(p.exists(".tavio-rag-cache.json"));
  EXPECT_EQ(cmd(c, "/rag STATUS"), "RAG Hibrido: modo=stuffing, 4 arquivos, 4 chunks, gerados=0");
  EXPECT_EQ(cmd(c, "/rag status now"), "Uso: /rag [build|status|on|off|sequential on|off]");
  EXPECT_EQ(cmd(c, "/rag rebuild"), "Uso: /rag [build|status|on|off|sequential on|off]");

  const std::string settings_text = cmd(c, "/settings");
  EXPECT_NE(settings_text.find("\nRAG: 4 chunks\n"), std::string::npos) << settings_text;
  EXPECT_EQ(cmd(c, "/new"), "Nova conversa iniciada. Projeto: " + p.root() + "\nRAG: ativo");

  EXPECT_EQ(cmd(c, "/rag off"), "RAG desativado.");
  EXPECT_EQ(cmd(c, "/rag status"), "RAG nao indexado. Use /rag para indexar.");
  EXPECT_EQ(cmd(c, "/new"), "Nova conversa iniciada. Projeto: " + p.root() + "\nRAG: inativo");
  {
    LogCapture log;
    EXPECT_EQ(cmd(c, "/rag on"), "RAG Hibrido reativado: modo=stuffing, 4 arquivos, 4 chunks");
    EXPECT_EQ(log.text().find("Command /rag build"), std::string::npos);
  }
  EXPECT_EQ(cmd(c, "/rag clear"), "RAG desativado.");

  // Sequential mode: values compared exactly, stored for later sessions.
  const std::string locale = "en";
  EXPECT_EQ(cmd(c, "/rag sequential"), i18n::t("sequential.status", locale, {{"status", "OFF"}}));
  EXPECT_EQ(cmd(c, "/rag sequential on"), i18n::t("sequential.on", locale));
  EXPECT_EQ(cmd(c, "/rag SEQUENTIAL ON"), i18n::t("sequential.status", locale, {{"status", "ON"}}));
  const std::string stored = home_.read(".tavio-code/config.json");
  EXPECT_NE(stored.find("\"sequential_mode\": true"), std::string::npos) << stored;
  WsClient later(server_.port());
  browse(later, p.root());
  EXPECT_EQ(cmd(later, "/rag sequential"), i18n::t("sequential.status", locale, {{"status", "ON"}}));
  EXPECT_EQ(cmd(c, "/rag sequential 0"), i18n::t("sequential.off", locale));
  EXPECT_EQ(cmd(c, "/rag sequential"), i18n::t("sequential.status", locale, {{"status", "OFF"}}));
}

TEST_F(RagTest, OpeningAProjectRestoresACurrentCache) {
  TempProject a(project_files());
  TempProject b({{"b.txt", "another project\n"}});
  {
    WsClient builder(server_.port());
    browse(builder, a.root());
    cmd(builder, "/rag build");
  }

  WsClient c(server_.port());
  LogCapture log;
  const std::vector<json> before = browse(c, a.root());
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(dump_ascii(before[0]),
            R"({"type":"command_result","command":"/rag","message":"RAG restaurado: 4 arquivos, 4 chunks"})");
  EXPECT_NE(log.text().find("RAG auto-restored: 4 files, 4 chunks"), std::string::npos);
  EXPECT_EQ(cmd(c, "/rag status"), "RAG BM25: 4 arquivos, 4 chunks, indexado: True");

  // Another project without a cache: the index of the first one does not follow.
  EXPECT_TRUE(browse(c, b.root()).empty());
  EXPECT_EQ(cmd(c, "/rag status"), "RAG nao indexado. Use /rag para indexar.");

  // A file changed since the cache was written: the cache is stale and not taken.
  a.write("docs/notes.md", "Notes about wombats now.\n");
  EXPECT_TRUE(browse(c, a.root()).empty());
  EXPECT_EQ(cmd(c, "/rag status"), "RAG nao indexado. Use /rag para indexar.");

  // The switch by chat message restores too, telling only the log.
  cmd(c, "/rag build");
  WsClient d(server_.port());
  chat_.add_step(text_step("ok"));
  LogCapture switched;
  EXPECT_EQ(turn(d, "hello", a.root()).back()["type"], "done");
  EXPECT_NE(switched.text().find("RAG auto-restored on project change: 4 chunks"), std::string::npos);
  EXPECT_EQ(cmd(d, "/rag status"), "RAG BM25: 4 arquivos, 4 chunks, indexado: True");
}

TEST_F(RagTest, RetrievedTextReachesTheSystemMessage) {
  TempProject p(project_files());
  WsClient c(server_.port());
  browse(c, p.root());

  chat_.add_step(text_step("plain"));
  EXPECT_EQ(turn(c, "where do quokka live?").back()["type"], "done");
  EXPECT_EQ(last_system_text().find("quokka"), std::string::npos) << "no index, no project text";

  // Hybrid (stuffing): every file's text, after a blank line.
  cmd(c, "/rag build");
  chat_.add_step(text_step("stuffed"));
  {
    LogCapture log;
    EXPECT_EQ(turn(c, "where do quokka live?").back()["type"], "done");
    EXPECT_NE(log.text().find("HybridRAG [stuffing]: injected "), std::string::npos);
  }
  const std::string stuffed = last_system_text();
  for (const std::string word : {"zebra", "quokka", "pelican", "General words"}) {
    EXPECT_NE(stuffed.find(word), std::string::npos) << word;
  }

  // BM25 alone (restored from the cache): only the piece that matches.
  WsClient d(server_.port());
  browse(d, p.root());
  chat_.add_step(text_step("searched"));
  {
    LogCapture log;
    EXPECT_EQ(turn(d, "where do quokka live?").back()["type"], "done");
    EXPECT_NE(log.text().find("RAG BM25: injected "), std::string::npos);
  }
  const std::string searched = last_system_text();
  EXPECT_NE(searched.find("\n\n[RAG: 1 chunks from 1 files]"), std::string::npos) << searched;
  EXPECT_NE(searched.find("docs/notes.md"), std::string::npos);
  EXPECT_EQ(searched.find("pelican"), std::string::npos);
}

TEST_F(RagTest, WrittenAndSavedFilesReachTheIndex) {
  TempProject p(project_files());
  WsClient c(server_.port());
  browse(c, p.root());
  cmd(c, "/rag build");

  // A file the turn writes is fed to the hybrid retrieval and leads the next turn's context.
  chat_.add_step(text_step(listing_text({{"src/owl.py", "def owl():\n    return 'narwhal'\n"}})));
  chat_.add_step(text_step("All written."));
  EXPECT_EQ(turn(c, "write an owl").back()["type"], "done");
  EXPECT_EQ(cmd(c, "/rag status"), "RAG Hibrido: modo=stuffing, 5 arquivos, 5 chunks, gerados=1");
  chat_.add_step(text_step("seen"));
  EXPECT_EQ(turn(c, "what does owl return?").back()["type"], "done");
  EXPECT_NE(last_system_text().find("narwhal"), std::string::npos);

  // A file saved from the editor is read again by the BM25 index the session holds.
  WsClient d(server_.port());
  browse(d, p.root());  // the cache written by the build is current: BM25 alone
  d.send(json{{"type", "save_file"}, {"path", "README.txt"}, {"content", "Axolotl care instructions.\n"}});
  EXPECT_EQ(d.recv_type("file_saved")["success"], true);
  chat_.add_step(text_step("found"));
  EXPECT_EQ(turn(d, "how to care for an axolotl").back()["type"], "done");
  EXPECT_NE(last_system_text().find("Axolotl care instructions."), std::string::npos) << last_system_text();
}

}  // namespace
}  // namespace tavio::testing
