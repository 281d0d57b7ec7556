// The pure parts of the slash commands: the help text, the project listings, the folder walk
// of /add, the session file, the lint error lines and the head of a download.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "commands/context_commands.hpp"
#include "commands/help.hpp"
#include "commands/runner.hpp"
#include "commands/session_file.hpp"
#include "testing/temp_project.hpp"

namespace fs = std::filesystem;

namespace tavio::commands {
namespace {

using Lines = std::vector<std::string>;

// The whole text is pinned, so adding or rewording a command means changing this string too.
// Descriptions begin after a 17-character command column. `/read_only <path>` fills all 17, so its
// description starts one column further right. The text ends without a newline, and the WebSocket
// dispatch test checks the same beginning and end.
TEST(HelpText, IsTheFixedTextWithItsColumns) {
  const std::string expected =
      "Comandos disponiveis:\n"
      "\n"
      "Sessao:\n"
      "  /clear           Limpa historico de conversa\n"
      "  /reset           Limpa conversa + contexto + edits\n"
      "  /new             Nova conversa (mantendo projeto e RAG)\n"
      "  /compact [foco]  Compacta contexto\n"
      "  /save [path]     Salva sessao em arquivo\n"
      "  /load [path]     Carrega sessao de arquivo\n"
      "  /sessions        Lista as conversas salvas do projeto\n"
      "  /resume [n]      Retoma uma conversa salva\n"
      "  /rewind [N]      Volta para antes da mensagem N (arquivos tambem)\n"
      "  /tokens          Uso estimado de tokens\n"
      "  /settings        Mostra configuracoes atuais\n"
      "  /exit            Sair do app\n"
      "\n"
      "Contexto:\n"
      "  /add <path>      Adiciona arquivo(s) ao contexto\n"
      "  /drop [path]     Remove arquivo(s) do contexto\n"
      "  /read_only <path> Adiciona como referencia (sem editar)\n"
      "  /context         Lista arquivos no contexto\n"
      "  /ls              Lista arquivos do projeto\n"
      "  /map             Mapa completo do repositorio\n"
      "  /rag             Indexa projeto (busca inteligente)\n"
      "  /mcp             Gerencia servidores MCP (add/remove/list)\n"
      "  /web <url>       Busca conteudo de URL\n"
      "\n"
      "Codigo:\n"
      "  /code <msg>      Gera/edita codigo (modo padrao)\n"
      "  /architect <msg> Planeja arquitetura antes de codar\n"
      "  /ask <msg>       Pergunta sem editar arquivos\n"
      "  /diff            Mostra ultimo diff pendente\n"
      "  /test [cmd]      Roda testes (default: phpunit)\n"
      "  /lint [cmd]      Roda linter (default: php -l)\n"
      "  /run <cmd>       Executa comando shell\n"
      "  /sandbox [modo]  Confina comandos do modelo (project/offline/off)\n"
      "  /copy            Copia ultima resposta\n"
      "  /copy_context    Copia contexto como markdown\n"
      "\n"
      "Git:\n"
      "  /git <cmd>       Executa comando git\n"
      "  /status          Git status\n"
      "  /log [n]         Git log (default: 10)\n"
      "  /commit [msg]    Faz commit das mudancas\n"
      "  /undo            Desfaz ultimo commit\n"
      "  /push [remote]   Push pro remoto\n"
      "  /pull            Pull do remoto\n"
      "  /branch          Gerencia branches (list/create/switch)\n"
      "  /stash           Git stash (pop/list/drop)\n"
      "  /review [pr]     Code review de diff ou PR\n"
      "\n"
      "GitHub:\n"
      "  /pr              Pull Requests (list/create/view/diff/checkout)\n"
      "  /issue           Issues (list/view/create)\n"
      "\n"
      "Modelo:\n"
      "  /model [nome]    Troca modelo\n"
      "  /models          Lista modelos disponiveis\n"
      "\n"
      "  /help            Mostra esta ajuda";
  EXPECT_EQ(help_text(), expected);
}

TEST(ArgumentWords, FollowTheFixedArgumentsWithoutExpansion) {
  struct Case {
    const char* text;
    Lines argv;
  };
  // Empty text adds no word at all, not an empty one. In the last row the operators stand between
  // blanks, so `;`, `|` and `>` each arrive as a plain argument, and `$HOME` and `$(id)` keep
  // their spelling.
  const Case cases[] = {
      {"", {"git", "log"}},
      {"--oneline -3", {"git", "log", "--oneline", "-3"}},
      {"-m 'two words' \"it's\" a\\ b", {"git", "log", "-m", "two words", "it's", "a b"}},
      {"$HOME ~ *.php ; rm -rf x | cat > y `id` $(id)",
       {"git", "log", "$HOME", "~", "*.php", ";", "rm", "-rf", "x", "|", "cat", ">", "y", "`id`", "$(id)"}},
  };
  for (const auto& c : cases) {
    const ArgvOrError a = argv_with_words({"git", "log"}, c.text);
    EXPECT_EQ(a.error, "") << c.text;
    EXPECT_EQ(a.argv, c.argv) << c.text;
  }
  // An open quote fails the whole split, even after a complete word such as `ok`. The fixed `git`
  // is missing from the result as well, so a caller can't run a shortened command by mistake.
  for (const char* open : {"'abc", "\"abc", "ok 'a b"}) {
    const ArgvOrError a = argv_with_words({"git"}, open);
    EXPECT_EQ(a.error, "No closing quotation") << open;
    EXPECT_TRUE(a.argv.empty()) << open;  // nothing to run
  }
}

// Builds a leaf and leaves `is_directory` at its default, which the listings count as a file. The
// default size of 10 is below the limit from which the map prints a size.
tools::FileTreeNode file(std::string name, std::string path, std::uintmax_t size = 10) {
  tools::FileTreeNode n;
  n.name = std::move(name);
  n.path = std::move(path);
  n.size = size;
  return n;
}

// Children stay in the order given. The listings print them in that order too, so a test's
// expected lines follow the way its tree is written.
tools::FileTreeNode folder(std::string name, std::string path, std::vector<tools::FileTreeNode> children) {
  tools::FileTreeNode n;
  n.name = std::move(name);
  n.path = std::move(path);
  n.is_directory = true;
  n.children = std::move(children);
  return n;
}

// The sizes sit on the edges of the map's rounding: 1024 shows nothing, 1025 and 2047 both show
// 1KB, and 5 MiB plus one byte shows 5120KB. The tree is static so that the returned reference
// stays valid.
const std::vector<tools::FileTreeNode>& sample_tree() {
  static const std::vector<tools::FileTreeNode> tree = {
      folder("src", "src",
             {folder("lib", "src/lib", {file("util.php", "src/lib/util.php", 1024)}),
              file("main.php", "src/main.php", 1025)}),
      folder("empty", "empty", {}),
      file("big.bin", "big.bin", 2047),
      file("huge.bin", "huge.bin", 5 * 1024 * 1024 + 1),
  };
  return tree;
}

// A mark needs the exact path: `src/lib` marks the folder but not `src/lib/util.php` below it. A
// context path that isn't in the tree adds no line.
TEST(ProjectListings, LsIndentsAndMarksContextPaths) {
  const std::set<std::string> context = {"src/lib", "src/main.php", "not/in/tree"};
  EXPECT_EQ(ls_lines(sample_tree(), context),
            (Lines{"src", "  lib [ctx]", "    util.php", "  main.php [ctx]", "empty", "big.bin", "huge.bin"}));
  EXPECT_TRUE(ls_lines({}, context).empty());
}

// Folders get a trailing slash and no size. Sizes are whole kilobytes rounded down, so 2047 bytes
// give 2047 / 1024 = 1.
TEST(ProjectListings, MapShowsSizesAboveOneKilobyteAndCountsEveryLine) {
  const ProjectMap map = map_lines(sample_tree());
  EXPECT_EQ(map.lines, (Lines{"src/", "  lib/", "    util.php", "  main.php (1KB)", "empty/", "big.bin (1KB)",
                              "huge.bin (5120KB)"}));
  EXPECT_EQ(map.files, 4u);
  EXPECT_EQ(map.folders, 3u);
  // Lines are joined by newlines with none after the last. An empty project therefore ends right
  // after the blank line of the heading.
  EXPECT_EQ(map_reply(map), "Mapa do projeto: 4 arquivos, 3 diretorios\n\n" + map.lines[0] + "\n" + map.lines[1] +
                                "\n" + map.lines[2] + "\n" + map.lines[3] + "\n" + map.lines[4] + "\n" +
                                map.lines[5] + "\n" + map.lines[6]);
  EXPECT_EQ(map_reply(map_lines({})), "Mapa do projeto: 0 arquivos, 0 diretorios\n\n");
}

// 150 folders with one file each make 300 lines, more than the reply shows. The heading must still
// count all 150 files and 150 folders.
TEST(ProjectListings, MapReplyShowsTwoHundredLinesButCountsAll) {
  std::vector<tools::FileTreeNode> many;
  for (int i = 0; i < 150; ++i) {
    const std::string d = "d" + std::to_string(i);
    many.push_back(folder(d, d, {file("f.txt", d + "/f.txt")}));
  }
  const std::string reply = map_reply(map_lines(many));
  const std::string header = "Mapa do projeto: 150 arquivos, 150 diretorios\n\n";
  ASSERT_EQ(reply.substr(0, header.size()), header);
  const std::string body = reply.substr(header.size());
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 199);
  EXPECT_EQ(body.substr(body.rfind('\n') + 1), "  f.txt");  // line 200: the file of d99
  EXPECT_NE(body.find("d99/"), std::string::npos);
  EXPECT_EQ(body.find("d100/"), std::string::npos);
}

// `vendors/y.php` is left out just like `vendor/x.php`, and `.github/ci.yml` and `.gitignore` go
// too, because a skip word matches anywhere in the path. A leading dot alone excludes nothing:
// `.hidden/h.txt` stays.
TEST(AddFolder, SkipWordsAreSubstringsOfTheRelativePath) {
  testing::TempProject p({{"docs/readme.md", "r"},
                          {".github/ci.yml", "c"},
                          {"vendor/x.php", "x"},
                          {"vendors/y.php", "y"},
                          {".gitignore", "g"},
                          {"node_modules/m/index.js", "m"},
                          {"src/__pycache__/a.pyc", "a"},
                          {"src/a.php", "a"},
                          {".hidden/h.txt", "h"},
                          {"top.txt", "t"}});
  std::vector<std::string> files = add_folder_files(p.root(), p.root());
  // A folder's own files come before anything in its sub-folders.
  const auto pos = [&](const std::string& f) { return std::find(files.begin(), files.end(), f) - files.begin(); };
  // `std::find` gives the end for a missing name, so this line alone would pass if
  // `docs/readme.md` were absent. The full comparison after the sort catches that. Sorting also
  // leaves the remaining walk order open.
  EXPECT_LT(pos("top.txt"), pos("docs/readme.md"));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Lines{".hidden/h.txt", "docs/readme.md", "src/a.php", "top.txt"}));

  // The walk starts in `src`, but names are still relative to the project root, the form the
  // context list uses.
  EXPECT_EQ(add_folder_files(p.path("src"), p.root()), (Lines{"src/a.php"}));
}

TEST(AddFolder, DoesNotFollowLinkedFoldersAndNamesOutsidePathsFromTheProject) {
  testing::TempProject outside({{"o.txt", "o"}});
  testing::TempProject p({{"in/a.txt", "a"}});
  // If the walk followed this link, `in/link/o.txt` would show up in the result.
  fs::create_directory_symlink(outside.root(), p.path("in/link"));
  EXPECT_EQ(add_folder_files(p.path("in"), p.root()), (Lines{"in/a.txt"}));

  // How many `../` steps are needed depends on where the temporary folders lie, so only the start
  // is fixed. Joining the result to the root and resolving it must lead back to the same file.
  const std::string rel = project_relative(outside.path("o.txt"), p.root());
  EXPECT_EQ(rel.substr(0, 3), "../");
  EXPECT_EQ(fs::weakly_canonical(fs::path(p.root()) / rel), fs::path(outside.path("o.txt")));
  // `src` doesn't exist in this project, so `..` is resolved without needing the folder on disk.
  // An absolute path ignores the project and only loses its trailing slash.
  EXPECT_EQ(resolve_user_path("src/../a.txt", p.root()), p.path("a.txt"));
  EXPECT_EQ(resolve_user_path("/abs/x/", p.root()), "/abs/x");
}

// The expected text depends on member order: messages keep the order in which their members were
// inserted, while context files come out sorted because they are held in a set.
TEST(SessionFile, WritesMembersInOrderWithEscapesAndReadsBack) {
  SessionState s;
  s.project_path = "/proj/caf\xC3\xA9";
  s.context_files = {"b.php", "a.php"};
  s.messages = json::array();
  s.messages.push_back(json{{"role", "user"}, {"content", "ol\xC3\xA1 \xF0\x9F\x98\x80"}});
  json call = json::object();
  call["role"] = "assistant";
  // A null content has to be written as `null` and read back as such, not dropped or turned into
  // an empty string.
  call["content"] = nullptr;
  call["tool_calls"] = json::array({json{{"id", "c1"},
                                         {"type", "function"},
                                         {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}}});
  s.messages.push_back(call);
  s.messages.push_back(json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}});

  const std::string text = session_file_text(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"project_path\": \"/proj/caf\\u00e9\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"ol\\u00e1 \\ud83d\\ude00\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": null,\n"
            "      \"tool_calls\": [\n"
            "        {\n"
            "          \"id\": \"c1\",\n"
            "          \"type\": \"function\",\n"
            "          \"function\": {\n"
            "            \"name\": \"read_file\",\n"
            "            \"arguments\": \"{\\\"path\\\":\\\"a\\\"}\"\n"
            "          }\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"tool\",\n"
            "      \"tool_call_id\": \"c1\",\n"
            "      \"content\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"context_files\": [\n"
            "    \"a.php\",\n"
            "    \"b.php\"\n"
            "  ]\n"
            "}");

  // The target starts with other contents to show the two different rules: the old message is
  // replaced, while `z.php` survives next to the files read in.
  SessionState loaded;
  loaded.context_files = {"a.php", "z.php"};
  loaded.messages.push_back(json{{"role", "user"}, {"content", "old"}});
  EXPECT_EQ(apply_session_file(json::parse(text), loaded), "");
  EXPECT_EQ(loaded.messages, s.messages);
  EXPECT_EQ(loaded.context_files, (std::set<std::string>{"a.php", "b.php", "z.php"}));  // a union
  EXPECT_EQ(loaded.project_path, "");  // the file's project is not taken
}

TEST(SessionFile, MissingMembersAndWrongShapes) {
  SessionState s;
  s.messages.push_back(json{{"role", "user"}, {"content", "keep?"}});
  s.context_files = {"kept.php"};
  EXPECT_EQ(apply_session_file(json::parse(R"({"context_files": ["n.php"]})"), s), "");
  EXPECT_TRUE(s.messages.empty());  // no `messages`: an empty history
  EXPECT_EQ(s.context_files, (std::set<std::string>{"kept.php", "n.php"}));

  // A missing `messages` is accepted, but an explicit null is not. In the last two rows `messages`
  // is valid and only `context_files` is wrong, so everything must be checked before the first
  // member is assigned.
  const char* wrong[] = {
      R"([1, 2])",
      R"({"messages": "hello"})",
      R"({"messages": null})",
      R"({"messages": [1]})",
      R"({"messages": [], "context_files": "a.php"})",
      R"({"messages": [], "context_files": [1]})",
  };
  for (const char* text : wrong) {
    SessionState t;
    t.messages.push_back(json{{"role", "user"}, {"content", "before"}});
    t.context_files = {"before.php"};
    // An empty string means success. The wording of the error is left open here.
    EXPECT_NE(apply_session_file(json::parse(text), t), "") << text;
    EXPECT_EQ(t.messages.size(), 1u) << text;  // nothing changes
    EXPECT_EQ(t.context_files, (std::set<std::string>{"before.php"})) << text;
  }

  // Without an argument the file goes into the project, or to a bare relative name when no project
  // is open. A given path is used as typed and is not joined to the project.
  EXPECT_EQ(session_file_path("", ""), ".tavio-session.json");
  EXPECT_EQ(session_file_path("", "/p"), "/p/.tavio-session.json");
  EXPECT_EQ(session_file_path("rel/s.json", "/p"), "rel/s.json");  // from the agent's directory
}

// The match is a plain substring search, so `No syntax errors detected` and `terrorist.php` count
// as well. Six of the eight lines are kept, among them the last one, which has no newline.
TEST(Lint, ErrorLinesHoldErrorOrFatalInAnyCase) {
  const std::string output =
      "PHP Parse error:  syntax error, unexpected '}' in src/a.php on line 3\n"
      "Errors parsing src/a.php\n"
      "No syntax errors detected in src/b.php\n"
      "PHP FATAL: out of memory\n"
      "terrorist.php ok\n"
      "all good\n"
      "\n"
      "Fatal";
  EXPECT_EQ(lint_error_lines(output),
            (Lines{"PHP Parse error:  syntax error, unexpected '}' in src/a.php on line 3", "Errors parsing src/a.php",
                   "No syntax errors detected in src/b.php", "PHP FATAL: out of memory", "terrorist.php ok", "Fatal"}));
  EXPECT_TRUE(lint_error_lines("").empty());
  EXPECT_TRUE(lint_error_lines("clean\r\nok").empty());
}

// A line that starts with `php -l` gives its last word, or `src` when nothing follows. The start
// is compared as characters, so `-lf` passes but a leading blank doesn't. An empty result means
// the line isn't of this form.
TEST(Lint, TargetOfThePhpForm) {
  struct Case {
    const char* text;
    const char* target;
  };
  const Case cases[] = {
      {"php -l src/", "src/"}, {"php -l", "src"},   {"php -l app", "app"},  {"php -l a b", "b"},
      {"php -lf x y", "y"},    {"phpunit", ""},     {" php -l x y", ""},    {"eslint .", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lint_target(c.text), c.target) << c.text;
}

// The text is cut at a byte limit first and only the kept part is checked. An incomplete character
// at the very end is dropped, while an invalid byte before that makes the call fail.
TEST(DownloadHead, DropsACharacterCutAtTheEndAndRefusesInvalidText) {
  std::string out;
  EXPECT_TRUE(utf8_head("abc", 10, out));
  EXPECT_EQ(out, "abc");
  // Three bytes keep `ab` and the lead byte `\xC3`, which is dropped because its second byte is
  // past the cut. With a limit of 4 the character is complete and stays.
  EXPECT_TRUE(utf8_head("ab\xC3\xA9z", 3, out));  // é would be split
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(utf8_head("ab\xC3\xA9z", 4, out));
  EXPECT_EQ(out, "ab\xC3\xA9");
  EXPECT_TRUE(utf8_head("a\xF0\x9F\x98\x80", 4, out));  // 4-byte character, 3 bytes kept
  EXPECT_EQ(out, "a");
  EXPECT_TRUE(utf8_head("ok\xFF\xFF", 2, out));  // invalid bytes past the cut are never read
  EXPECT_EQ(out, "ok");
  EXPECT_FALSE(utf8_head("a\xFFz", 10, out));
  // The kept part is `a\xFF\x80`. No valid lead byte comes before `\x80`, so this is broken text
  // and must not be trimmed to `a`.
  EXPECT_FALSE(utf8_head("a\xFF\x80z", 3, out));  // a stray continuation byte is not a cut character
}

}  // namespace
}  // namespace tavio::commands
