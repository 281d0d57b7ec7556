// Slash commands over a real WebSocket: a temporary project (a real git repository where
// git is involved), stand-in `gh` and `php` programs first on PATH that record their
// arguments, a loopback HTTP server for /web and the scripted chat-completions service for
// the commands that reach the model.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/store.hpp"
#include "common/settings.hpp"
#include "process/process.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/processes.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"

namespace fs = std::filesystem;

namespace tavio::testing {
namespace {

using Lines = std::vector<std::string>;

// Compared with the serialized message as a whole, so member order matters and an extra member
// would fail the test. Zero rounds means the command was answered without a model turn.
const std::string DONE_ZERO = R"({"type":"done","usage":{"rounds":0}})";

// gh: appends its arguments (each followed by \x1f) as one line to gh.log, prints
// <dir>/<arg1>-<arg2>.out on standard output and .err on standard error.
const char* GH_SCRIPT = R"SH(#!/bin/sh
d="$(dirname "$0")"
for a in "$@"; do printf '%s\037' "$a"; done >> "$d/gh.log"
printf '\n' >> "$d/gh.log"
[ -f "$d/$1-$2.out" ] && cat "$d/$1-$2.out"
[ -f "$d/$1-$2.err" ] && cat "$d/$1-$2.err" >&2
exit 0
)SH";

// php: records "$*" in php.log; phpunit passes; -l reports files named *bad* as broken.
const char* PHP_SCRIPT = R"SH(#!/bin/sh
d="$(dirname "$0")"
printf '%s\n' "$*" >> "$d/php.log"
case "$1" in
  vendor/bin/phpunit) echo "OK (3 tests, 5 assertions)"; exit 0 ;;
  -l)
    if [ ! -f "$2" ]; then echo "Could not open input file: $2"; exit 1; fi
    case "$2" in
      *bad*) echo "PHP Parse error:  syntax error in $2 on line 2"; echo "Errors parsing $2"; exit 255 ;;
      *) echo "No syntax errors detected in $2" ;;
    esac ;;
esac
)SH";

// Splits the log of the `gh` script back into one argument list per call. The separator after each
// argument keeps blanks and quotes inside it intact: `pr\x1fdiff\x1f` gives `pr` and `diff`. An
// argument holding a newline would be read as two calls.
std::vector<Lines> read_calls(const std::string& log) {
  std::vector<Lines> calls;
  std::error_code ec;
  // The script creates the log on its first run, so a missing file simply means that no call was
  // made.
  if (!fs::exists(log, ec)) return calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    Lines args;
    std::string cur;
    for (char ch : line) {
      if (ch == '\x1f') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    // Nothing is left in `cur` here, because the script ends the last argument with a separator
    // too. A call without arguments is kept as an empty list.
    calls.push_back(args);
  }
  return calls;
}

// A file that can't be opened gives an empty list, so a comparison fails with a readable
// difference instead of an exception.
Lines read_lines(const std::string& file) {
  Lines lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Runs a setup command line in `cwd`; fails the test when it does not exit 0.
std::string sh(const std::string& line, const std::string& cwd) {
  // Setup lines go through a shell so that they can use `&&` and redirections, which the /git
  // command under test must not interpret.
  process::ProcessSpec spec = process::shell_spec(line);
  spec.cwd = cwd;
  spec.timeout = std::chrono::seconds(30);
  const process::ProcessResult r = process::run_process(spec);
  // A non-fatal check, because the fatal ones need a function that returns void. The test goes on
  // with whatever output there was.
  EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.out << r.err;
  return r.out;
}

// Git's output ends in a newline, while the replies it is compared with come trimmed. The casts
// matter because `std::isspace` is undefined for negative values, which bytes of UTF-8 text can
// have.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

// Blocking socket reads with a receive time-out can fail with EINTR on some kernels while the
// agent starts child processes, which these tests do all the time: the shared client's
// asynchronous operations retry by themselves.
using Client = WsClient;

// What one command sent, split at its result. Tree refreshes stay in `before` because /ls sends
// one on purpose and its test has to look at it.
struct Reply {
  std::vector<json> before;  // everything sent before `command_result`, watcher refreshes included
  std::string command;
  std::string text;

  // Types of the messages before the result, watcher refreshes left out.
  Lines types() const {
    // The watcher can send a `file_tree` at any moment, so counting it would make comparisons
    // depend on timing. The tree that /ls sends is hidden as well; `first` finds it.
    Lines t;
    for (const auto& m : before) {
      if (m["type"] != "file_tree") t.push_back(m["type"]);
    }
    return t;
  }
  // Gives a null value when no such message came, so a test can check with `is_object()` before it
  // looks inside.
  json first(const std::string& type) const {
    for (const auto& m : before) {
      if (m["type"] == type) return m;
    }
    return nullptr;
  }
};

// Each test gets its own server, chat service and folders, while the settings and the environment
// belong to the whole process. Members are constructed before `SetUp` runs, so the server already
// exists when HOME, PATH and the settings change. The tests rely on these being read later, when a
// command needs them.
class CommandsTest : public ::testing::Test {
 protected:
  // The settings start afresh because tests change the model and the context window, which would
  // otherwise carry over into the next test.
  void SetUp() override {
    setenv("HOME", home_.root().c_str(), 1);
    settings() = Settings{};
    settings().proxy_url = chat_.url();
    // The scripts are found as programs only with the execute bit, hence the two mode changes.
    // Their logs and prepared answers lie in the same folder, which they find through `$0`.
    bin_.write("gh", GH_SCRIPT);
    bin_.write("php", PHP_SCRIPT);
    ::chmod(bin_.path("gh").c_str(), 0755);
    ::chmod(bin_.path("php").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // Copied into a string at once, since the pointer from `getenv` may become invalid with the
    // next `setenv`.
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (bin_.root() + ":" + old_path_).c_str(), 1);
  }
  // Needed because the environment outlives the test. The next `SetUp` would otherwise save a path
  // that begins with this test's deleted folder and put its own in front of that.
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // Waiting for the tree makes sure that the folder is open before the next command is sent.
  void open_project(Client& c, const TempProject& p) {
    c.send(json{{"type", "browse_files"}, {"path", p.root()}});
    c.recv_type("file_tree");
  }

  // Sends one command; answers what came before the result and the result, and checks that
  // `done` with rounds 0 follows directly.
  Reply cmd(Client& c, const std::string& input) {
    c.send(json{{"type", "message"}, {"content", input}});
    Reply r;
    // Everything before the result is collected, whatever its type. A `done` at this point would
    // mean that the input was run as a turn instead of being answered as a command.
    for (;;) {
      json m = c.recv();
      if (m["type"] == "command_result") {
        r.command = m["command"];
        r.text = m["message"];
        break;
      }
      EXPECT_NE(m["type"], "done") << input;
      r.before.push_back(m);
    }
    // The very next message has to be the `done`; even a tree refresh between the two would fail
    // here.
    EXPECT_EQ(dump_ascii(c.recv()), DONE_ZERO) << input;
    return r;
  }

  std::string text(Client& c, const std::string& input) { return cmd(c, input).text; }

  // A handed-on request: the turn's messages up to its `done` (watcher refreshes left out).
  std::vector<json> turn(Client& c, const std::string& input) {
    c.send(json{{"type", "message"}, {"content", input}});
    std::vector<json> out;
    for (;;) {
      json m = c.recv();
      if (m["type"] == "file_tree") continue;
      out.push_back(m);
      // Stops at an `error` too, so that a failed turn doesn't leave the test waiting. Callers
      // look at the last message to tell the two apart.
      if (m["type"] == "done" || m["type"] == "error") return out;
    }
  }

  // The session's history, read back through /save.
  json history(Client& c) {
    // A new number for each call, so a save that failed can't be hidden by an older file. The file
    // goes to the scratch folder to keep the project's own listing and git status untouched.
    const std::string file = scratch_.path("history-" + std::to_string(++saves_) + ".json");
    EXPECT_EQ(text(c, "/save " + file), "Sessao salva em: " + file);
    // Only the messages are returned. Reading them this way adds nothing to the history, so a test
    // may call it as often as it likes.
    return json::parse(scratch_.read(fs::path(file).filename().string()))["messages"];
  }

  // Loads a session file holding `messages` (and `context_files`).
  std::string load(Client& c, json messages, json context_files = json::array()) {
    // The messages replace the session's history, but the context files are merged into its list.
    // With the default empty list the context stays as it was.
    const std::string name = "load-" + std::to_string(++saves_) + ".json";
    scratch_.write(name, dump_ascii(json{{"messages", std::move(messages)}, {"context_files", std::move(context_files)}}));
    return text(c, "/load " + scratch_.path(name));
  }

  // The user message of the most recent chat request.
  std::string last_request_user_text() const {
    const auto reqs = chat_.requests();
    // The bracketed texts stand in for a missing request or message, so a comparison fails with
    // its reason in view instead of reading from an empty list.
    if (reqs.empty()) return "(no request)";
    const json& msgs = reqs.back().body_json["messages"];
    // Searched from the end, because the conversation also holds earlier user messages and
    // messages of other roles.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if ((*it)["role"] == "user") return (*it)["content"];
    }
    return "(no user message)";
  }

  std::vector<Lines> gh_calls() const { return read_calls(bin_.path("gh.log")); }

  // A turn whose model lists `files` and then answers without any: one checkpoint.
  void writing_turn(Client& c, const std::string& request, const std::vector<std::pair<std::string, std::string>>& files) {
    // Both answers are queued before the request goes out, since one turn asks the service twice:
    // the first answer makes the agent write the files, the second ends the turn.
    chat_.add_step(text_step(listing_text(files)));
    chat_.add_step(text_step("All written."));
    EXPECT_EQ(turn(c, request).back()["type"], "done") << request;
  }

  // Members are destroyed in reverse order, so the server stops before the chat service and the
  // folders it works with go away.
  TempProject home_;
  TempProject bin_;
  TempProject scratch_;
  ScriptedChatServer chat_;
  AgentServer server_;
  std::string old_path_;
  int saves_ = 0;
};

// A project that is a git repository with one commit of a.txt.
class GitCommandsTest : public CommandsTest {
 protected:
  // The base class comes first because it points HOME to an empty folder. The `~/.gitconfig` of
  // whoever runs the tests then has no effect, which is why the name and address are set in the
  // repository. The branch name is fixed because later tests expect `main`.
  void SetUp() override {
    CommandsTest::SetUp();
    sh("git init -q -b main && git config user.email t@example.com && git config user.name Tester && "
       "git add a.txt && git commit -q -m first",
       repo_.root());
  }
  // Runs git through the shell and requires exit status 0. A command that is expected to fail
  // therefore has to be given with `|| true`.
  std::string git(const std::string& args) { return trimmed(sh("git " + args, repo_.root())); }

  TempProject repo_{{"a.txt", "one\n"}};
};

// ---------------------------------------------------------------- dispatch

TEST_F(CommandsTest, DispatchByExactLowerCasedWord) {
  Client c(server_.port());
  const Reply help = cmd(c, "  /HELP ignored words ");
  EXPECT_EQ(help.command, "/help");
  EXPECT_TRUE(help.text.starts_with("Comandos disponiveis:\n\nSessao:\n  /clear "));
  EXPECT_TRUE(help.text.ends_with("\n\n  /help            Mostra esta ajuda"));

  // Neither a shorter nor a longer word is completed to /help, and a file path at the start is
  // treated as an unknown command too. The reply repeats the word alone, without the text after
  // it.
  for (const char* word : {"/hel", "/helpx", "/", "/tmp/file.php"}) {
    const Reply r = cmd(c, std::string(word) + " please fix it");
    EXPECT_EQ(r.command, word);
    EXPECT_EQ(r.text, std::string("Comando desconhecido: ") + word + "\nDigite /help para ver os comandos disponiveis.");
  }
  EXPECT_EQ(chat_.request_count(), 0u);  // no input that begins with "/" starts a turn

  // Further spellings answer under the spelling typed.
  const Reply quit = cmd(c, "/QUIT");
  // The `command` member holds the spelling typed, in lower case, and not the main name. The usage
  // text of `/!` still speaks of /run.
  EXPECT_EQ(quit.command, "/quit");
  // The client is told to close by a message of its own, sent before the result.
  EXPECT_EQ(quit.types(), Lines{"app_exit"});
  EXPECT_EQ(quit.text, "Saindo...");
  EXPECT_EQ(cmd(c, "/readonly").command, "/readonly");
  EXPECT_EQ(cmd(c, "/copyctx").command, "/copyctx");
  const Reply bang = cmd(c, "/!");
  EXPECT_EQ(bang.command, "/!");
  EXPECT_EQ(bang.text, "Uso: /run <comando>");
}

// No project is open, yet `/pr checkout` and `/branch create` answer with their usage: the
// arguments are checked before the project is. With complete arguments the same commands would
// report the missing project.
TEST_F(CommandsTest, UsageTextsForMissingArguments) {
  Client c(server_.port());
  struct Case {
    const char* input;
    const char* reply;
  };
  // The second word is matched in any case, and `checkout` is another name for `switch`, so both
  // answer with the text for `switch`. /code alone is no mistake and gets a description of its
  // mode.
  const Case cases[] = {
      {"/add", "Uso: /add <caminho_do_arquivo>"},
      {"/read_only", "Uso: /read_only <caminho>"},
      {"/web", "Uso: /web <url>"},
      {"/code", "Modo codigo ativo (default). Use com prompt: /code <tarefa>"},
      {"/ask", "Uso: /ask <pergunta>"},
      {"/architect", "Uso: /architect <descricao do que construir>"},
      {"/run", "Uso: /run <comando>"},
      {"/git", "Uso: /git <comando>"},
      {"/branch create", "Uso: /branch create <nome>"},
      {"/branch Switch", "Uso: /branch switch <nome>"},
      {"/branch checkout", "Uso: /branch switch <nome>"},
      {"/branch delete x", "Uso: /branch [list|create|switch] [nome]"},
      {"/pr checkout", "Uso: /pr checkout <numero>"},
      {"/pr merge 3", "Uso: /pr [list|create|view|diff|checkout] [args]"},
      {"/issue view", "Uso: /issue view <numero>"},
      {"/issue close 3", "Uso: /issue [list|view|create] [args]"},
  };
  for (const auto& cs : cases) EXPECT_EQ(text(c, cs.input), cs.reply) << cs.input;
  // A usage reply must come before any program or model request is started.
  EXPECT_TRUE(gh_calls().empty());
  EXPECT_EQ(chat_.request_count(), 0u);
}

// ---------------------------------------------------------------- session commands

TEST_F(CommandsTest, ClearResetNewAndTokens) {
  TempProject p({{"a.php", "<?php"}});
  Client c(server_.port());
  open_project(c, p);
  EXPECT_EQ(text(c, "/tokens"), "Mensagens: 0\nArquivos no contexto: 0\nCaracteres no historico: 0\nTokens estimados: ~0");

  // Characters are counted, not bytes: the greeting has 4 (5 bytes), the null content counts 0 and
  // the last has 6. That gives 10 characters and 10 / 4 = 2 tokens after rounding down.
  const json messages = json::array({json{{"role", "user"}, {"content", "ol\xC3\xA1!"}},  // 4 characters
                                     json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}},
                                     json{{"role", "tool"}, {"tool_call_id", "c"}, {"content", "123456"}}});
  EXPECT_EQ(load(c, messages, json::array({"a.php"})), "Sessao carregada: 3 mensagens, 1 arquivos");
  EXPECT_EQ(text(c, "/tokens"), "Mensagens: 3\nArquivos no contexto: 1\nCaracteres no historico: 10\nTokens estimados: ~2");

  const Reply clear = cmd(c, "/clear");
  EXPECT_EQ(clear.text, "Historico de conversa limpo.");
  // The context list didn't change, so no `context_update` is sent.
  EXPECT_TRUE(clear.types().empty());
  EXPECT_EQ(text(c, "/tokens"), "Mensagens: 0\nArquivos no contexto: 1\nCaracteres no historico: 0\nTokens estimados: ~0");

  const Reply reset = cmd(c, "/reset");
  EXPECT_EQ(reset.types(), Lines{"context_update"});
  EXPECT_EQ(reset.first("context_update")["files"], json::array());
  EXPECT_EQ(reset.text, "Conversa, contexto e edits pendentes limpos.");

  // Filled again because /reset has just emptied the session; otherwise /new would have nothing to
  // clear.
  load(c, messages, json::array({"a.php"}));
  const Reply fresh = cmd(c, "/new");
  EXPECT_EQ(fresh.types(), Lines{"context_update"});
  EXPECT_EQ(fresh.first("context_update")["files"], json::array());
  EXPECT_EQ(fresh.text, "Nova conversa iniciada. Projeto: " + p.root() + "\nRAG: inativo");
  EXPECT_EQ(text(c, "/tokens"), "Mensagens: 0\nArquivos no contexto: 0\nCaracteres no historico: 0\nTokens estimados: ~0");
}

// One connection changes the model and the other reports it, because the choice is kept in
// settings shared by the process, not in the session.
TEST_F(CommandsTest, SettingsModelAndModelsAreProcessWide) {
  settings().context_window = 1000;
  TempProject p;
  Client a(server_.port()), b(server_.port());
  open_project(a, p);
  // 1001 characters give 1001 / 4 = 250 tokens, which is 25.0% of the window of 1000 set above.
  load(a, json::array({json{{"role", "user"}, {"content", std::string(1001, 'x')}}}));  // 250 tokens: 25 %

  EXPECT_EQ(text(a, "/model"), "Modelo atual: q7-flash\nUso: /model <nome>\nModelos: q7-flash, q7-pro");
  // Names are compared with their case, and everything after the command counts as the name, so
  // `q7-pro extra` is refused. The refusal lists one model more than the usage text does.
  EXPECT_EQ(text(a, "/model Q7-PRO"), "Modelo invalido: Q7-PRO\nDisponiveis: q7-flash, q7-pro, gpt-oss-20b");
  EXPECT_EQ(text(a, "/model q7-pro extra"), "Modelo invalido: q7-pro extra\nDisponiveis: q7-flash, q7-pro, gpt-oss-20b");
  EXPECT_EQ(text(b, "/model q7-pro"), "Modelo trocado para: q7-pro");

  EXPECT_EQ(text(a, "/settings"),
            "Configuracoes atuais:\n"
            "\n"
            "Modelo: q7-pro\n"
            "Proxy: " + chat_.url() + "\n"
            "Projeto: " + p.root() + "\n"
            "Janela contexto: 1000 tokens\n"
            "Contexto usado: 25.0%\n"
            "Compact trigger: 95%\n"
            "Mensagens: 1\n"
            "Arquivos no contexto: 0\n"
            "RAG: inativo\n"
            "Tool rounds max: 50\n"
            "Sandbox: project");
  const std::string models = text(a, "/models");
  EXPECT_TRUE(models.starts_with("Modelos disponiveis:\n\nQ7 Flash (mimo-v2-flash):\n  Xiaomi, t=0.3"));
  // Only the beginning, the end and the number of lines are fixed; 15 newlines make 16 lines. The
  // details of each model in between are left open.
  EXPECT_EQ(models.substr(models.find("\nModelo atual: ")),
            "\nModelo atual: q7-pro\nPara trocar: /model q7-flash | q7-pro | gpt-oss-20b");
  EXPECT_EQ(std::count(models.begin(), models.end(), '\n'), 15);
}

// `EN` doesn't match `en`, so it is an unknown value and only shows the current language. `pt` and
// `br` both stand for pt_BR, and `english` for en.
TEST_F(CommandsTest, LangComparesExactlyAndStoresThePreference) {
  Client c(server_.port());
  EXPECT_EQ(text(c, "/lang EN"), "Current language: en. Use /lang en or /lang pt_BR to switch.");
  EXPECT_EQ(text(c, "/lang pt"), "Idioma alterado para: Portugues (BR)");
  // The file lies under HOME, which is this test's own folder, so no real preference is touched.
  EXPECT_EQ(json::parse(home_.read(".tavio-code/config.json"))["locale"], "pt_BR");
  EXPECT_EQ(text(c, "/lang"), "Idioma atual: pt_BR. Use /lang en ou /lang pt_BR para trocar.");
  {
    // The unknown word `x` changes nothing; the language of the reply alone shows what the new
    // session loaded.
    Client later(server_.port());  // a new session reads the stored language
    EXPECT_EQ(text(later, "/lang x"), "Idioma atual: pt_BR. Use /lang en ou /lang pt_BR para trocar.");
  }
  EXPECT_EQ(text(c, "/lang en"), "Language changed to: English");
  EXPECT_EQ(json::parse(home_.read(".tavio-code/config.json"))["locale"], "en");
  EXPECT_EQ(text(c, "/lang br"), "Idioma alterado para: Portugues (BR)");
  EXPECT_EQ(text(c, "/lang english"), "Language changed to: English");
}

TEST_F(CommandsTest, SaveAndLoad) {
  TempProject p({{"a.php", "a"}, {"b.php", "b"}});
  Client c(server_.port());

  // No project open: the file goes to the agent's working directory.
  const fs::path before = fs::current_path();
  // The server runs in this process, so changing the directory here changes it for the server as
  // well. `text` returns only after the reply, by which time the file is written, and the old
  // directory is put back before any check.
  fs::current_path(scratch_.root());
  const std::string no_project = text(c, "/save");
  fs::current_path(before);
  EXPECT_EQ(no_project, "Sessao salva em: .tavio-session.json");
  EXPECT_EQ(json::parse(scratch_.read(".tavio-session.json")),
            json::parse(R"({"project_path": "", "messages": [], "context_files": []})"));

  open_project(c, p);
  EXPECT_EQ(text(c, "/add b.php"), "Adicionado ao contexto: b.php");
  // Replaces the history only; `b.php` stays in the context, which the merge further down needs.
  load(c, json::array({json{{"role", "user"}, {"content", "caf\xC3\xA9"}}}));
  EXPECT_EQ(text(c, "/save"), "Sessao salva em: " + p.path(".tavio-session.json"));
  const std::string saved = p.read(".tavio-session.json");
  EXPECT_NE(saved.find("\n  \"messages\": [\n"), std::string::npos);
  EXPECT_NE(saved.find("\"caf\\u00e9\""), std::string::npos);
  EXPECT_EQ(json::parse(saved)["project_path"], p.root());

  // Loading unions the context lists and replaces the history.
  scratch_.write("s.json", R"({"project_path": "/elsewhere", "messages": [{"role": "user", "content": "x"},
      {"role": "assistant", "content": "y"}], "context_files": ["b.php", "a.php"]})");
  const Reply loaded = cmd(c, "/load " + scratch_.path("s.json"));
  EXPECT_EQ(loaded.types(), Lines{"context_update"});
  // `b.php` is in both lists and appears once. The result is sorted, although the file names
  // `b.php` first.
  EXPECT_EQ(loaded.first("context_update")["files"], json::array({"a.php", "b.php"}));
  EXPECT_EQ(loaded.text, "Sessao carregada: 2 mensagens, 2 arquivos");
  // The file names `/elsewhere` as its project, but the open project stays.
  EXPECT_EQ(text(c, "/settings").find("Projeto: " + p.root() + "\n") != std::string::npos, true);

  scratch_.write("no-messages.json", R"({"context_files": []})");
  // Without `messages` the history becomes empty, while the context keeps its two files because
  // nothing is ever taken out of it by loading.
  EXPECT_EQ(text(c, "/load " + scratch_.path("no-messages.json")), "Sessao carregada: 0 mensagens, 2 arquivos");

  // Wrong shapes and unreadable files: the error reply, the session unchanged, the
  // connection usable.
  load(c, json::array({json{{"role", "user"}, {"content", "keep"}}}));
  scratch_.write("bad-messages.json", R"({"messages": {"role": "user"}})");
  scratch_.write("bad-files.json", R"({"messages": [], "context_files": "a.php"})");
  scratch_.write("not-json.json", "{nope");
  for (const char* name : {"bad-messages.json", "bad-files.json", "not-json.json"}) {
    const Reply r = cmd(c, "/load " + scratch_.path(name));
    EXPECT_EQ(r.text.substr(0, 6), "Erro: ") << name;
    // A refused file must not announce a new context list either.
    EXPECT_TRUE(r.types().empty()) << name;
  }
  EXPECT_EQ(history(c), json::array({json{{"role", "user"}, {"content", "keep"}}}));
  // A missing file gets a reply of its own, apart from the general error. /save doesn't create
  // missing folders and answers with the error.
  EXPECT_EQ(text(c, "/load " + scratch_.path("missing.json")), "Arquivo nao encontrado: " + scratch_.path("missing.json"));
  EXPECT_EQ(text(c, "/save " + scratch_.path("no/such/dir/s.json")).substr(0, 6), "Erro: ");
}

TEST_F(CommandsTest, CompactUsesTheFocusAndTheCurrentModel) {
  settings().context_window = 1000;
  chat_.add_step(text_step("SUMMARY"));
  Client c(server_.port());
  // The queued answer is not used up here, so it is still there for the real compaction below.
  EXPECT_EQ(text(c, "/compact"), "Contexto compactado: 0% \u2192 0%");  // too short: no request
  EXPECT_EQ(chat_.request_count(), 0u);

  // Six messages of 400 characters are 6 * 100 = 600 tokens, 60% of the window. Each is filled
  // with its own letter, so the ones that remain can be recognized.
  json messages = json::array();
  for (int i = 0; i < 6; ++i) {
    messages.push_back(json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(400, 'a' + i)}});
  }
  load(c, messages);
  // Changed before compacting to show that the summary is requested from the model chosen now, not
  // from the default.
  EXPECT_EQ(text(c, "/model gpt-oss-20b"), "Modelo trocado para: gpt-oss-20b");
  // 600 tokens before; after: 100 + len("[CONTEXT COMPACTED]\nSUMMARY") / 4 = 6 + 100 = 206.
  EXPECT_EQ(text(c, "/compact auth flow"), "Contexto compactado: 60% \u2192 21%");
  ASSERT_EQ(chat_.request_count(), 1u);
  const json body = chat_.requests()[0].body_json;
  EXPECT_EQ(body["model"], "gpt-oss-20b");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find(" Focus on: auth flow"), std::string::npos);
  const json h = history(c);
  // Three messages remain, with the summary in the middle. The last is the sixth original, made of
  // `f` because 'a' + 5 is 'f'.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1]["content"], "[CONTEXT COMPACTED]\nSUMMARY");
  EXPECT_EQ(h[2]["content"], std::string(400, 'f'));
}

// ---------------------------------------------------------------- context list

TEST_F(CommandsTest, AddDropReadOnlyAndContext) {
  TempProject p({{"a.php", "a"},
                 {"b.php", "b"},
                 {"docs/readme.md", "r"},
                 {".github/ci.yml", "c"},
                 {"vendor/x.php", "x"},
                 {"my notes.txt", "line 1\nline 2"}});
  Client c(server_.port());
  open_project(c, p);

  // Stops at the first unknown word: what came before stays, and no context_update.
  const Reply stopped = cmd(c, "/add a.php nope b.php");
  EXPECT_EQ(stopped.text, "Arquivo nao encontrado: nope");
  EXPECT_TRUE(stopped.types().empty());
  EXPECT_EQ(text(c, "/context"), "Arquivos no contexto (1):\n- a.php");

  // Folders are replaced by their files. `.github` and `vendor` hold only skipped ones and add
  // nothing, without an error. An absolute path inside the project is stored relative to it, and a
  // file already in the list is still named in the reply.
  const Reply added = cmd(c, "/add docs .github vendor " + p.path("b.php") + " a.php");
  EXPECT_EQ(added.types(), Lines{"context_update"});
  EXPECT_EQ(added.first("context_update")["files"], json::array({"a.php", "b.php", "docs/readme.md"}));
  // The reply follows the order of the words typed, while the update above carries the sorted
  // list.
  EXPECT_EQ(added.text, "Adicionado ao contexto: docs/readme.md, b.php, a.php");

  // The rest of the line is one path here, so a name with a blank works without quotes. In /add
  // the same text would be two words.
  const Reply ro = cmd(c, "/ro my notes.txt");
  EXPECT_EQ(ro.types(), Lines{"context_update"});
  EXPECT_EQ(ro.text, "Adicionado como referencia (read-only): my notes.txt");
  // The file's text enters the history as a message; the file itself also joins the context list,
  // as the count of 4 below shows.
  EXPECT_EQ(history(c).back()["content"],
            "[REFERENCIA \u2014 nao editar este arquivo]\nmy notes.txt:\n```\nline 1\nline 2\n```");
  EXPECT_EQ(text(c, "/read_only missing.txt"), "Arquivo nao encontrado: missing.txt");
  EXPECT_EQ(text(c, "/read_only docs"), "Arquivo nao encontrado: docs");

  EXPECT_EQ(text(c, "/context"), "Arquivos no contexto (4):\n- a.php\n- b.php\n- docs/readme.md\n- my notes.txt");
  EXPECT_EQ(text(c, "/drop php"), "Removido do contexto: a.php, b.php");  // substring of every entry
  // Each word is a separate substring, so `notes` is enough to remove `my notes.txt`.
  EXPECT_EQ(text(c, "/drop docs/readme.md notes"), "Removido do contexto: docs/readme.md, my notes.txt");
  const Reply none = cmd(c, "/drop zzz  yyy");
  // The update is sent even though nothing was removed. The reply repeats the argument with its
  // two blanks.
  EXPECT_EQ(none.types(), Lines{"context_update"});
  EXPECT_EQ(none.text, "Arquivo nao encontrado no contexto: zzz  yyy");
  text(c, "/add a.php");
  const Reply all = cmd(c, "/drop");
  EXPECT_EQ(all.first("context_update")["files"], json::array());
  EXPECT_EQ(all.text, "Todos os arquivos removidos do contexto.");
  EXPECT_EQ(text(c, "/context"), "Nenhum arquivo no contexto.");
}

TEST_F(CommandsTest, LsMapAndDiff) {
  TempProject p;
  Client c(server_.port());
  open_project(c, p);
  const Reply empty = cmd(c, "/ls");
  const json tree = empty.first("file_tree");
  // A fatal check, because `first` gives null when no tree was sent and the lines below look
  // inside it.
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree["tree"], json::array());
  EXPECT_EQ(tree["root"], p.root());
  EXPECT_EQ(empty.text, "Projeto vazio.");

  // Written after the folder was opened, so both listings have to read the disk again. The 1024
  // bytes show no size in /map, and the 2047 bytes show 1KB.
  p.write("src/lib/u.php", std::string(1024, 'u'));
  p.write("z.bin", std::string(2047, 'z'));
  EXPECT_EQ(text(c, "/add z.bin"), "Adicionado ao contexto: z.bin");
  const Reply ls = cmd(c, "/ls");
  ASSERT_TRUE(ls.first("file_tree").is_object());
  EXPECT_EQ(ls.text, "src\n  lib\n    u.php\nz.bin [ctx]");
  EXPECT_EQ(text(c, "/map"), "Mapa do projeto: 2 arquivos, 2 diretorios\n\nsrc/\n  lib/\n    u.php\nz.bin (1KB)");
  EXPECT_EQ(text(c, "/diff"), "Nenhum diff pendente.");
}

// ---------------------------------------------------------------- web

TEST_F(CommandsTest, WebFetchesThroughCurl) {
  // Four kinds of answer: a page with blanks around it, a redirect to that page, a body whose byte
  // limit falls inside a character, and blanks only for any other address.
  TestHttpServer web([](Request req) -> asio::awaitable<Response> {
    const std::string target(req.target());
    if (target == "/page") co_return make_response(200, "  <p>Ol\xC3\xA1 mundo</p>\n\n", "text/html");
    if (target == "/moved") {
      Response r = make_response(302, "", "text/plain");
      r.set(bhttp::field::location, "/page");
      co_return r;
    }
    if (target == "/big") co_return make_response(200, std::string(9999, 'w') + "\xC3\xA9" + "tail", "text/plain");
    co_return make_response(200, "  \n", "text/plain");
  });
  Client c(server_.port());

  const std::string page = web.url("/moved");
  // The redirect is followed, but the reply names the address typed. After trimming, the text has
  // 3 + 9 + 4 = 16 characters, with the accented letter counted as one.
  EXPECT_EQ(text(c, "/web " + page), "Web: 16 chars carregados de " + page);
  EXPECT_EQ(history(c).back()["content"], "[CONTEUDO DA WEB: " + page + "]\n<p>Ol\xC3\xA1 mundo</p>");

  // Only the first 10000 bytes are read; the character they cut is dropped.
  const std::string big = web.url("/big");
  // The character begins at byte 10000, so the limit keeps only its first half. Dropping that
  // leaves the 9999 letters before it.
  EXPECT_EQ(text(c, "/web " + big), "Web: 9999 chars carregados de " + big);
  // The history gets at most the first 5000 characters, although the reply counts all that were
  // read.
  EXPECT_EQ(history(c).back()["content"], "[CONTEUDO DA WEB: " + big + "]\n" + std::string(5000, 'w'));

  EXPECT_EQ(text(c, "/web " + web.url("/blank")), "Web: sem conteudo de " + web.url("/blank"));
  // An address that looks like an option is still an address.
  const std::string target = scratch_.path("pwned");
  // Taken as an option, this would make curl write its output to the file named after `-o`. The
  // missing file shows that it didn't.
  EXPECT_EQ(text(c, "/web -o" + target), "Web: sem conteudo de -o" + target);
  EXPECT_FALSE(scratch_.exists("pwned"));
  // Only the two pages with content were added. The blank page and the odd address left no message
  // behind.
  EXPECT_EQ(history(c).size(), 2u);
}

// ---------------------------------------------------------------- handing on, clipboard

TEST_F(CommandsTest, HandedOnRequestsRunATurnWithTheModePrefix) {
  TempProject p({{"a.php", "<?php"}});
  // One answer for each of the three turns below, in the order in which they are sent.
  chat_.add_step(text_step("Answer text"));
  chat_.add_step(text_step("Plan"));
  chat_.add_step(text_step("Done"));
  Client c(server_.port());
  open_project(c, p);

  // Nothing has been answered yet, so there is no text to copy and no clipboard message is sent.
  const Reply nothing = cmd(c, "/copy");
  EXPECT_EQ(nothing.text, "Nenhuma resposta para copiar.");
  EXPECT_TRUE(nothing.types().empty());

  const auto ask = turn(c, "/ask what is  this?");
  // One round, unlike a command's zero: the request really went to the model.
  EXPECT_EQ(dump_ascii(ask.back()), R"({"type":"done","usage":{"rounds":1}})");
  for (const auto& m : ask) EXPECT_NE(m["type"], "command_result");
  // Only the word /ask is taken off. The two blanks inside the question reach the model unchanged.
  EXPECT_EQ(last_request_user_text(), "[MODO ASK \u2014 apenas responda, nao edite arquivos] what is  this?");

  const Reply copy = cmd(c, "/copy");
  EXPECT_EQ(copy.types(), Lines{"clipboard_copy"});
  EXPECT_EQ(copy.first("clipboard_copy")["content"], "Answer text");
  EXPECT_EQ(copy.text, "Copiado para clipboard (11 chars)");

  const Reply md = cmd(c, "/copy_context");
  const std::string expected_md = "# Contexto Tavio Code\n\n**Projeto:** " + p.root() +
                                  "\n**Mensagens:** 2\n\n## user\n[MODO ASK \u2014 apenas responda, nao edite "
                                  "arquivos] what is  this?\n\n## assistant\nAnswer text\n";
  EXPECT_EQ(md.first("clipboard_copy")["content"], expected_md);
  // The count is in characters. The dash in the prefix takes three bytes but is one character,
  // hence size minus 2.
  EXPECT_EQ(md.text, "Contexto copiado como markdown (" + std::to_string(expected_md.size() - 2) + " chars)");

  EXPECT_EQ(turn(c, "/architect a blog").back()["type"], "done");
  EXPECT_EQ(last_request_user_text(),
            "[MODO ARQUITETO \u2014 primeiro analise a arquitetura, identifique dependencias, proponha um plano "
            "detalhado com arquivos e responsabilidades. Depois pergunte se devo implementar.]\n\na blog");
  // /code is the ordinary mode, so its text goes to the model without any prefix.
  EXPECT_EQ(turn(c, "/CODE add  a test").back()["type"], "done");
  EXPECT_EQ(last_request_user_text(), "add  a test");
}

// ---------------------------------------------------------------- the user's commands

TEST_F(CommandsTest, RunGoesThroughTheShellTool) {
  TempProject p({{"f.txt", "x"}});
  Client c(server_.port());
  open_project(c, p);
  // A shell does run here: `;` separates two commands and `$((1+2))` becomes 3. The output keeps
  // its final newline, unlike the trimmed replies of /test.
  EXPECT_EQ(text(c, "/run ls; echo $((1+2))"), "$ ls; echo $((1+2))\n\nf.txt\n3\n");
  // Standard output is empty, then a newline, then the error output; that is where the third line
  // break comes from.
  EXPECT_EQ(text(c, "/! echo hi >&2"), "$ echo hi >&2\n\n\nhi\n");
}

TEST_F(CommandsTest, TestCommandPassesOrFails) {
  TempProject p;
  Client c(server_.port());
  open_project(c, p);
  // The `php` script answers for phpunit, so neither PHP nor a vendor folder is needed.
  EXPECT_EQ(text(c, "/test"), "Testes: PASSED\n\n$ php vendor/bin/phpunit\n\nOK (3 tests, 5 assertions)");
  EXPECT_EQ(history(c), json::array());

  const std::string failing = "echo out; echo err >&2; exit 2";
  EXPECT_EQ(text(c, "/test " + failing), "Testes: FAILED\n\n$ " + failing + "\n\nout\nerr");
  // The exit status decides between the two results. A failure is added as a user message, so the
  // next turn's model sees it, while a pass leaves the history empty.
  EXPECT_EQ(history(c), json::array({json{{"role", "user"},
                                          {"content", "[TESTES FALHARAM \u2014 corrigir]\n$ " + failing + "\n\nout\nerr"}}}));
  // Shows the working directory: the program runs in the project's root.
  EXPECT_EQ(text(c, "/test pwd"), "Testes: PASSED\n\n$ pwd\n\n" + p.root());
}

// A cancel kills a command's program at once: `status` "cancelled" is the only answer, nothing
// is added to the history, and the connection goes on.
TEST_F(CommandsTest, CancelKillsTheRunningProgram) {
  TempProject p;
  Client c(server_.port());
  open_project(c, p);
  for (const std::string command : {"/test", "/run"}) {
    // The shell writes its own process id, which also names its process group, and then sleeps far
    // longer than the test takes. If the command ended sooner, it would be the kill that is
    // missing.
    c.send(json{{"type", "message"}, {"content", command + " echo $$ > prog.pid; sleep 60"}});
    pid_t group = 0;
    // Waits up to 2000 * 10 ms = 20 s for the program to start. Cancelling earlier might stop the
    // command before there is a process to kill.
    for (int i = 0; i < 2000 && group == 0; ++i) {
      const std::string pid = p.exists("prog.pid") ? p.read("prog.pid") : "";
      // The file can be read while it is being written. Only the newline at the end shows that the
      // number is complete.
      if (!pid.empty() && pid.back() == '\n') group = static_cast<pid_t>(std::stol(pid));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(group, 0) << command;
    c.send(json{{"type", "cancel"}});
    json m = c.recv();
    while (m["type"] == "file_tree") m = c.recv();
    EXPECT_EQ(dump_ascii(m), R"({"type":"status","status":"cancelled"})") << command;
    // The whole group is checked, because killing the shell alone would leave its `sleep` running.
    EXPECT_TRUE(process_group_ended(group)) << command;
    // Removed so that the second command's loop waits for its own number instead of reading the
    // old one.
    std::filesystem::remove(p.path("prog.pid"));
  }
  // Without the cancel rule the killed /test would have been recorded as a failing test.
  EXPECT_EQ(history(c), json::array());
  EXPECT_EQ(text(c, "/test echo fine"), "Testes: PASSED\n\n$ echo fine\n\nfine");
}

// Programs wait apart from the worker pool: with more long commands running than the pool has
// workers (the user's /run and /test, and the shell tool in turns), another client's file view
// and tree are still answered, and each long command still stops on its cancel.
TEST_F(CommandsTest, QuickWorkIsAnsweredWhileLongProgramsRun) {
  TempProject p({{"a.txt", "alpha\n"}});
  std::vector<std::unique_ptr<Client>> busy;
  std::vector<std::string> markers;
  // Opens a connection of its own for each program, since each is busy until its command ends. The
  // marker's number is taken before the connection is stored, so the first one is `started-0`.
  const auto start_long = [&](const std::string& via) {
    const std::string marker = "started-" + std::to_string(busy.size());
    markers.push_back(marker);
    busy.push_back(std::make_unique<Client>(server_.port()));
    open_project(*busy.back(), p);
    const std::string line = "touch " + marker + "; sleep 60";
    if (via == "turn") {
      // Queued right before its turn starts. Should the two turns reach the service in swapped
      // order, each still creates one of the two markers, which is enough for the wait below.
      chat_.add_step(tool_calls_step(json::array({json{{"name", "run_shell_command"}, {"arguments", json{{"command", line}}}}})));
      busy.back()->send(json{{"type", "message"}, {"content", "run it"}, {"project_path", p.root()}});
    } else {
      busy.back()->send(json{{"type", "message"}, {"content", via + " " + line}});
    }
  };
  // Eight programs in all: three from /run, three from /test and two from the model's shell tool.
  for (const char* via : {"/run", "/run", "/run", "/test", "/test", "/test", "turn", "turn"}) start_long(via);
  for (const std::string& marker : markers) {
    // `touch` runs before `sleep`, so an existing marker proves that the program is running. All
    // eight have to be there before the quick client asks for anything.
    for (int i = 0; i < 3000 && !p.exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(p.exists(marker)) << marker;
  }

  Client quick(server_.port());
  open_project(quick, p);
  quick.send(json{{"type", "view_file"}, {"path", "a.txt"}});
  const json view = quick.recv_type("file_content");
  EXPECT_EQ(view["content"], "alpha\n");
  const Reply ls = cmd(quick, "/ls");
  // Searched for instead of compared, because the markers lie in the same project and appear in
  // the listing too.
  EXPECT_NE(ls.text.find("a.txt"), std::string::npos) << ls.text;

  for (auto& c : busy) {
    c->send(json{{"type", "cancel"}});
    for (;;) {
      const json m = c->recv();
      // Other messages are read past, but a `done` or a result before this status would mean that
      // the program wasn't stopped by the cancel.
      if (m["type"] == "status" && m["status"] == "cancelled") break;
      ASSERT_NE(m["type"], "done") << m.dump();
      ASSERT_NE(m["type"], "command_result") << m.dump();
    }
  }
}

TEST_F(CommandsTest, LintWithAndWithoutSrc) {
  TempProject p;
  Client c(server_.port());
  open_project(c, p);
  // No src folder: the default line runs through the shell.
  EXPECT_EQ(text(c, "/lint"), "Lint: sem erros\n\nCould not open input file: src/");
  // One run with the folder itself as argument. The script's message holds neither "error" nor
  // "fatal", so the reply reports no errors although the exit status was 1.
  EXPECT_EQ(read_lines(bin_.path("php.log")), Lines{"-l src/"});

  // With a `src` folder each PHP file gets its own run. `notes.txt` is there to show that other
  // files are passed over.
  p.write("src/good.php", "<?php");
  p.write("src/sub/bad.php", "<?php }");
  p.write("src/notes.txt", "x");
  const std::string reply = text(c, "/lint");
  // find runs php -l per PHP file; every line that mentions "error" counts, even the clean one.
  const std::string head = "Lint: 3 erros\n\n";
  ASSERT_EQ(reply.substr(0, head.size()), head);
  Lines lines;
  std::istringstream in(reply.substr(head.size()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // `find` promises no order, so both the lines and the recorded runs are sorted before they are
  // compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"Errors parsing src/sub/bad.php", "No syntax errors detected in src/good.php",
                          "PHP Parse error:  syntax error in src/sub/bad.php on line 2"}));
  Lines php_runs = read_lines(bin_.path("php.log"));
  std::sort(php_runs.begin(), php_runs.end());
  // The log is never emptied, so the run from before `src` existed is still in it.
  EXPECT_EQ(php_runs, (Lines{"-l src/", "-l src/good.php", "-l src/sub/bad.php"}));
  const std::string entry = history(c).back()["content"];
  EXPECT_TRUE(entry.starts_with("[LINT ERROS \u2014 corrigir]\n"));
  // A heading and three lines, joined by three newlines with none at the end.
  EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 3);

  // With a line of the user's own, only the matching lines are shown. When none matches, the whole
  // output is the reply.
  EXPECT_EQ(text(c, "/lint echo 'PHP Fatal error: boom'; echo fine"), "Lint: 1 erros\n\nPHP Fatal error: boom");
  EXPECT_EQ(text(c, "/lint echo fine"), "Lint: sem erros\n\nfine");
}

// ---------------------------------------------------------------- checkpoints and /revert

// `text` with every "@T" replaced by `time`.
std::string at_time(std::string text, const std::string& time) {
  // The search goes on behind the inserted time, so it would end even if that text held "@T"
  // itself.
  for (auto at = text.find("@T"); at != std::string::npos; at = text.find("@T", at + time.size())) text.replace(at, 2, time);
  return text;
}

// The time of the project's most recent checkpoint.
std::string latest_time(const TempProject& p) {
  // The store lists the oldest checkpoint first, the opposite of what `/revert list` shows. The
  // fallback text makes a missing checkpoint visible in the failed comparison.
  const auto list = checkpoint::list_checkpoints(p.root());
  return list.empty() ? "(none)" : list.back().time;
}

// One turn changes an existing file and creates another, which covers both ways back: writing the
// old text and deleting the file.
TEST_F(CommandsTest, RevertPutsBackWhatATurnWroteInBothLanguages) {
  struct Case {
    const char* lang;
    const char* list;
    const char* reply;
    const char* nothing;
    const char* note;
  };
  const Case cases[] = {
      {"en", "Checkpoints (1, most recent first):\n  @T  2 file(s)  \"change the greeting\"",
       "Checkpoint of @T (\"change the greeting\"):\n  restored: src/app.php\n  deleted: notes/new.md",
       "Nothing to revert: this project has no checkpoint.",
       "[REVERT \u2014 the user undid your edits for the request \"change the greeting\"; these files no longer hold "
       "what you wrote]\n  restored: src/app.php\n  deleted: notes/new.md"},
      {"pt_BR", "Checkpoints (1, do mais recente ao mais antigo):\n  @T  2 arquivo(s)  \"change the greeting\"",
       "Checkpoint de @T (\"change the greeting\"):\n  restaurado: src/app.php\n  apagado: notes/new.md",
       "Nada para reverter: nenhum checkpoint neste projeto.",
       "[REVERT \u2014 o usuario desfez suas edicoes do pedido \"change the greeting\"; estes arquivos nao tem mais o "
       "que voce escreveu]\n  restaurado: src/app.php\n  apagado: notes/new.md"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.lang);
    TempProject p({{"src/app.php", "<?php echo 'hi';"}});
    Client c(server_.port());
    text(c, std::string("/lang ") + cs.lang);
    open_project(c, p);
    writing_turn(c, "change the greeting", {{"src/app.php", "<?php echo 'bye';"}, {"notes/new.md", "fresh"}});
    ASSERT_EQ(p.read("notes/new.md"), "fresh");
    // Read before the revert, because the checkpoint is gone once all its files are put back.
    const std::string time = latest_time(p);
    EXPECT_EQ(text(c, "/revert list"), at_time(cs.list, time));

    const Reply r = cmd(c, "/revert");
    EXPECT_EQ(r.text, at_time(cs.reply, time));
    // The turn had put both written files into the context. Only the deleted one leaves it, so
    // `src/app.php` is still in the list.
    EXPECT_EQ(r.types(), Lines{"context_update"});  // the deleted file leaves the context
    EXPECT_EQ(r.first("context_update")["files"], json::array({"src/app.php"}));
    EXPECT_EQ(p.read("src/app.php"), "<?php echo 'hi';");
    EXPECT_FALSE(p.exists("notes/new.md"));
    // A checkpoint is used up by a complete revert, so repeating the command finds nothing and
    // changes no file.
    EXPECT_EQ(text(c, "/revert"), cs.nothing);
    EXPECT_EQ(text(c, "/revert list"), cs.nothing);

    // The next turn's request carries the note just before the new request.
    chat_.add_step(text_step("ok"));
    turn(c, "and now?");
    const json msgs = chat_.requests().back().body_json["messages"];
    // Fatal, because the index below is unsigned and would wrap around with fewer than two
    // messages.
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[msgs.size() - 2], (json{{"role", "user"}, {"content", cs.note}}));
    EXPECT_EQ(msgs.back()["content"], "and now?");
  }
}

TEST_F(CommandsTest, RevertLeavesAFileTheUserChangedUntilForced) {
  TempProject p({{"a.txt", "a0"}, {"b.txt", "b0"}});
  Client c(server_.port());
  open_project(c, p);
  writing_turn(c, "edit both", {{"a.txt", "A1"}, {"b.txt", "B1"}});
  // The file no longer holds the `B1` that the turn wrote, which is how the revert notices the
  // user's change.
  p.write("b.txt", "mine");
  const std::string time = latest_time(p);

  const Reply r = cmd(c, "/revert");
  EXPECT_EQ(r.text, at_time("Checkpoint of @T (\"edit both\"):\n  restored: a.txt\n"
                            "  left as it is, changed since the agent wrote it: b.txt\n"
                            "The files left stay in the checkpoint; /revert --force restores them.",
                            time));
  EXPECT_TRUE(r.types().empty());  // no file left the context
  EXPECT_EQ(p.read("a.txt"), "a0");
  EXPECT_EQ(p.read("b.txt"), "mine");
  // The checkpoint stays, but with one file instead of two, so a second revert won't touch `a.txt`
  // again.
  EXPECT_EQ(text(c, "/revert list"), at_time("Checkpoints (1, most recent first):\n  @T  1 file(s)  \"edit both\"", time));

  // Both the command and its option are accepted in any case. Forcing gives up the user's `mine`
  // and brings back `b0`, the text from before the turn.
  EXPECT_EQ(text(c, "/REVERT --Force"), at_time("Checkpoint of @T (\"edit both\"):\n  restored: b.txt", time));
  EXPECT_EQ(p.read("b.txt"), "b0");
  EXPECT_EQ(text(c, "/revert list"), "Nothing to revert: this project has no checkpoint.");

  const json h = history(c);
  ASSERT_GE(h.size(), 2u);
  const std::string head = "[REVERT \u2014 the user undid your edits for the request \"edit both\"; these files no "
                           "longer hold what you wrote]\n";
  // Two reverts leave two notes in order, and each names only the files that it restored. The file
  // left alone isn't mentioned in the first.
  EXPECT_EQ(h[h.size() - 2]["content"], head + "  restored: a.txt");
  EXPECT_EQ(h[h.size() - 1]["content"], head + "  restored: b.txt");
}

// The checkpoints of a conversation's answers are kept as long as the conversation, not just
// the last twenty: reverting them one by one goes back to what the first turn found.
TEST_F(CommandsTest, TwentyOneTurnsOfAConversationKeepEveryCheckpoint) {
  TempProject p({{"f.txt", "v0"}});
  Client c(server_.port());
  open_project(c, p);
  // The checkpoint of turn i holds the text from before it, `v` followed by i - 1.
  for (int i = 1; i <= 21; ++i) writing_turn(c, "turn " + std::to_string(i), {{"f.txt", "v" + std::to_string(i)}});

  const std::string list = text(c, "/revert list");
  Lines lines;
  std::istringstream in(list);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The heading plus 21 entries. The check is fatal because the lines below are read by index.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "Checkpoints (21, most recent first):");
  EXPECT_TRUE(lines[1].ends_with("  1 file(s)  \"turn 21\"")) << lines[1];
  EXPECT_TRUE(lines[21].ends_with("  1 file(s)  \"turn 1\"")) << lines[21];

  // Undone from the newest to the oldest. Before each step the file must hold that turn's own
  // text, so a skipped or doubled checkpoint would show up at once.
  for (int i = 21; i >= 1; --i) {
    EXPECT_EQ(p.read("f.txt"), "v" + std::to_string(i));
    EXPECT_NE(text(c, "/revert").find("  restored: f.txt"), std::string::npos) << i;
  }
  EXPECT_EQ(p.read("f.txt"), "v0");
  EXPECT_EQ(text(c, "/revert"), "Nothing to revert: this project has no checkpoint.");
}

// Checkpoints belong to the project, not to the connection.
TEST_F(CommandsTest, TwoProjectsKeepSeparateCheckpoints) {
  TempProject p1({{"x.txt", "x0"}}), p2({{"y.txt", "y0"}});
  Client a(server_.port()), b(server_.port());
  open_project(a, p1);
  open_project(b, p2);
  writing_turn(a, "edit x", {{"x.txt", "X1"}});
  writing_turn(b, "edit y", {{"y.txt", "Y1"}});
  // It opened the project after the turn had ended, so what it lists can't come from its own
  // session.
  Client a2(server_.port());  // another connection on the first project
  open_project(a2, p1);
  EXPECT_EQ(text(a2, "/revert list"),
            at_time("Checkpoints (1, most recent first):\n  @T  1 file(s)  \"edit x\"", latest_time(p1)));

  EXPECT_EQ(text(b, "/revert"), at_time("Checkpoint of @T (\"edit y\"):\n  restored: y.txt", latest_time(p2)));
  EXPECT_EQ(p2.read("y.txt"), "y0");
  // Reverting in the second project leaves the first one's file with the text the turn wrote.
  EXPECT_EQ(p1.read("x.txt"), "X1");
  EXPECT_EQ(text(b, "/revert"), "Nothing to revert: this project has no checkpoint.");

  EXPECT_EQ(text(a2, "/revert"), at_time("Checkpoint of @T (\"edit x\"):\n  restored: x.txt", latest_time(p1)));
  EXPECT_EQ(p1.read("x.txt"), "x0");
  // The first connection made this checkpoint and the other one used it up, so both see the same
  // store.
  EXPECT_EQ(text(a, "/revert"), "Nothing to revert: this project has no checkpoint.");
}

// A file-size limit below the earlier size of big.txt makes its restore fail after small.txt
// was restored.
TEST_F(CommandsTest, ARestoreThatFailsMidwayLeavesEveryFileAsBefore) {
  // 2 MiB, twice the limit of 1 MiB set below. The turn writes only short texts, so nothing but
  // the restore of this file runs into it.
  const std::string big(2 << 20, 'b');
  TempProject p({{"small.txt", "s0"}, {"big.txt", big}});
  Client c(server_.port());
  open_project(c, p);
  writing_turn(c, "shrink both", {{"small.txt", "S1"}, {"big.txt", "B1"}});
  {
    // Applies only inside this block. The second /revert further down needs to write the big file
    // again.
    FileSizeLimit limit(1 << 20);
    const Reply r = cmd(c, "/revert");
    EXPECT_EQ(r.text,
              "Error: could not restore big.txt: File too large\n"
              "No file changed: those already restored are back as they were before /revert.");
    EXPECT_TRUE(r.types().empty());
  }
  // `small.txt` had already gone back to `s0` when the other file failed. It must hold the agent's
  // text again, so that the project isn't left half reverted.
  EXPECT_EQ(p.read("small.txt"), "S1");
  EXPECT_EQ(p.read("big.txt"), "B1");
  // Content may be null, so the type is checked before it is read as a string. A revert that
  // failed must not tell the model that its edits are gone.
  for (const json& m : history(c)) EXPECT_FALSE(m["content"].is_string() && m["content"].get<std::string>().starts_with("[REVERT"));

  // Nothing was lost: the checkpoint restores both once the limit is gone.
  EXPECT_EQ(text(c, "/revert"),
            at_time("Checkpoint of @T (\"shrink both\"):\n  restored: small.txt\n  restored: big.txt", latest_time(p)));
  EXPECT_EQ(p.read("small.txt"), "s0");
  EXPECT_EQ(p.read("big.txt"), big);
}

// A cancel that comes while /revert restores does not stop it halfway: the files are restored,
// the reply and the note come, then `status` "cancelled".
TEST_F(CommandsTest, ACancelDoesNotStopARevertHalfway) {
  LogCapture log;  // made before the server and gone after it: its thread logs all along
  AgentServer server;
  TempProject p({{"a.txt", "a0"}, {"b.txt", "b0"}});
  Client c(server.port());
  open_project(c, p);
  writing_turn(c, "edit both", {{"a.txt", "A1"}, {"b.txt", "B1"}});
  const std::string time = latest_time(p);
  {
    // The revert's job waits for the project's store while the test holds it.
    checkpoint::detail::ProjectStore held(p.root());
    // The command is sent while the store is held, so its job can start but not finish before the
    // cancel arrives.
    c.send(json{{"type", "message"}, {"content", "/revert"}});
    c.send(json{{"type", "cancel"}});
    bool cancel_seen = false;
    for (int i = 0; i < 2000 && !cancel_seen; ++i) {
      // The log is where the test can see that the cancel was taken in. Only then may the store be
      // released; otherwise the revert could be over before the cancel came, and the test would
      // show nothing.
      cancel_seen = log.text().find("Cancel requested by the client") != std::string::npos;
      if (!cancel_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(cancel_seen);
  }
  Lines order;
  for (;;) {
    const json m = c.recv();
    if (m["type"] == "file_tree") continue;
    // The status is written out with its value, so that the comparison below fixes both the order
    // and the kind of the last message.
    order.push_back(m["type"] == "status" ? "status:" + m["status"].get<std::string>() : m["type"].get<std::string>());
    if (m["type"] == "command_result") {
      EXPECT_EQ(m["message"], at_time("Checkpoint of @T (\"edit both\"):\n  restored: a.txt\n  restored: b.txt", time));
    }
    // The `cancelled` status comes last, so reading on would wait for a message that never comes.
    // The order check below fails if it came too early.
    if (m["type"] == "status") break;
  }
  EXPECT_EQ(order, (Lines{"command_result", "done", "status:cancelled"}));
  EXPECT_EQ(p.read("a.txt"), "a0");
  EXPECT_EQ(p.read("b.txt"), "b0");
  // The files were restored, so the model has to be told, whether a cancel came or not.
  EXPECT_TRUE(history(c).back()["content"].get<std::string>().starts_with("[REVERT"));
}

TEST_F(CommandsTest, RevertUsageAndNoProjectInBothLanguages) {
  struct Case {
    const char* lang;
    const char* usage;
    const char* no_project;
    const char* nothing;
  };
  const Case cases[] = {
      {"en", "Usage: /revert [list|--force]", "Error: no project open",
       "Nothing to revert: this project has no checkpoint."},
      {"pt_BR", "Uso: /revert [list|--force]", "Erro: nenhum projeto aberto",
       "Nada para reverter: nenhum checkpoint neste projeto."},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.lang);
    Client c(server_.port());
    text(c, std::string("/lang ") + cs.lang);
    // No project is open yet, but the usage still comes first. `-f` is not a short form of
    // `--force`, and `list` takes no further word.
    for (const char* input : {"/revert now", "/revert list all", "/revert -f"}) EXPECT_EQ(text(c, input), cs.usage) << input;
    // These forms are valid, so they get as far as the check for an open project.
    for (const char* input : {"/revert", "/revert list", "/revert --force"}) {
      EXPECT_EQ(text(c, input), cs.no_project) << input;
    }
    TempProject p({{"a.txt", "a"}});
    open_project(c, p);
    // `LIST` is accepted like `list`. A project without a checkpoint gives one answer to all
    // three, and forcing doesn't change that.
    for (const char* input : {"/revert", "/revert LIST", "/revert --force"}) EXPECT_EQ(text(c, input), cs.nothing) << input;
    EXPECT_EQ(p.read("a.txt"), "a");
  }
}

// ---------------------------------------------------------------- git

TEST_F(GitCommandsTest, GitArgumentsAreWordsWithoutAShell) {
  // Three commits, so that the counts given to the log commands make a difference.
  sh("echo two > a.txt && git commit -qam second && echo three > a.txt && git commit -qam third", repo_.root());
  Client c(server_.port());
  open_project(c, repo_);

  EXPECT_EQ(text(c, "/git log --oneline -3"), "git log --oneline -3\n\n" + git("log --oneline -3"));
  // The quotes make one argument with blanks in it, and `$HOME` and `*` reach git unexpanded. The
  // first line of the reply shows the command as typed, quotes included.
  EXPECT_EQ(text(c, "/git log -1 '--format=%s $HOME ~ *'"), "git log -1 '--format=%s $HOME ~ *'\n\nthird $HOME ~ *");

  // All the words after `-1` are handed to git as arguments, and it refuses them. The two files
  // that a shell would have created must not exist.
  const Reply piped = cmd(c, "/git log --oneline -1 ; touch pwned | cat > out");
  EXPECT_EQ(piped.text.substr(0, piped.text.find('\n')), "git log --oneline -1 ; touch pwned | cat > out");
  EXPECT_NE(piped.text.find("fatal"), std::string::npos);
  EXPECT_FALSE(repo_.exists("pwned"));
  EXPECT_FALSE(repo_.exists("out"));

  EXPECT_EQ(text(c, "/git log 'unclosed"), "Erro: No closing quotation");
  EXPECT_EQ(text(c, "/log 2"), git("log --oneline -n 2"));
  EXPECT_EQ(text(c, "/log"), git("log --oneline -n 10"));
  repo_.write("new.txt", "n");
  EXPECT_EQ(text(c, "/status"), "## main\n?? new.txt");
  // A program that runs and fails is not a failure of the command: its messages are the reply.
  EXPECT_EQ(text(c, "/push"), git("push 2>&1 || true"));
  EXPECT_EQ(text(c, "/pull"), git("pull 2>&1 || true"));
}

TEST_F(GitCommandsTest, CommitAndUndo) {
  Client c(server_.port());
  open_project(c, repo_);
  // On a single commit the reset fails, and the reply still names the commit.
  const std::string first = git("log --oneline -1");
  EXPECT_EQ(text(c, "/undo"), "Desfeito: " + first);
  EXPECT_EQ(git("log --oneline"), first);

  repo_.write("b.txt", "b");
  // The message is one argument, so the `;` and the quotes end up in the commit unchanged. The
  // clean status below shows that the new file was added without a separate step.
  const std::string reply = text(c, "/commit add b; fix \"it\" now");
  EXPECT_NE(reply.find("add b; fix \"it\" now"), std::string::npos);
  EXPECT_EQ(git("log -1 --format=%s"), "add b; fix \"it\" now");
  EXPECT_EQ(git("status --porcelain"), "");

  repo_.write("c.txt", "c");
  text(c, "/commit");
  EXPECT_EQ(git("log -1 --format=%s"), "Tavio Code: auto-commit");
  repo_.write("d.txt", "d");
  text(c, "/commit --amend");  // a message, never an option
  EXPECT_EQ(git("log -1 --format=%s"), "--amend");
  // First, `add b`, the automatic one and `--amend` make four. Had `--amend` been taken as an
  // option, there would be three.
  EXPECT_EQ(git("rev-list --count HEAD"), "4");

  const std::string top = git("log --oneline -1");
  // The commit is read before it is undone, because the reply has to name the one that went away.
  // The extra word is ignored.
  EXPECT_EQ(text(c, "/undo now"), "Desfeito: " + top);
  EXPECT_EQ(git("rev-list --count HEAD"), "3");
  EXPECT_EQ(git("status --porcelain"), "A  d.txt");  // a soft reset keeps the change staged

  text(c, "/commit");
  EXPECT_EQ(git("rev-list --count HEAD"), "4");
  // Everything was committed just before, so git refuses. Its message is passed on as the reply.
  EXPECT_NE(text(c, "/commit").find("nothing to commit"), std::string::npos);  // git's own answer
}

TEST_F(GitCommandsTest, BranchAndStash) {
  Client c(server_.port());
  open_project(c, repo_);
  // Git prints this sentence on standard error, so the reply has to include that stream as well.
  EXPECT_EQ(text(c, "/branch CREATE feature"), "Switched to a new branch 'feature'");
  EXPECT_EQ(git("rev-parse --abbrev-ref HEAD"), "feature");
  // Compared with git's own output because the order depends on commit dates. `LIST` and no
  // argument at all mean the same.
  EXPECT_EQ(text(c, "/branch"), "Branches:\n\n" + git("branch -a --sort=-committerdate"));
  EXPECT_EQ(text(c, "/branch LIST"), "Branches:\n\n" + git("branch -a --sort=-committerdate"));
  EXPECT_EQ(text(c, "/branch switch main"), "Switched to branch 'main'");
  EXPECT_EQ(text(c, "/branch create feature"), "fatal: a branch named 'feature' already exists");

  // A tracked file is changed, since a plain stash leaves new files alone. The old text comes back
  // with /stash and the change with `pop`.
  repo_.write("a.txt", "changed\n");
  EXPECT_NE(text(c, "/stash").find("Saved working directory"), std::string::npos);
  EXPECT_EQ(repo_.read("a.txt"), "one\n");
  EXPECT_EQ(text(c, "/stash list").substr(0, 10), "stash@{0}:");
  text(c, "/stash pop");
  EXPECT_EQ(repo_.read("a.txt"), "changed\n");
}

TEST_F(GitCommandsTest, ReviewHandsTheDiffToATurn) {
  chat_.add_step(text_step("Looks fine"));
  Client c(server_.port());
  open_project(c, repo_);
  // With nothing to look at, the command answers by itself and the queued model answer stays for
  // the turn below.
  EXPECT_EQ(text(c, "/review"), "Nenhum diff para revisar.");
  EXPECT_EQ(chat_.request_count(), 0u);

  repo_.write("a.txt", "one\ntwo\n");
  const auto ms = turn(c, "/review");
  EXPECT_EQ(ms.back()["type"], "done");
  for (const auto& m : ms) EXPECT_NE(m["type"], "command_result");
  // Git's output is trimmed on both sides of the comparison: in the request and in the `git`
  // helper.
  EXPECT_EQ(last_request_user_text(),
            "[CODE REVIEW \u2014 analise este diff e aponte bugs, melhorias e problemas de seguranca]\n\n" +
                git("diff"));
}

// The revert restores the working files only: what the user staged and committed stays.
TEST_F(GitCommandsTest, RevertLeavesGitsIndexAndHistoryAlone) {
  chat_.add_step(text_step(listing_text({{"a.txt", "two\n"}, {"b.txt", "new\n"}})));
  chat_.add_step(text_step("All written."));
  Client c(server_.port());
  open_project(c, repo_);
  EXPECT_EQ(turn(c, "edit a").back()["type"], "done");
  // Staged by hand after the turn, so the index holds the agent's texts when the revert begins.
  git("add a.txt b.txt");
  const std::string head = git("rev-parse HEAD");

  EXPECT_NE(text(c, "/revert").find("  restored: a.txt\n  deleted: b.txt"), std::string::npos);
  EXPECT_EQ(repo_.read("a.txt"), "one\n");
  EXPECT_FALSE(repo_.exists("b.txt"));
  EXPECT_EQ(git("rev-parse HEAD"), head);
  EXPECT_EQ(git("diff --cached --name-only"), "a.txt\nb.txt");  // still staged as the user left them
  // `:a.txt` reads the file from the index. It still has the turn's text while the working file is
  // back to the old one.
  EXPECT_EQ(git("show :a.txt"), "two");
}

// ---------------------------------------------------------------- GitHub

TEST_F(CommandsTest, PullRequestsAndIssuesThroughGh) {
  TempProject p;
  Client c(server_.port());
  open_project(c, p);

  // The script prints nothing as long as no `pr-list.out` exists, which stands for an empty list.
  EXPECT_EQ(text(c, "/pr"), "Pull Requests:\n\nNenhum PR aberto");
  bin_.write("pr-list.out", "#1  Fix it  main\n");
  EXPECT_EQ(text(c, "/pr LIST"), "Pull Requests:\n\n#1  Fix it  main");
  // An empty diff gets only its heading and isn't added to the history; the diff with content
  // further down is.
  EXPECT_EQ(text(c, "/pr diff"), "PR Diff:\n\n");
  EXPECT_EQ(history(c), json::array());

  bin_.write("pr-diff.out", "diff --git a/x b/x\n+y\n");
  EXPECT_EQ(text(c, "/pr diff 7"), "PR Diff:\n\ndiff --git a/x b/x\n+y");
  EXPECT_EQ(history(c).back()["content"], "[PR DIFF]\ndiff --git a/x b/x\n+y");

  bin_.write("pr-create.out", "https://example.test/pull/2\n");
  bin_.write("pr-create.err", "Creating pull request\n");
  // The rest of the line is the title, quotes included, and needs no quoting. The reply holds the
  // standard output first and the error output after it.
  EXPECT_EQ(text(c, "/pr create Fix the \"thing\""), "https://example.test/pull/2\nCreating pull request");
  text(c, "/pr create");
  // The open quote is found before anything is started, so this line has no entry in the list of
  // calls below.
  text(c, "/pr view 'unclosed");  // nothing runs
  bin_.write("pr-view.out", "title: Fix\n");
  EXPECT_EQ(text(c, "/pr view"), "title: Fix");
  text(c, "/pr checkout 9");

  EXPECT_EQ(text(c, "/issue"), "Issues:\n\nNenhuma issue aberta");
  bin_.write("issue-view.out", "title:\tBug\n\nbody\n");
  EXPECT_EQ(text(c, "/issue VIEW 12"), "title:\tBug\n\nbody");
  // The note carries the number typed, so the model can tell which issue the text belongs to.
  EXPECT_EQ(history(c).back()["content"], "[ISSUE #12]\ntitle:\tBug\n\nbody");
  text(c, "/issue create Crash on start");
  text(c, "/issue create");

  // The complete record in order. It shows that a title with blanks stays one argument, that
  // missing titles get a default, and that the list commands always ask for 10 entries.
  EXPECT_EQ(gh_calls(), (std::vector<Lines>{
                            {"pr", "list", "--limit", "10"},
                            {"pr", "list", "--limit", "10"},
                            {"pr", "diff"},
                            {"pr", "diff", "7"},
                            {"pr", "create", "--title", "Fix the \"thing\"", "--fill"},
                            {"pr", "create", "--title", "Tavio Code: changes", "--fill"},
                            {"pr", "view"},
                            {"pr", "checkout", "9"},
                            {"issue", "list", "--limit", "10"},
                            {"issue", "view", "12"},
                            {"issue", "create", "--title", "Crash on start", "--body", "Created via Tavio Code"},
                            {"issue", "create", "--title", "New issue from Tavio Code", "--body",
                             "Created via Tavio Code"},
                        }));
}

TEST_F(CommandsTest, ReviewOfAPullRequestAndAMissingGh) {
  TempProject p;
  chat_.add_step(text_step("ok"));
  Client c(server_.port());
  open_project(c, p);
  bin_.write("pr-diff.out", "diff --git a/x b/x\n-old\n+new\n");
  EXPECT_EQ(turn(c, "/review 5").back()["type"], "done");
  EXPECT_EQ(gh_calls(), (std::vector<Lines>{{"pr", "diff", "5"}}));
  // The same request as for a local diff, only with the text from `gh` in place of git's. The
  // command ends in a turn, not in a result.
  EXPECT_EQ(last_request_user_text(),
            "[CODE REVIEW \u2014 analise este diff e aponte bugs, melhorias e problemas de seguranca]\n\n"
            "diff --git a/x b/x\n-old\n+new");

  // The server shares this process's environment, so the change reaches it at once. The machine's
  // own path must not hold a `gh` either.
  setenv("PATH", old_path_.c_str(), 1);  // no gh on the search path
  const std::string missing = text(c, "/pr");
  EXPECT_EQ(missing.substr(0, 6), "Erro: ");
  EXPECT_NE(missing.find("gh"), std::string::npos);
  // The missing program is found before a turn starts, so the answer is an ordinary command reply,
  // which `text` waits for.
  EXPECT_EQ(text(c, "/review 5").substr(0, 6), "Erro: ");
}

// Complete commands this time, so the check for a project is reached. It stops them before a
// program is started in some other folder, and the empty log confirms that for `gh`.
TEST_F(CommandsTest, ProgramsNeedAnOpenProject) {
  Client c(server_.port());
  for (const char* input : {"/status", "/git status", "/test", "/lint", "/pr"}) {
    EXPECT_EQ(text(c, input), "Erro: nenhum projeto aberto") << input;
  }
  EXPECT_TRUE(gh_calls().empty());
}

}  // namespace
}  // namespace tavio::testing
