/*
 * Pins down the exact result texts of the tools, since these texts are what the model reads. Most
 * tests build a temporary project, send calls through execute_tool and compare whole strings; the
 * shell tests mostly call tool_run_shell directly, which lets them choose the time limit and the
 * caller. Many tests are tables of cases run by one loop, with the failing input printed. The
 * sandbox tests change state shared by the whole process, the TMPDIR variable and the reported
 * mechanisms, and put it back at their end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/internal.hpp"
#include "tools/test_support.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

using testing::TempProject;
using namespace std::chrono_literals;

// A changed word, a moved tool or a new one in the table fails here, so a change to what the model
// is offered has to be made in both places.
TEST(ToolDefinitions, ExactlyAsSentToTheModel) {
  const char* expected = R"([
 {"type":"function","function":{"name":"list_directory","description":"Lists files and subdirectories in a directory path.",
  "parameters":{"type":"object","properties":{"path":{"type":"string","description":"Absolute path to the directory to list."}},"required":["path"]}}},
 {"type":"function","function":{"name":"read_file","description":"Reads and returns the content of a file.",
  "parameters":{"type":"object","properties":{
    "absolute_path":{"type":"string","description":"Absolute path to the file to read."},
    "offset":{"type":"number","description":"0-based line number to start reading from."},
    "limit":{"type":"number","description":"Maximum number of lines to read."}},"required":["absolute_path"]}}},
 {"type":"function","function":{"name":"grep_search","description":"Search file contents using regex pattern (ripgrep style).",
  "parameters":{"type":"object","properties":{
    "pattern":{"type":"string","description":"Regex pattern to search for."},
    "path":{"type":"string","description":"File or directory to search in. Defaults to project root."},
    "glob":{"type":"string","description":"Glob pattern to filter files (e.g. '*.php')."}},"required":["pattern"]}}},
 {"type":"function","function":{"name":"glob","description":"Find files matching a glob pattern.",
  "parameters":{"type":"object","properties":{
    "pattern":{"type":"string","description":"Glob pattern to match files (e.g. '**/*.php')."},
    "path":{"type":"string","description":"Directory to search in. Defaults to project root."}},"required":["pattern"]}}},
 {"type":"function","function":{"name":"run_shell_command","description":"Execute a shell command and return output.",
  "parameters":{"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute."}},"required":["command"]}}}
])";
  // Parsing and dumping the expected text removes its line breaks and indentation, so only content
  // and array order are compared.
  EXPECT_EQ(agentic_tools().dump(), json::parse(expected).dump());
}

// Covers each way a call can end before or inside a tool: unknown name, staged write, unreadable
// argument text, arguments of the wrong shape, a refused path and a missing argument.
TEST(ExecuteTool, Dispatch) {
  TempProject p;
  p.file("a.txt", "x\n");
  const std::string r = p.root();
  struct Case { std::string name; json args; std::string result; };
  // json("...") is a JSON string holding argument text, which execute_tool must parse; json{{...}}
  // is an object that is already parsed. Both forms of the same call must give the same result.
  const Case cases[] = {
      {"nope", json::object(), "Unknown tool: nope"},
      {"write_file", json{{"path", "w.txt"}, {"content", "x"}}, "PENDING_APPROVAL"},
      {"list_directory", json("{bad"), "Error: invalid JSON arguments: {bad"},
      {"list_directory", json(""), "Error: invalid JSON arguments: "},
      {"list_directory", json(R"({"path": ")" + r + R"("})"), "a.txt (2 bytes)"},
      {"list_directory", json{{"path", r}}, "a.txt (2 bytes)"},
      {"list_directory", json("{}"), "a.txt (2 bytes)"},
      {"list_directory", json(nullptr), "a.txt (2 bytes)"},
      {"list_directory", json{{"path", nullptr}}, "a.txt (2 bytes)"},
      {"list_directory", json("[1]"), "Error executing list_directory: arguments must be a JSON object"},
      {"list_directory", json{{"path", 5}}, "Error executing list_directory: argument 'path' must be a string"},
      {"read_file", json{{"absolute_path", "../x"}},
       "Error executing read_file: Path " + p.base() + "/x is outside project root " + r},
      {"read_file", json{{"absolute_path", "a.txt"}, {"offset", "one"}},
       "Error executing read_file: argument 'offset' must be a whole number, not \"one\""},
      {"grep_search", json::object(), "Error executing grep_search: missing argument 'pattern'"},
  };
  for (const auto& c : cases) EXPECT_EQ(execute_tool(c.name, c.args, r), c.result) << c.name << " " << c.args.dump();
  // The write_file call above only answered with its marker and wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(p.path("w.txt")));
}

// Which calls run without a hand-over to a worker: only small, bounded looks at one folder or
// file, and calls that fail at once; never tree walks or programs.
TEST(ExecuteTool, QuickCalls) {
  TempProject p;
  p.file("small.txt", "x\n");
  // Exactly at the limit, which still counts as quick; the next file is one byte over it.
  p.file("limit.txt", std::string(QUICK_FILE_BYTES, 'l'));
  p.file("large.txt", std::string(QUICK_FILE_BYTES + 1, 'L'));
  p.dir("sub");
  // Too large to be quick by its size, so a true result for it can only come from the check that
  // the path leaves the project.
  TempProject::write(p.base() + "/large_outside.txt", std::string(QUICK_FILE_BYTES + 1, 'O'));
  struct Case { std::string name; json args; bool quick; };
  const Case cases[] = {
      {"list_directory", json{{"path", "sub"}}, true},
      {"list_directory", json::object(), true},                    // the project root
      {"list_directory", json{{"path", "missing"}}, true},         // "Directory not found" at once
      {"list_directory", json{{"path", "small.txt"}}, true},
      {"list_directory", json{{"path", "../.."}}, true},           // refused at once
      {"list_directory", json{{"path", 5}}, true},                 // wrong kind: fails at once
      {"read_file", json{{"absolute_path", "small.txt"}}, true},
      {"read_file", json{{"absolute_path", "limit.txt"}}, true},
      {"read_file", json{{"absolute_path", "large.txt"}}, false},
      {"read_file", json{{"absolute_path", p.root() + "/large.txt"}}, false},
      {"read_file", json{{"absolute_path", "sub"}}, true},         // "File not found" at once
      {"read_file", json{{"absolute_path", "../large_outside.txt"}}, true},  // refused at once
      {"read_file", json{{"absolute_path", p.base() + "/large_outside.txt"}}, true},
      {"grep_search", json{{"pattern", "x"}}, false},
      {"glob", json{{"pattern", "*.txt"}}, false},
      {"run_shell_command", json{{"command", "true"}}, false},
      {"nope", json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quick_call(c.name, c.args, p.root()), c.quick) << c.name << " " << c.args.dump();
}

// Entries are sorted by name with files and folders mixed, folders end in "/", and an empty folder
// has its own text.
TEST(ListDirectory, Texts) {
  TempProject p;
  p.file("b.txt", "12345");
  p.file("A.md", "");
  // The listing below leaves this dot file out.
  p.file(".env", "secret");
  p.file("sub/x", "");
  // Links are listed by what they point to: to_file shows the 5 bytes of b.txt, and to_dir gets
  // the "/" of a folder.
  p.link("to_file", "b.txt");
  p.link("to_dir", "sub");
  p.dir("empty");
  const auto list = [&](const std::string& path) { return execute_tool("list_directory", json{{"path", path}}, p.root()); };
  EXPECT_EQ(list(p.root()), "A.md (0 bytes)\nb.txt (5 bytes)\nempty/\nsub/\nto_dir/\nto_file (5 bytes)");
  EXPECT_EQ(list("empty"), "(empty directory)");
  EXPECT_EQ(list("b.txt"), "Directory not found: " + p.root() + "/b.txt");
  EXPECT_EQ(list("missing"), "Directory not found: " + p.root() + "/missing");
  // The root's parent is refused with both paths resolved, so ".." appears as the base folder.
  EXPECT_EQ(list(".."), "Error executing list_directory: Path " + p.base() + " is outside project root " + p.root());
  // Added only now, because a link without a target makes the whole listing of its folder fail,
  // not just its own entry.
  p.link("sub/dangling", "nowhere");
  EXPECT_EQ(list("sub"), "Error executing list_directory: " + p.root() + "/sub/dangling: No such file or directory");
}

TEST(ListDirectory, FirstHundredEntriesOnly) {
  TempProject p;
  // The numbers 1000 to 1149 all have four digits, so name order equals number order and the
  // hundredth entry is f1099.
  for (int i = 0; i < 150; ++i) p.file("d/f" + std::to_string(1000 + i), "");
  const std::string out = execute_tool("list_directory", json{{"path", "d"}}, p.root());
  // 99 line breaks separate 100 entries, with none after the last.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 99);
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "f1099 (0 bytes)");
}

// Numbers the lines from 1, so each line's text shows which line number it must be displayed with.
std::string lines_file(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Without offset and limit a read shows the first 500 lines, while the header still gives the full
// count of 1000.
TEST(ReadFile, DefaultWindowOfFiveHundredLines) {
  TempProject p;
  p.file("big.txt", lines_file(1000));
  const std::string out = execute_tool("read_file", json{{"absolute_path", p.path("big.txt")}}, p.root());
  std::istringstream in(out);
  std::string first, line, last;
  std::getline(in, first);
  EXPECT_EQ(first, "File: " + p.path("big.txt") + " (1000 lines, showing 1-500)");
  int count = 0;
  // The header line is already taken, so this loop counts only numbered file lines.
  while (std::getline(in, line)) {
    if (count == 0) {
      EXPECT_EQ(line, "   1 | line 1");
    }
    last = line;
    ++count;
  }
  EXPECT_EQ(count, 500);
  EXPECT_EQ(last, " 500 | line 500");
}

TEST(ReadFile, OffsetsLimitsAndNumbers) {
  TempProject p;
  p.file("f.txt", lines_file(5));
  const std::string head = "File: " + p.path("f.txt") + " (5 lines, showing ";
  struct Case { json offset, limit; std::string result; };
  const Case cases[] = {
      {1, 2, head + "2-3)\n   2 | line 2\n   3 | line 3\n"},
      {"1", "2", head + "2-3)\n   2 | line 2\n   3 | line 3\n"},
      {"+1", 2.9, head + "2-3)\n   2 | line 2\n   3 | line 3\n"},
      {1.7, -2.5, head + "2--1)\n   2 | line 2\n   3 | line 3\n   4 | line 4\n"},
      {3, 100, head + "4-5)\n   4 | line 4\n   5 | line 5\n"},
      {9, 2, head + "10-5)\n"},
      {-2, 500, head + "-1-5)\n  -1 | line 4\n   0 | line 5\n"},
      {-2, 1, head + "-1--1)\n  -1 | line 4\n"},
      {0, 0, head + "1-0)\n"},
      {nullptr, nullptr, head + "1-5)\n   1 | line 1\n   2 | line 2\n   3 | line 3\n   4 | line 4\n   5 | line 5\n"},
  };
  for (const auto& c : cases) {
    const json args = {{"absolute_path", "f.txt"}, {"offset", c.offset}, {"limit", c.limit}};
    EXPECT_EQ(execute_tool("read_file", args, p.root()), c.result) << args.dump();
  }
  // Text must be a whole number, so "1.5" is refused although the JSON number 1.7 is accepted and
  // cut.
  for (const json& bad : {json("1.5"), json("x"), json(true), json::array(), json(""), json("-")}) {
    const std::string out = execute_tool("read_file", json{{"absolute_path", "f.txt"}, {"offset", bad}}, p.root());
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // message quotes the bad value.
    EXPECT_EQ(out.rfind("Error executing read_file: argument 'offset' must be a whole number", 0), 0u) << out;
  }
}

// Covers empty files, mixed line endings, invalid UTF-8, a missing final newline and five-digit
// line numbers.
TEST(ReadFile, TextForms) {
  TempProject p;
  p.file("empty.txt", "");
  p.file("crlf.txt", "a\r\nb\rc\n");
  p.file("bad.txt", "ok\xFF\n");
  p.file("last.txt", "no end");
  p.file("wide.txt", lines_file(10002));
  // `extra` is taken by value, so adding the path does not change the caller's object.
  const auto read = [&](const std::string& f, json extra = json::object()) {
    extra["absolute_path"] = f;
    return execute_tool("read_file", extra, p.root());
  };
  EXPECT_EQ(read("empty.txt"), "File: " + p.path("empty.txt") + " (0 lines, showing 1-0)\n");
  // "\r\n" and a lone "\r" each end one line, which makes three lines.
  EXPECT_EQ(read("crlf.txt"), "File: " + p.path("crlf.txt") + " (3 lines, showing 1-3)\n   1 | a\n   2 | b\n   3 | c\n");
  // The byte FF is not valid UTF-8 and comes back as the replacement character U+FFFD, the bytes
  // EF BF BD.
  EXPECT_EQ(read("bad.txt"), "File: " + p.path("bad.txt") + " (1 lines, showing 1-1)\n   1 | ok\xEF\xBF\xBD\n");
  // The result ends without a newline, just as the file does.
  EXPECT_EQ(read("last.txt"), "File: " + p.path("last.txt") + " (1 lines, showing 1-1)\n   1 | no end");
  // Numbers are padded to four columns; a fifth digit widens the column instead of being cut.
  EXPECT_EQ(read("wide.txt", {{"offset", 9999}, {"limit", 2}}),
            "File: " + p.path("wide.txt") + " (10002 lines, showing 10000-10001)\n10000 | line 10000\n10001 | line 10001\n");
  EXPECT_EQ(read("missing.txt"), "File not found: " + p.path("missing.txt"));
  // A missing path resolves to the root, which is a folder and so not a file that can be read.
  EXPECT_EQ(execute_tool("read_file", json::object(), p.root()), "File not found: " + p.root());
  // The link's own path lies inside the project, but confinement goes by the resolved target,
  // which the message names. The link may be created before its target exists.
  p.link("escape", p.base() + "/secret.txt");
  TempProject::write(p.base() + "/secret.txt", "s\n");
  EXPECT_EQ(read("escape"), "Error executing read_file: Path " + p.base() + "/secret.txt is outside project root " + p.root());
}

// Runs a command as the user's own: the default caller has mode off, so nothing here depends on a
// sandbox.
std::string shell(const std::string& command, const std::string& root,
                  std::chrono::milliseconds limit = detail::SHELL_TIME_LIMIT) {
  return detail::tool_run_shell(json{{"command", command}}, root, limit);
}

// Fixes how stdout, stderr and failures are joined into one text.
TEST(RunShell, OutputsAndTexts) {
  TempProject p;
  const std::string r = p.root();
  std::string many, cut;
  // Each of these characters takes two bytes, so a limit counted in bytes would keep only 2500 of
  // them instead of 5000.
  for (int i = 0; i < 6000; ++i) many += "\xC3\xA9";
  for (int i = 0; i < 5000; ++i) cut += "\xC3\xA9";
  struct Case { std::string command, result; };
  // A newline goes before stderr even when stdout is empty or already ends in one, hence
  // "out\n\nerr\n" and "\nerr\n". The shell's printf turns \377 into the byte FF, and \303 into a
  // lead byte with nothing after it. "pwd" can be compared with the root because TempProject
  // resolves its path first.
  const Case cases[] = {
      {"echo hi", "hi\n"},
      {"echo out; echo err >&2", "out\n\nerr\n"},
      {"echo err >&2", "\nerr\n"},
      {"true", "(no output)"},
      {"echo x; exit 3", "x\n"},
      {"pwd", r + "\n"},
      {"printf '\\377'", "Error: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"printf ok; printf '\\303' >&2", "Error: 'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data"},
      {"printf '" + many + "'", cut},
      {"", "No command provided"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell(c.command, r), c.result) << c.command;
  EXPECT_EQ(execute_tool("run_shell_command", json::object(), r), "No command provided");
  EXPECT_EQ(execute_tool("run_shell_command", json{{"command", "echo via dispatch"}}, r), "via dispatch\n");
  // A working folder that does not exist keeps the command from starting, and the error names the
  // folder.
  EXPECT_EQ(shell("true", p.path("missing")), "Error: " + p.path("missing") + ": No such file or directory");
}

// A refusal quotes the whole command and comes before any process is started.
TEST(RunShell, DangerousCommandsAreRefused) {
  TempProject p;
  for (const std::string c : {"rm -rf /", "sudo rm -rf /home", "mkfs.ext4 /dev/sda1", "dd if=/dev/zero of=x",
                              "ls 2> /dev/null", "echo x > /dev/sda"}) {
    EXPECT_EQ(shell(c, p.root()), "Blocked dangerous command: " + c);
  }
  // Near misses run.
  for (const std::string c : {"echo rm -rf ./build", "echo DD IF=x", "echo x >/dev/null"}) {
    // These three do run: "./build" does not begin with "/", the match is case-sensitive, and
    // ">/dev/null" lacks the space of the listed pattern. Only the absence of a refusal is
    // checked, not their output.
    EXPECT_NE(shell(c, p.root()).rfind("Blocked", 0), 0u) << c;
  }
}

// A command the model runs in the sandbox: a failure ends with one line naming the sandbox, its
// mode and what it refuses, in the session's language; a success, or a command of the user's
// (mode off), ends as before. Runs with the mechanisms this system has.
TEST(RunShell, SandboxNoteAfterAFailedConfinedCommand) {
  const process::SandboxMechanisms here = process::sandbox_mechanisms();
  // Without a mechanism each confined call would return the unavailable text, so there would be no
  // note to test.
  if (here.landlock_abi == 0 && here.bwrap.empty()) GTEST_SKIP() << "no sandbox mechanism here: " << here.why_not;
  // The temporary folder the sandbox opens is one of the test's own, not the one `outside` is in.
  TempProject p, tmp;
  // Must be a project of its own: a folder inside `p` or `tmp` would be writable in the sandbox,
  // and the refusal below would not happen.
  const TempProject outside;
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string kept = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.root().c_str(), 1);
  // tool_run_shell reads the sandbox places from the environment on each call, so TMPDIR has to be
  // set before the first run.
  const auto run = [&](const std::string& command, process::SandboxMode mode, const std::string& locale) {
    return detail::tool_run_shell(json{{"command", command}}, p.root(), detail::SHELL_TIME_LIMIT, {}, Caller{mode, locale});
  };
  const std::string refused = "echo x > " + outside.path("w.txt");
  // The shell cannot open the file for the redirection, so echo never runs and the status 2 is the
  // shell's own.
  const std::string pt_project = run(refused, process::SandboxMode::project, "pt_BR");
  EXPECT_TRUE(pt_project.ends_with(
      "\n[Sandbox project: o comando saiu com status 2; escrita fora do projeto, da pasta temporaria e dos caches e "
      "recusada]"))
      << pt_project;
  // The shell's own error text is kept, ahead of the note.
  EXPECT_NE(pt_project.find("Permission denied"), std::string::npos) << pt_project;
  EXPECT_FALSE(std::filesystem::exists(outside.path("w.txt")));
  // A failed command without output gets the placeholder first and then the note. Offline mode
  // adds network connections to what is refused.
  EXPECT_EQ(run("exit 4", process::SandboxMode::offline, "en"),
            "(no output)\n[Sandbox offline: the command exited with status 4; writing outside the project, the "
            "temporary folder and the caches is refused, and so are IPv4/IPv6 network connections]");
  // The shell kills itself with signal 9, which is reported as 128 + 9 = 137.
  EXPECT_EQ(run("kill -9 $$", process::SandboxMode::project, "en"),
            "(no output)\n[Sandbox project: the command exited with status 137; writing outside the project, the "
            "temporary folder and the caches is refused]");
  // Writing inside the project is allowed, and a success carries no note.
  EXPECT_EQ(run("echo fine > ok.txt; cat ok.txt", process::SandboxMode::project, "en"), "fine\n");
  EXPECT_EQ(run("echo x; exit 3", process::SandboxMode::off, "en"), "x\n");
  // The same command succeeds unconfined and creates the file, so it has to come after the check
  // that the file does not exist.
  EXPECT_EQ(run(refused, process::SandboxMode::off, "en"), "(no output)");
  EXPECT_TRUE(std::filesystem::exists(outside.path("w.txt")));
  // The environment belongs to the whole process, so later tests need the old value back, or no
  // variable at all if there was none.
  if (old_tmpdir) ::setenv("TMPDIR", kept.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// Where no mechanism works the model's command is refused, unstarted, in the session's
// language; the user's own commands still run.
TEST(RunShell, NoSandboxMechanismRefusesTheModelsCommands) {
  // Replaces the detected mechanisms with none at all, so the refusal can be tested on a system
  // that does have one. The last line clears the override for the tests that follow.
  process::set_sandbox_mechanisms_for_testing(process::SandboxMechanisms{0, false, "", "simulated: nothing here"});
  TempProject p;
  const json args = json{{"command", "touch ran.txt"}};
  EXPECT_EQ(execute_tool("run_shell_command", args, p.root(), {}, Caller{process::SandboxMode::project, "pt_BR"}),
            "Sandbox indisponivel neste sistema; use /sandbox off para executar comandos sem ele");
  EXPECT_EQ(execute_tool("run_shell_command", args, p.root(), {}, Caller{process::SandboxMode::offline, "en"}),
            "Sandbox unavailable on this system; use /sandbox off to run commands without it");
  // The absent file shows that neither refused command was started; the unconfined run below
  // creates it.
  EXPECT_FALSE(std::filesystem::exists(p.path("ran.txt")));
  // A default Caller has mode off, which skips the confinement step altogether; touch prints
  // nothing, hence the placeholder.
  EXPECT_EQ(execute_tool("run_shell_command", args, p.root(), {}, Caller{}), "(no output)");
  EXPECT_TRUE(std::filesystem::exists(p.path("ran.txt")));
  process::set_sandbox_mechanisms_for_testing(std::nullopt);
}

// Polls /proc until the process is gone or a zombie, for up to 500 waits of 10 ms, about 5
// seconds, because a killed process may take a moment to disappear.
bool process_ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain ")" or spaces, so the last ")"
    // is the one that ends it; the state letter follows after one space.
    const auto close = stat.rfind(')');
    // An empty read means the entry is gone. "Z" is a process that has ended but has not yet been
    // collected by its parent, which counts as ended too.
    if (stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Killing only the shell would leave its background child running, so the test follows that child
// by its process id.
TEST(RunShell, TimeOutKillsTheCommandAndItsBackgroundChild) {
  TempProject p;
  // The shell finishes at once, but its background sleep inherits the output streams, and the call
  // still ends by timing out. The id is written to a file because the result of a timed-out call
  // contains no output.
  EXPECT_EQ(shell("sleep 30 & echo $! > bg.pid; echo started", p.root(), 300ms), "Command timed out (30s limit)");
  const pid_t pid = std::stoi(TempProject::read(p.path("bg.pid")));
  EXPECT_TRUE(process_ended(pid));
  // The plain case, with the sleep in the foreground.
  EXPECT_EQ(shell("sleep 30", p.root(), 200ms), "Command timed out (30s limit)");
}

}  // namespace
}  // namespace tavio::tools
