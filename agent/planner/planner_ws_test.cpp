// Planned requests over a real WebSocket against the scripted chat-completions service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "checkpoint/checkpoint.hpp"
#include "common/settings.hpp"
#include "config/config.hpp"
#include "planner/planner.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace tavio::testing {
namespace {

// A check that asks for a plan answers only once the turn's first round has been sent (see
// first_round()), which it then aborts.
json check_says(bool needs, const std::string& reason) {
  json step = {{"match", std::string(PLANNING_CHECK_MARKER)},
               {"content", json{{"needs_planning", needs}, {"reason", reason}}.dump()}};
  if (needs) step["wait_for"] = "round_sent";
  return step;
}

// The turn's first round, sent beside the planning check: it waits for an answer that never
// comes (the plan aborts it) and is kept apart from the planner's requests.
json first_round() {
  return json{{"match", R"("stream":true)"}, {"aside", true}, {"opens", "round_sent"}, {"wait_for", "never"}};
}

json plan_step(const json& steps) { return json{{"content", "```json\n" + json{{"steps", steps}}.dump(2) + "\n```"}}; }

// "### `path`" and a php block per file.
std::string headed(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = "Segue a implementacao.\n";
  for (const auto& [path, code] : files) out += "\n### `" + path + "`\n```php\n" + code + "\n```\n";
  return out;
}

std::string php_class(const std::string& ns, const std::string& name) {
  return "<?php\n\nnamespace " + ns + ";\n\nclass " + name + "\n{\n    public function name(): string { return '" + name +
         "'; }\n}";
}

class PlannerWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.root().c_str(), 1);
    settings() = Settings{};
    settings().proxy_url = chat_.url();
    chat_.add_step(first_round());
  }

  void start(WsClient& c, const std::string& text) {
    c.send(json{{"type", "browse_files"}, {"path", project_.root()}});
    c.recv_type("file_tree");
    c.send(json{{"type", "message"}, {"content", text}, {"project_path", project_.root()}});
  }

  // Up to and including `done`, `error` or `status` "cancelled"; the watcher's trees (which
  // carry `root`) left out, the planner's (without it) kept.
  static std::vector<json> collect(WsClient& c) {
    std::vector<json> out;
    for (;;) {
      json m = c.recv();
      if (m["type"] == "file_tree" && m.contains("root")) continue;
      out.push_back(m);
      if (m["type"] == "done" || m["type"] == "error" || (m["type"] == "status" && m["status"] == "cancelled")) return out;
    }
  }

  static std::vector<std::string> deltas(const std::vector<json>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
      if (m["type"] == "content_delta") out.push_back(m["content"]);
    }
    return out;
  }

  // Each message as its type, a content_delta as its text.
  static std::vector<std::string> outline(const std::vector<json>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
      if (m["type"] == "content_delta") {
        out.push_back(m["content"]);
      } else if (m["type"] == "status") {
        out.push_back("status:" + m["status"].get<std::string>());
      } else {
        out.push_back(m["type"]);
      }
    }
    return out;
  }

  std::string prompt_of(std::size_t request) const {
    return chat_.requests().at(request).body_json["messages"].back()["content"];
  }

  json task_file() const { return json::parse(project_.read(planner::TASK_FILE)); }

  TempProject home_;
  TempProject project_{{"CONVENTIONS.md", "Use PSR-12.\n"}};
  ScriptedChatServer chat_;
  AgentServer server_;
};

// Three steps: the second lacks a file, is asked again with the files it lacked, fails again,
// and the rescue brings the file. Every file is written through one checkpoint.
TEST_F(PlannerWsTest, APlanRunsItsStepsRetriesAndRescues) {
  const std::string shape = php_class("App\\Contracts", "Shape");
  const std::string point = php_class("App\\Models", "Point");
  const std::string circle = php_class("App\\Models", "Circle");
  const std::string square = php_class("App\\Models", "Square");
  const std::string line = php_class("App\\Models", "Line");
  const std::string kernel = php_class("App\\Core", "Kernel");
  chat_.add_step(check_says(true, "sistema com varios arquivos"));
  chat_.add_steps(json::array({
      plan_step(json::array({
          json{{"description", "tipos base"}, {"files", {"src/Contracts/Shape.php", "src/Models/Point.php"}}},
          json{{"description", "implementacoes"},
               {"files", {"src/Models/Circle.php", "src/Models/Square.php", "src/Models/Line.php"}}},
          json{{"description", "orquestrador"}, {"files", {"src/Core/Kernel.php"}}},
      })),
      json{{"content", headed({{"src/Contracts/Shape.php", shape}, {"src/Models/Point.php", point}})}},
      json{{"content", headed({{"src/Models/Circle.php", circle}, {"src/Models/Square.php", square}})}},
      error_step(500, "overloaded"),
      json{{"content", headed({{"src/Core/Kernel.php", kernel}})}},
      json{{"content", headed({{"src/Models/Line.php", line}})}},
  }));
  const std::string request = "Implemente um sistema de formas geometricas em PHP com varios arquivos.";
  LogCapture log;
  WsClient c(server_.port());
  start(c, request);
  const auto ms = collect(c);

  const std::vector<std::string> expected = {
      "user_message",
      "status:thinking",
      "*Planning activated: sistema com varios arquivos*\n\n",
      "**Plan (3 steps):**\n  1. tipos base (2 arquivos)\n  2. implementacoes (3 arquivos)\n  3. orquestrador (1 arquivos)\n\n",
      "**Step 1:** 2 files generated (src/Contracts/Shape.php, src/Models/Point.php)\n",
      "file_tree",
      "**Step 2:** 2 files generated (src/Models/Circle.php, src/Models/Square.php)\n",
      "file_tree",
      "**Step 3:** 1 files generated (src/Core/Kernel.php)\n",
      "file_tree",
      "**Step 0:** 1 files generated (src/Models/Line.php)\n",
      "file_tree",
      "\n**Done:** 6 files generated.",
      "done",
  };
  EXPECT_EQ(outline(ms), expected);
  EXPECT_EQ(dump_ascii(ms.back()), R"({"type":"done"})");
  EXPECT_FALSE(ms[5].contains("root"));
  EXPECT_NE(dump_ascii(ms[5]["tree"]).find("\"Point.php\""), std::string::npos);

  for (const auto& [path, code] : std::vector<std::pair<std::string, std::string>>{
           {"src/Contracts/Shape.php", shape}, {"src/Models/Point.php", point}, {"src/Models/Circle.php", circle},
           {"src/Models/Square.php", square}, {"src/Models/Line.php", line}, {"src/Core/Kernel.php", kernel}}) {
    EXPECT_EQ(project_.read(path), code) << path;
  }

  // The check: one user message, 200 tokens.
  const auto checks = chat_.planning_checks();
  ASSERT_EQ(checks.size(), 1u);
  const json check = checks[0].body_json;
  EXPECT_EQ(check["model"], "auto");
  EXPECT_EQ(check["max_tokens"], 200);
  ASSERT_EQ(check["messages"].size(), 1u);
  EXPECT_EQ(check["messages"][0]["content"].get<std::string>().substr(0, 46),
            "Analise o pedido e responda APENAS com JSON:\n{");
  EXPECT_TRUE(check["messages"][0]["content"].get<std::string>().ends_with("\n\nPedido: " + request));

  // plan, three steps, the second twice, the rescue
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::vector<long long> max_tokens = {2048, 12288, 8192, 12288, 12288, 8192};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const json body = requests[i].body_json;
    EXPECT_EQ(body["model"], "auto");
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["top_p"], 0.95);
    EXPECT_EQ(body["max_tokens"], max_tokens[i]);
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_FALSE(body.contains("tools"));
    // The project's conventions are the system message of every step, never of the plan.
    EXPECT_EQ(body["messages"].size(), i == 0 ? 1u : 2u);
    if (i > 0) {
      EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "Use PSR-12.\n"}}));
    }
  }
  EXPECT_TRUE(prompt_of(0).starts_with(
      "Gere um plano de implementacao dividido em etapas ORDENADAS POR DEPENDENCIA.\n\nREGRAS RIGIDAS:\n"));
  EXPECT_EQ(prompt_of(1),
            "Implemente os seguintes 2 arquivos:\n\n**src/Contracts/Shape.php**\n**src/Models/Point.php**\n\n"
            "Contexto do pedido original:\n" + request +
            "\n\nIMPORTANTE:\n- Retorne SOMENTE os arquivos listados acima\n- NAO repita arquivos ja implementados\n"
            "- Use EXATAMENTE as mesmas interfaces/tipos do codigo ja implementado (RAG acima)\n"
            "- Separe cada arquivo com ### `path/File.ext` seguido de bloco de codigo");
  // Step 2 sees the code so far in path order, and has three files: no request text.
  const std::string step2 = prompt_of(2);
  EXPECT_TRUE(step2.starts_with("CODIGO JA IMPLEMENTADO (use como referencia, mantenha compatibilidade):\n\n"
                                "// === src/Contracts/Shape.php ===\n" + shape + "\n\n// === src/Models/Point.php ===\n" +
                                point + "\n\n\n---\n\nImplemente os seguintes 3 arquivos:\n\n"));
  EXPECT_EQ(step2.find("Contexto do pedido original:"), std::string::npos);
  EXPECT_NE(prompt_of(3).find("\n\n---\n\nATENCAO: Na tentativa anterior faltaram estes arquivos. Gere TODOS eles agora:\n"
                              "- src/Models/Line.php\n\nImplemente os seguintes 1 arquivos:\n\n**src/Models/Line.php**\n\n"
                              "IMPORTANTE:\n"),
            std::string::npos);
  EXPECT_NE(prompt_of(4).find("**src/Core/Kernel.php**\n\nContexto do pedido original:\n" + request), std::string::npos);
  const std::string rescue = prompt_of(5);
  EXPECT_TRUE(rescue.starts_with("CODIGO JA IMPLEMENTADO:\n\n// === src/Contracts/Shape.php ===\n"));
  EXPECT_TRUE(rescue.ends_with("\n\n---\n\nFaltaram 1 arquivos. Implemente TODOS agora:\n\n**src/Models/Line.php**\n\n"
                               "Especificacao:\n" + request + "\n\nRetorne TODOS os arquivos com codigo completo."));

  const std::string logged = log.text();
  EXPECT_NE(logged.find("Planner ativado: sistema com varios arquivos"), std::string::npos);
  EXPECT_NE(logged.find("Planner: etapa 1 tentativa 1 \u2014 faltaram 1: src/Models/Line.php"), std::string::npos);
  EXPECT_NE(logged.find("Planner: etapa 1 tentativa 2 \u2014 faltaram 1: src/Models/Line.php"), std::string::npos);
  EXPECT_NE(logged.find("Planner: 1 arquivos faltando apos execucao: src/Models/Line.php"), std::string::npos);

  // The task file: the second step failed in its last attempt; the rescue changed no step.
  const json tasks = task_file()["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  const json task = tasks.begin().value();
  EXPECT_TRUE(std::regex_match(task["id"].get<std::string>(), std::regex("task_[0-9]+")));
  EXPECT_EQ(task["prompt"], request);
  EXPECT_EQ(task["status"], "running");
  EXPECT_EQ(task["steps"][0]["status"], "completed");
  EXPECT_EQ(task["steps"][1]["status"], "failed");
  EXPECT_EQ(task["steps"][1]["generated_count"], 2);
  EXPECT_EQ(task["steps"][2]["status"], "completed");
  EXPECT_EQ(task["generated_files"].size(), 6u);
  EXPECT_EQ(task["generated_files"]["src/Models/Line.php"], line);

  // One checkpoint for the whole planned message.
  const auto checkpoints = checkpoint::list_checkpoints(project_.root());
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].files.size(), 6u);

  // The planned request did not join the history: the next turn starts from it afresh.
  chat_.add_step(json{{"content", "ok"}});
  c.send(json{{"type", "message"}, {"content", "and now?"}, {"project_path", project_.root()}});
  EXPECT_EQ(collect(c).back()["usage"]["rounds"], 1);
  const json next = chat_.requests().at(6).body_json["messages"];
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1]["content"], "and now?");
  EXPECT_EQ(chat_.planning_checks().size(), 2u);
}

TEST_F(PlannerWsTest, APlanWithNoStepsEndsAtOnce) {
  chat_.add_step(check_says(true, "grande"));
  chat_.add_step(json{{"content", R"({"steps": []})"}});
  config::set_locale("pt_BR");
  WsClient c(server_.port());
  start(c, "Crie tudo");
  const std::vector<std::string> expected = {
      "user_message", "status:thinking", "*Planejamento ativado: grande*\n\n", "**Plano (0 etapas):**\n\n\n",
      "\n**Concluido:** 0 arquivos gerados.", "done"};
  EXPECT_EQ(outline(collect(c)), expected);
  EXPECT_EQ(chat_.request_count(), 1u);
  EXPECT_EQ(task_file()["tasks"].begin().value()["status"], "planned");
  // The turn's first round left beside the check and was aborted when the check asked for a plan.
  const auto aside = chat_.set_aside_requests();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].body_json["stream"], true);
  EXPECT_EQ(aside[0].body_json["messages"].back()["content"], "Crie tudo");
  for (int i = 0; i < 1000 && chat_.abandoned_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chat_.abandoned_requests(), 1u);
}

// A path outside the project is dropped with a warning (not written, not generated); a step
// whose files an earlier answer already brought completes at once without a request.
TEST_F(PlannerWsTest, RefusedPathsAreDroppedAndEarlyFilesCount) {
  const std::string ok = php_class("App", "Ok");
  const std::string later = php_class("App", "Later");
  const std::string evil = "<?php\n\nclass Evil\n{\n    public function run(): void {}\n}";
  const std::string answer = headed({{"src/App/Ok.php", ok}, {"src/App/Later.php", later}}) + "\n```php\n" + evil + "\n```\n";
  chat_.add_step(check_says(true, "r"));
  chat_.add_steps(json::array({
      plan_step(json::array({json{{"description", "a"}, {"files", {"src/App/Ok.php", "../escape/Evil.php"}}},
                             json{{"description", "b"}, {"files", {"src/App/Later.php"}}}})),
      json{{"content", answer}},
      json{{"content", answer}},
      json{{"content", "\n```php\n" + evil + "\n```\n"}},
  }));
  LogCapture log;
  WsClient c(server_.port());
  start(c, "Implemente");
  const auto texts = deltas(collect(c));
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2], "**Step 1:** 2 files generated (src/App/Ok.php, src/App/Later.php)\n");
  EXPECT_EQ(texts[3], "**Step 2:** 0 files generated (-)\n");
  EXPECT_EQ(texts[4], "\n**Done:** 2 files generated.\n*Missing 1 files: ../escape/Evil.php*");
  EXPECT_EQ(chat_.request_count(), 4u);  // plan, two attempts of step 1, the rescue
  EXPECT_EQ(project_.read("src/App/Later.php"), later);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(project_.root()).parent_path() / "escape", ec));
  EXPECT_NE(log.text().find("../escape/Evil.php ignored: Path "), std::string::npos);
  const json task = task_file()["tasks"].begin().value();
  EXPECT_EQ(task["steps"][1]["status"], "completed");
  EXPECT_FALSE(task["generated_files"].contains("../escape/Evil.php"));
}

// Sequential mode: one request per file in plan order (a file named twice is made twice and
// counted once), the tree after every fourth file and after the last; the task file keeps the
// plan as it was made.
TEST_F(PlannerWsTest, SequentialModeMakesOneFileAtATime) {
  config::set_sequential_mode(true);
  const std::string a1 = php_class("App", "A");
  const std::string a2 = php_class("App", "A") + "\n// segunda vez";
  const std::string helpers = "<?php\n\nfunction helper(): int\n{\n    return 1;\n}";
  chat_.add_step(check_says(true, "muitos"));
  chat_.add_steps(json::array({
      plan_step(json::array({json{{"description", "um"}, {"files", {"src/A.php", "src/helpers.php", "src/C.php"}}},
                             json{{"description", "dois"}, {"files", {"src/D.php", "src/A.php"}}}})),
      json{{"content", headed({{"src/A.php", a1}})}},
      json{{"content", "Aqui esta:\n```php\n" + helpers + "\n```\nPronto."}},
      json{{"content", "Desculpe, nao sei fazer isso."}},
      json{{"raw", "<html>bad gateway</html>"}},
      json{{"content", headed({{"src/A.php", a2}})}},
  }));
  LogCapture log;
  WsClient c(server_.port());
  start(c, "Implemente o sistema");
  const auto ms = collect(c);
  auto lines = outline(ms);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "user_message");
  lines.erase(lines.begin());
  std::string seen;
  for (const auto& l : lines) seen += "[" + l + "]";
  // The tree after the last file and the closing tree leave back to back; the connection sends
  // only the newer of two trees the client has not taken yet, so the wire may hold one of them.
  if (lines.size() == 13 && lines[10] != "file_tree") lines.insert(lines.begin() + 10, "file_tree");
  ASSERT_EQ(lines.size(), 14u) << seen;
  EXPECT_EQ(lines[2], "**Sequential mode enabled.** Each file will be generated individually with auto-feeding RAG. "
                      "Quality will be higher but execution time will be longer (~3-4 min for large projects).\n\n");
  const std::vector<std::string> middle = {"Generating 1/5: `src/A.php`\n", "Generating 2/5: `src/helpers.php`\n",
                                           "Generating 3/5: `src/C.php`\n", "Generating 4/5: `src/D.php`\n",
                                           "file_tree", "Generating 5/5: `src/A.php`\n", "file_tree"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 11), middle) << seen;
  EXPECT_TRUE(std::regex_match(lines[11], std::regex(R"(\*\*Sequential mode complete:\*\* 2/5 files generated in \d+s\.)")))
      << lines[11];
  EXPECT_EQ(lines[12], "file_tree");
  EXPECT_EQ(lines[13], "done");

  EXPECT_EQ(project_.read("src/A.php"), a2);
  EXPECT_EQ(project_.read("src/helpers.php"), helpers);
  EXPECT_FALSE(project_.exists("src/C.php"));
  EXPECT_FALSE(project_.exists("src/D.php"));
  EXPECT_NE(log.text().find("Sequential: failed to generate src/D.php: "), std::string::npos);

  ASSERT_EQ(chat_.request_count(), 6u);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(chat_.requests()[i].body_json["max_tokens"], 4096);
  EXPECT_EQ(prompt_of(1), "Implemente: src/A.php\n\nContexto do projeto:\nImplemente o sistema\n\n"
                          "Retorne APENAS o codigo completo deste arquivo.");
  EXPECT_TRUE(prompt_of(5).starts_with("CODIGO JA IMPLEMENTADO (use como referencia):\n\n// === src/A.php ===\n" + a1 +
                                       "\n\n// === src/helpers.php ===\n" + helpers +
                                       "\n\n---\n\nImplemente: src/A.php\n\n"));

  const json task = task_file()["tasks"].begin().value();
  EXPECT_EQ(task["status"], "planned");
  EXPECT_EQ(task["steps"][0]["status"], "pending");
  EXPECT_TRUE(task["generated_files"].empty());
}

// When the planner cannot take the request, the ordinary turn answers it.
TEST_F(PlannerWsTest, TheOrdinaryTurnRunsWhenThePlannerCannot) {
  struct Case {
    std::string name;
    json check;                   // the planning check's scripted answer
    std::vector<json> planner;    // then the planner's requests
    std::string log;              // a line the agent logged
    std::vector<std::string> texts;  // what the user saw before the turn's own answer
  };
  const std::string match(PLANNING_CHECK_MARKER);
  const std::vector<Case> cases = {
      {"check answer not JSON", json{{"match", match}, {"raw", "<html>bad gateway</html>"}}, {}, "Planner check failed: ", {}},
      {"check text null", json{{"match", match}, {"content", nullptr}}, {}, "Planner check failed: ", {}},
      {"check says no", check_says(false, "pergunta"), {}, "", {}},
      {"plan unreadable", check_says(true, "r"), {json{{"content", "{\"steps\": [ oops ]}"}}},
       "Planner: erro ao parsear plano: ", {"*Planning activated: r*\n\n"}},
      {"plan without object", check_says(true, "r"), {json{{"content", "sem plano"}}}, "", {"*Planning activated: r*\n\n"}},
      {"step answer not JSON", check_says(true, "r"),
       {plan_step(json::array({json{{"description", "d"}, {"files", {"src/X.php"}}}})), json{{"raw", "<html>oops</html>"}}},
       "Planner execution failed: ",
       {"*Planning activated: r*\n\n", "**Plan (1 steps):**\n  1. d (1 arquivos)\n\n",
        "\n*Planning failed: the answer is not JSON (HTTP 200). Falling back to normal mode.*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChatServer chat;
    settings().proxy_url = chat.url();
    if (c.check.contains("wait_for")) chat.add_step(first_round());
    chat.add_step(c.check);
    for (const auto& s : c.planner) chat.add_step(s);
    chat.add_step(json{{"content", "resposta normal"}});
    LogCapture log;
    WsClient ws(server_.port());
    start(ws, "Implemente algo");
    const auto ms = collect(ws);
    EXPECT_EQ(dump_ascii(ms.back()), R"({"type":"done","usage":{"rounds":1}})");
    auto texts = deltas(ms);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "resposta normal");
    texts.pop_back();
    EXPECT_EQ(texts, c.texts);
    if (!c.log.empty()) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    // The turn's round is the last request, with the request as its user entry.
    const json round = chat.requests().back().body_json;
    EXPECT_EQ(round["model"], "q7-flash");
    EXPECT_EQ(round["messages"].back()["content"], "Implemente algo");
    EXPECT_EQ(chat.requests().size(), c.planner.size() + 1);
  }
}

// A cancel while a step waits for its answer stops the plan at once: the files of the steps
// before stay, nothing is asked or written afterwards, and the history is untouched.
TEST_F(PlannerWsTest, ACancelDuringAStepStopsThePlan) {
  const std::string first = php_class("App", "First");  // src/App/First.php by its namespace too
  chat_.add_step(check_says(true, "r"));
  chat_.add_steps(json::array({
      plan_step(json::array({json{{"description", "a"}, {"files", {"src/App/First.php"}}},
                             json{{"description", "b"}, {"files", {"src/App/Second.php"}}},
                             json{{"description", "c"}, {"files", {"src/App/Third.php"}}}})),
      json{{"content", headed({{"src/App/First.php", first}})}},
      json{{"wait_for", "answer"}, {"content", headed({{"src/App/Second.php", php_class("App", "Second")}})}},
  }));
  WsClient c(server_.port());
  start(c, "Implemente tres arquivos");
  ASSERT_TRUE(chat_.wait_for_requests(3));
  c.send(json{{"type", "cancel"}});
  const auto ms = collect(c);
  EXPECT_EQ(dump_ascii(ms.back()), R"({"type":"status","status":"cancelled"})");
  for (const auto& m : ms) EXPECT_NE(m["type"], "done");

  // The first round, aborted by the plan, and the step's request.
  for (int i = 0; i < 1000 && chat_.abandoned_requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  chat_.open_gate("answer");
  c.send(json{{"type", "browse_files"}, {"path", project_.root()}});  // a round trip through the agent
  c.recv_type("file_tree");
  EXPECT_EQ(chat_.request_count(), 3u);
  EXPECT_EQ(project_.read("src/App/First.php"), first);
  EXPECT_FALSE(project_.exists("src/App/Second.php"));
  EXPECT_FALSE(project_.exists("src/App/Third.php"));

  chat_.add_step(json{{"content", "ok"}});
  c.send(json{{"type", "message"}, {"content", "e agora?"}, {"project_path", project_.root()}});
  EXPECT_EQ(collect(c).back()["type"], "done");
  EXPECT_EQ(chat_.requests().back().body_json["messages"].size(), 2u);
}

}  // namespace
}  // namespace tavio::testing
