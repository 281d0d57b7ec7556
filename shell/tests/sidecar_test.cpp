/*
 * Launches real child processes through start_and_forget and launch_agent and checks what the
 * caller gets back: a positive pid with an empty error, or pid -1 with a message naming the
 * program. In the success case the stub writes what it sees to a report file, which the test then
 * reads. The environment must be set before the launch, because that is when the child receives
 * its copy.
 */
#include "lib/sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "support.hpp"

namespace tavio::shell {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_report;
using testing::TempDir;

bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST(AgentStart, ChildGetsNoArgumentsInheritedSettingsAndPipesThatAreDrained) {
  TempDir dir;
  const fs::path report = dir.path() / "report";
  ::setenv("TAVIO_STUB_REPORT", report.c_str(), 1);
  ::setenv("TAVIO_STUB_MARKER", "inherited-42", 1);
  ::setenv("TAVIO_STUB_BYTES", std::to_string(4u << 20).c_str(), 1);  // far beyond a pipe's buffer
  // Whatever this process ignores or blocks, the child starts clean.
  struct sigaction ignore {};
  // Both an ignored signal and a blocked mask survive exec, so the report can show "default" and
  // "0" only if the launch resets them for the child.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);

  const StartedProgram started = start_and_forget(SHELL_STUB_AGENT);

  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::unsetenv("TAVIO_STUB_BYTES");
  ASSERT_GT(started.pid, 0) << started.error;
  EXPECT_TRUE(started.error.empty());

  // The stub finishes writing only if both of its output pipes are read.
  ASSERT_TRUE(eventually([&] { return read_report(report).count("wrote") > 0; })) << testing::read_file(report);
  // The stub reports "wrote" after the other keys, so once it is present the at() calls below find
  // all of theirs.
  const auto r = read_report(report);
  EXPECT_EQ(r.at("pid"), std::to_string(started.pid));
  EXPECT_EQ(r.at("argc"), "1");
  EXPECT_EQ(r.at("argv0"), SHELL_STUB_AGENT);
  EXPECT_EQ(r.at("cwd"), fs::current_path().string());
  EXPECT_EQ(r.at("marker"), "inherited-42");
  EXPECT_EQ(r.at("sigpipe"), "default");
  EXPECT_EQ(r.at("blocked"), "0");
  EXPECT_EQ(r.at("stdin"), "eof");
  EXPECT_EQ(r.at("wrote"), "ok");

  // Its exit is reaped: no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return !process_exists(started.pid); }));
}

TEST(AgentStart, FailuresNameTheProgramAndTheReason) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "plain-file";
  testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  ::chmod(not_executable.c_str(), 0644);
  // Executing a directory fails with the same error as a file without the execute bit, so the last
  // two cases share a reason.
  const struct {
    fs::path program;
    const char* reason;
  } cases[] = {
      {dir.path() / "tavio-agent", "No such file or directory"},
      {not_executable, "Permission denied"},
      {dir.path(), "Permission denied"},
  };
  for (const auto& c : cases) {
    const StartedProgram started = start_and_forget(c.program.string());
    EXPECT_EQ(started.pid, -1);
    EXPECT_EQ(started.error, c.program.string() + ": " + c.reason);
  }
}

TEST(AgentStart, LaunchLooksNextToTheExecutable) {
  const ExecutableDir exe = executable_dir();
  ASSERT_TRUE(exe.dir.has_value()) << exe.error;
  EXPECT_EQ(fs::path(*exe.dir), fs::canonical("/proc/self/exe").parent_path());
  // No tavio-agent lives beside the test program.
  ASSERT_FALSE(fs::exists(fs::path(*exe.dir) / "tavio-agent"));
  // The launch failure comes back as text: a fixed prefix followed by the "program: reason" form
  // checked above.
  EXPECT_EQ(launch_agent(),
            "failed to spawn tavio-agent sidecar: " + *exe.dir + "/tavio-agent: No such file or directory");
}

}  // namespace
}  // namespace tavio::shell
