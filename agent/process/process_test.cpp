/*
 * Runs real programs such as sh, cat and sleep through run_process and compares the whole result
 * with what is expected: the bytes of both streams, the exit code or signal, the start error and
 * the time-out and stop flags. Specs come from argv_spec, which involves no shell, or from
 * shell_spec. Where a process group must die, the shell writes process numbers to a file in a
 * temporary directory, and process_ended looks each one up in /proc, because the result alone
 * can't show that background children are gone. The last table pins the exact wording of
 * utf8_error.
 */
#include "process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace tavio::process {
namespace {

using namespace std::chrono_literals;

// The other fields keep their defaults, so the program reads /dev/null and has no time limit
// unless a test sets one.
ProcessSpec argv_spec(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

std::string temp_dir() {
  char tmpl[] = "/tmp/tavio-process-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  // mkdtemp fills in the local array and returns a pointer to it, so the name is copied into a
  // string here. After a failure the test is marked failed but carries on with an empty name.
  return d ? d : "";
}

// A file that can't be opened reads as empty text; process_ended takes that as "no such process".
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True once process `pid` no longer runs (gone, or a zombie waiting for its new parent).
bool process_ended(pid_t pid) {
  // Up to 500 looks 10 ms apart, about 5 s: a killed process can stay visible for a moment after
  // the run has returned.
  for (int i = 0; i < 500; ++i) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain ")", so the last one counts.
    // In "12 (sleep) S" it is at index 9 and the state letter at index 11.
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, CollectsOutputsAndStatus) {
  struct Case { std::vector<std::string> argv; std::string out, err; int code, sig; };
  // "$HOME" has to arrive unexpanded, which shows that no shell is involved. The killed shell has
  // no exit status, so its code is -1, and the "x" written before the signal is kept.
  const Case cases[] = {
      {{"printf", "%s|%s", "a b", "$HOME"}, "a b|$HOME", "", 0, 0},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3, 0},
      {{"/bin/sh", "-c", "printf x; kill -9 $$"}, "x", "", -1, SIGKILL},
      {{"true"}, "", "", 0, 0},
      {{"false"}, "", "", 1, 0},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process(argv_spec(c.argv));
    EXPECT_TRUE(r.started()) << r.start_error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
    EXPECT_EQ(r.exit_code, c.code) << c.argv.back();
    EXPECT_EQ(r.term_signal, c.sig) << c.argv.back();
  }
}

TEST(RunProcess, StartFailuresAreReportedAsText) {
  struct Case { ProcessSpec spec; std::string error; };
  ProcessSpec bad_cwd = argv_spec({"true"});
  bad_cwd.cwd = "/nonexistent-tavio-dir";
  const std::string dir = temp_dir();
  const std::string plain_file = dir + "/plain";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // file is used. Without an execute bit, starting it gives "Permission denied".
  std::ofstream(plain_file) << "not a program\n";
  ::chmod(plain_file.c_str(), 0644);
  ProcessSpec file_cwd = argv_spec({"true"});
  file_cwd.cwd = plain_file;
  // A failed start names what was at fault: the program as given, or the working directory when
  // that couldn't be entered.
  const Case cases[] = {
      {argv_spec({"tavio-no-such-program"}), "tavio-no-such-program: No such file or directory"},
      {argv_spec({"/nonexistent/prog"}), "/nonexistent/prog: No such file or directory"},
      {argv_spec({plain_file}), plain_file + ": Permission denied"},
      {argv_spec({}), "no program given"},
      {bad_cwd, "/nonexistent-tavio-dir: No such file or directory"},
      {file_cwd, plain_file + ": Not a directory"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process(c.spec);
    EXPECT_FALSE(r.started());
    EXPECT_EQ(r.start_error, c.error);
  }
  ::unlink(plain_file.c_str());
  ::rmdir(dir.c_str());
}

TEST(RunProcess, WorkingDirectoryAndEnvironment) {
  const std::string dir = temp_dir();
  ProcessSpec spec = shell_spec("pwd; printf '%s|%s' \"$TAVIO_X\" \"$HOME\"");
  spec.cwd = dir;
  // One variable is new and one normally exists already, so both adding and replacing are covered.
  spec.env = {{"TAVIO_X", "x y"}, {"HOME", "/tavio-home"}};
  const ProcessResult r = run_process(spec);
  EXPECT_EQ(r.out, dir + "\nx y|/tavio-home");
  // The agent's own environment is passed on.
  ::setenv("TAVIO_INHERITED", "yes", 1);
  // The variable is set after an earlier run, so the environment has to be read afresh at each
  // start.
  EXPECT_EQ(run_process(shell_spec("printf %s \"$TAVIO_INHERITED\"")).out, "yes");
  ::rmdir(dir.c_str());
}

// Descriptors the agent opened without close-on-exec (sockets of its clients, for one) do not
// live on in the programs it starts.
TEST(RunProcess, ChildGetsOnlyItsStandardStreams) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // no close-on-exec
  const ProcessResult r = run_process(shell_spec("ls /proc/$$/fd"));
  std::istringstream lines(r.out);
  std::vector<int> fds;
  // ls writes one sorted name per line into a pipe, so the single-digit numbers arrive in order
  // and can be compared as a list.
  for (int fd; lines >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << r.out;
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST(RunProcess, StandardInputChoices) {
  ProcessSpec null_in = argv_spec({"cat"});
  EXPECT_EQ(run_process(null_in).out, "");

  ProcessSpec text_in = argv_spec({"cat"});
  text_in.stdin_mode = Stdin::text;
  text_in.stdin_text = "line 1\nline 2";
  // cat ends only at end of input, so this run returns only if the write end is closed after the
  // text.
  EXPECT_EQ(run_process(text_in).out, "line 1\nline 2");

  // A program that never reads its input: the writer notices, nothing is raised.
  ProcessSpec unread = argv_spec({"true"});
  unread.stdin_mode = Stdin::text;
  // 1 MiB doesn't fit in a default pipe buffer, so the writer still has bytes left when the
  // program exits and meets a broken pipe.
  unread.stdin_text.assign(1 << 20, 'x');
  const ProcessResult r = run_process(unread);
  EXPECT_EQ(r.exit_code, 0);

  // Inherited: the child's standard input is the same file as ours.
  char ours[4096] = {};
  // readlink adds no terminating zero, so the length n bounds the string built from the buffer
  // below.
  const ssize_t n = ::readlink("/proc/self/fd/0", ours, sizeof ours - 1);
  ProcessSpec inherit = shell_spec("readlink /proc/self/fd/0");
  inherit.stdin_mode = Stdin::inherit;
  ASSERT_GT(n, 0);
  EXPECT_EQ(run_process(inherit).out, std::string(ours, static_cast<std::size_t>(n)) + "\n");
}

TEST(RunProcess, LargeOutputsOnBothStreamsWithoutDeadlock) {
  // Both streams well past a pipe's buffer, written interleaved, plus a large input.
  ProcessSpec spec = shell_spec(
      "cat; i=0; while [ $i -lt 2000 ]; do "
      "printf '%0500d\\n' $i; printf '%0500d\\n' $i >&2; i=$((i+1)); done");
  spec.stdin_mode = Stdin::text;
  // 3 MiB that cat echoes while it is still being fed. Writing all the input before reading any
  // output would block both sides on full pipes.
  spec.stdin_text.assign(3 << 20, 'i');
  // Turns a deadlock into a failed test instead of a hang.
  spec.timeout = 60s;
  const ProcessResult r = run_process(spec);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  // Each printf writes 500 digits and a line feed, 501 bytes, so the loop adds 1,002,000 bytes to
  // each stream. Standard output also carries the 3,145,728 bytes from cat.
  EXPECT_EQ(r.out.size(), spec.stdin_text.size() + 2000u * 501u);
  EXPECT_EQ(r.err.size(), 2000u * 501u);
  EXPECT_EQ(r.out.substr(0, spec.stdin_text.size()), spec.stdin_text);
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
  const std::string dir = temp_dir();
  struct Case { std::string command; std::string out; };
  const Case cases[] = {
      // The shell waits on its child.
      {"echo $$ > pids; sleep 30 & echo $! >> pids; echo started; wait", "started\n"},
      // The shell has exited; a background child keeps both pipes open.
      {"sleep 30 & echo $! > pids; echo started", "started\n"},
      // Both pipes closed early; the program itself runs on.
      {"echo $$ > pids; exec >&- 2>&-; sleep 30", ""},
  };
  for (const auto& c : cases) {
    ProcessSpec spec = shell_spec(c.command);
    spec.cwd = dir;
    // Long enough for the shell to write its lines, far shorter than the 30 s sleeps, so only the
    // kill can end these runs in time.
    spec.timeout = 300ms;
    const ProcessResult r = run_process(spec);
    EXPECT_TRUE(r.started());
    EXPECT_TRUE(r.timed_out) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    std::istringstream pids(slurp(dir + "/pids"));
    int n = 0;
    for (pid_t pid; pids >> pid; ++n) EXPECT_TRUE(process_ended(pid)) << c.command << " pid " << pid;
    // With an empty or absent pids file the loop above would check nothing and pass.
    EXPECT_GT(n, 0);
    ::unlink((dir + "/pids").c_str());
  }
  ::rmdir(dir.c_str());
}

// A stop kills the group at once, whether the run is reading the pipes or waiting for the
// program, with or without a time limit; a stop before the start starts nothing.
TEST(RunProcess, StopKillsTheWholeGroup) {
  const std::string dir = temp_dir();
  struct Case { std::string command; std::chrono::milliseconds timeout; };
  // The numbers are collected in pids.tmp and renamed at the end. The stopping thread waits for
  // pids to appear, so it can't stop the shell while the list is half written.
  const Case cases[] = {
      {"echo $$ > pids.tmp; sleep 60 & echo $! >> pids.tmp; mv pids.tmp pids; wait", 0ms},
      {"echo $$ > pids.tmp; sleep 60 & echo $! >> pids.tmp; mv pids.tmp pids; wait", 120s},
      {"sleep 60 & echo $! > pids.tmp; mv pids.tmp pids", 0ms},
      {"echo $$ > pids.tmp; mv pids.tmp pids; exec >&- 2>&-; sleep 60", 0ms},
      {"echo $$ > pids.tmp; mv pids.tmp pids; exec >&- 2>&-; sleep 60", 120s},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    ProcessSpec spec = shell_spec(c.command);
    spec.cwd = dir;
    spec.timeout = c.timeout;
    // A requested stop can't be withdrawn, so each case has a stop_source of its own.
    spec.stop = stop.get_token();
    std::thread stopper([&] {
      // Stops once the program has said which processes it started (at most 20 s).
      for (int i = 0; i < 2000 && ::access((dir + "/pids").c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    const ProcessResult r = run_process(spec);
    // The thread uses stop and dir by reference and must end before they go away.
    stopper.join();
    EXPECT_TRUE(r.started()) << c.command;
    EXPECT_TRUE(r.cancelled) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
    std::istringstream pids(slurp(dir + "/pids"));
    int n = 0;
    for (pid_t pid; pids >> pid; ++n) EXPECT_TRUE(process_ended(pid)) << c.command << " pid " << pid;
    EXPECT_GT(n, 0) << c.command;
    ::unlink((dir + "/pids").c_str());
  }

  std::stop_source stopped;
  stopped.request_stop();
  ProcessSpec never = shell_spec("touch started");
  never.cwd = dir;
  never.stop = stopped.get_token();
  const ProcessResult r = run_process(never);
  EXPECT_TRUE(r.cancelled);
  // A run cancelled before its start counts as not started, so start_error is filled as well as
  // cancelled.
  EXPECT_FALSE(r.started());
  // The file that the command would have created is absent, which shows that nothing ran.
  EXPECT_NE(::access((dir + "/started").c_str(), F_OK), 0);
  ::rmdir(dir.c_str());
}

TEST(RunProcess, QuickCommandWithinTimeLimit) {
  ProcessSpec spec = shell_spec("echo fine");
  // Setting a limit must not delay or flag a program that ends early.
  spec.timeout = 30s;
  const ProcessResult r = run_process(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "fine\n");
}

TEST(Utf8Error, Table) {
  struct Case { std::string in, error; };
  // Positions are byte offsets of the first byte of the faulty sequence: the cut-off one after "x"
  // is reported at 1, not at the end of the text. 0xED may start a sequence, but not with 0xA0
  // next, which would encode a surrogate; 0xC0 could only begin an overlong form and so is no
  // start byte.
  const Case cases[] = {
      {"", ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", ""},
      {"ab\xFF", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\xC3(", "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
      {"x\xE2\x82", "'utf-8' codec can't decode byte 0xe2 in position 1: unexpected end of data"},
      {"\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xC0\xAF", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.in), c.error);
}

}  // namespace
}  // namespace tavio::process
