// The sandbox: mode words, the folders a policy opens, the Landlock rules by ABI, the offline
// filter on a real kernel, and programs started confined by each mechanism the system offers.
#include <gtest/gtest.h>

#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "process/process.hpp"
#include "process/sandbox.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/processes.hpp"
#include "testing/temp_project.hpp"

namespace tavio::process {
namespace {

using testing::LoopbackListener;
using testing::TempProject;
namespace fs = std::filesystem;

TEST(SandboxMode, WordsAreExactAndLowerCase) {
  EXPECT_EQ(parse_sandbox_mode("project"), SandboxMode::project);
  EXPECT_EQ(parse_sandbox_mode("offline"), SandboxMode::offline);
  EXPECT_EQ(parse_sandbox_mode("off"), SandboxMode::off);
  // Near misses of the valid words: " off" and "offline " would pass if blanks were trimmed, "OFF"
  // if case were folded, and "projects" if only the beginning were compared.
  for (const char* bad : {"", "Project", "OFF", " off", "offline ", "on", "none", "projects"}) {
    EXPECT_EQ(parse_sandbox_mode(bad), std::nullopt) << "'" << bad << "'";
  }
  for (SandboxMode m : {SandboxMode::project, SandboxMode::offline, SandboxMode::off}) {
    EXPECT_EQ(parse_sandbox_mode(sandbox_mode_name(m)), m);
  }
}

// The project, the temporary folder and the caches, resolved; missing folders left out; the
// cache folder from $XDG_CACHE_HOME when set; nothing at all when off.
TEST(SandboxPolicy, OpensTheProjectTheTemporaryFolderAndTheCaches) {
  TempProject project, tmp, home, xdg, links;
  // The policy leaves out folders that do not exist, so both cache folders have to be made before
  // it is built.
  home.mkdir(".cache");
  home.mkdir(".npm");
  fs::create_directory_symlink(project.root(), links.path("project-link"));

  // The project is given by its link, yet the expected list holds project.root(), the link's
  // target. The empty second place stands for an unset $XDG_CACHE_HOME, so the cache folder falls
  // back to .cache under home. The comparison also fixes the order of the list.
  const SandboxPolicy p = sandbox_policy(SandboxMode::project, links.path("project-link"), {tmp.root(), "", home.root()});
  EXPECT_EQ(p.writable_dirs,
            (std::vector<std::string>{project.root(), tmp.root(), home.path(".cache"), home.path(".npm"), "/dev/pts"}));
  EXPECT_EQ(p.writable_files, (std::vector<std::string>{"/dev/null", "/dev/zero", "/dev/tty"}));
  EXPECT_TRUE(p.network);

  // With .npm gone its entry must vanish. The .cache folder still exists under home but is not
  // expected either, because $XDG_CACHE_HOME, now set, takes its place; the empty tmpdir gives
  // /tmp.
  fs::remove(home.path(".npm"));
  const SandboxPolicy offline = sandbox_policy(SandboxMode::offline, project.root(), {"", xdg.root(), home.root()});
  EXPECT_EQ(offline.writable_dirs, (std::vector<std::string>{project.root(), "/tmp", xdg.root(), "/dev/pts"}));
  EXPECT_FALSE(offline.network);

  const SandboxPolicy off = sandbox_policy(SandboxMode::off, project.root(), {tmp.root(), "", home.root()});
  EXPECT_TRUE(off.writable_dirs.empty());
  EXPECT_TRUE(off.writable_files.empty());
  EXPECT_TRUE(off.network);
}

// Each ABI governs every write right it knows and never reading or executing; a single file is
// granted only the rights that apply to files.
TEST(LandlockRules, RightsFollowTheAbi) {
  SandboxPolicy policy;
  policy.writable_dirs = {"/p"};
  policy.writable_files = {"/dev/null"};
  const unsigned long long abi1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                  LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                  LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                  LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  // The truncate right is written as a plain bit because kernel headers from before ABI 3 have no
  // macro for it.
  const unsigned long long refer = LANDLOCK_ACCESS_FS_REFER, truncate = 1ULL << 14;
  struct Case {
    int abi;
    unsigned long long handled;
    unsigned long long file;
  };
  // ABI 2 adds refer and ABI 3 adds truncate; ABI 7 expects exactly the set of ABI 3, so rights
  // that came later stay ungoverned. The file column never holds refer, which concerns moves
  // between directories: at ABI 3 the device file gets write and truncate only.
  const Case cases[] = {
      {1, abi1, LANDLOCK_ACCESS_FS_WRITE_FILE},
      {2, abi1 | refer, LANDLOCK_ACCESS_FS_WRITE_FILE},
      {3, abi1 | refer | truncate, LANDLOCK_ACCESS_FS_WRITE_FILE | truncate},
      {7, abi1 | refer | truncate, LANDLOCK_ACCESS_FS_WRITE_FILE | truncate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ABI " + std::to_string(c.abi));
    const LandlockRules r = landlock_rules(policy, c.abi);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.handled & (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE), 0u);
    ASSERT_EQ(r.rules.size(), 2u);
    EXPECT_EQ(r.rules[0].path, "/p");
    // A directory is granted the whole handled set. A right that is handled but not granted by a
    // rule is denied, even inside the project.
    EXPECT_EQ(r.rules[0].allowed, c.handled);
    EXPECT_EQ(r.rules[1].path, "/dev/null");
    EXPECT_EQ(r.rules[1].allowed, c.file);
  }
  EXPECT_EQ(landlock_rules(policy, 0).handled, 0u);
  // The policy still lists /p and /dev/null here, so it is the mode alone that must empty the
  // rules.
  policy.mode = SandboxMode::off;
  EXPECT_TRUE(landlock_rules(policy, 3).rules.empty());
}

// The filter installed in a child of the test: each socket family either opens or fails with
// EPERM; the child reports one byte per attempt (the errno, 0 for an opened socket).
TEST(OfflineFilter, RefusesNetworkSocketsOnly) {
  if (!sandbox_mechanisms().seccomp) GTEST_SKIP() << "no seccomp filters here: " << sandbox_mechanisms().why_not;
  // Built before the fork, so the child only has to make system calls with it.
  const std::vector<sock_filter> program = offline_filter();
  struct Try {
    int family, type;
    int expected_errno;
  };
  const Try tries[] = {
      {AF_INET, SOCK_STREAM, EPERM}, {AF_INET, SOCK_DGRAM, EPERM},    {AF_INET6, SOCK_STREAM, EPERM},
      {AF_INET6, SOCK_DGRAM, EPERM}, {AF_PACKET, SOCK_DGRAM, EPERM},  {AF_UNIX, SOCK_STREAM, 0},
      {AF_UNIX, SOCK_DGRAM, 0},      {AF_NETLINK, SOCK_DGRAM, 0},
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The kernel's struct takes a non-const pointer, hence the cast; the program is only read.
    sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    // An unprivileged process may install a filter only after it has set no-new-privileges, so the
    // order of the two calls matters. Exit code 3 reports that either failed, and the parent's
    // status check then stops the test before any byte is compared.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(3);
    for (const Try& t : tries) {
      const int s = ::socket(t.family, t.type, 0);
      // The errno is taken before close or write can change it.
      const unsigned char e = s >= 0 ? 0 : static_cast<unsigned char>(errno);
      if (s >= 0) ::close(s);
      (void)!::write(fds[1], &e, 1);
    }
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(0);
  }
  ::close(fds[1]);
  unsigned char got[std::size(tries)] = {};
  std::size_t n = 0;
  // A read may return fewer bytes than asked for, so the loop collects until all eight results are
  // in or the pipe ends. The end is seen only when no write end is open, which is why the parent
  // closed its own copy first; otherwise a child that died early would leave this read waiting
  // forever.
  for (ssize_t r; n < sizeof got && (r = ::read(fds[0], got + n, sizeof got - n)) > 0;) n += static_cast<std::size_t>(r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(n, std::size(tries));
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i], tries[i].expected_errno) << "family " << tries[i].family << " type " << tries[i].type;
  }
}

// One mechanism in the form prepare_confinement takes. `offered` describes a system that has this
// mechanism and no other, so a test cannot pass by falling back to the second one.
struct Mechanism {
  const char* name;
  SandboxMechanisms offered;
};

// Each mechanism this system has, alone: Landlock with seccomp, and bubblewrap.
std::vector<Mechanism> mechanisms_here() {
  const SandboxMechanisms real = sandbox_mechanisms();
  std::vector<Mechanism> out;
  if (real.landlock_abi > 0) out.push_back({"landlock", {real.landlock_abi, real.seccomp, "", ""}});
  std::string why;
  // bwrap is looked for here because sandbox_mechanisms() does so only when the kernel lacks
  // something; on a system with Landlock and seccomp its bwrap field says nothing about an
  // installed one.
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const std::string bwrap = std::string(dir) + "/bwrap";
    ProcessSpec probe;
    probe.argv = {bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "true"};
    probe.timeout = std::chrono::seconds(10);
    // Being executable is not enough: bwrap may be installed where the system forbids the
    // namespaces it needs, so it must also run `true` successfully. The break keeps bwrap from
    // being listed twice where /bin is a link to /usr/bin.
    if (::access(bwrap.c_str(), X_OK) == 0 && run_process(probe).exit_code == 0) {
      out.push_back({"bwrap", {0, false, bwrap, ""}});
      break;
    }
  }
  return out;
}

// The spec keeps only a pointer to the confinement, so `c` has to live until run_process returns,
// which it does as the caller's object.
ProcessResult run_confined(const std::string& line, const std::string& cwd, const Confinement& c,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ProcessSpec spec = shell_spec(line);
  spec.cwd = cwd;
  spec.timeout = timeout;
  spec.confinement = &c;
  return run_process(spec);
}

// What a program may write under each mechanism: the project and the temporary folder, also
// from a grandchild, and its own streams reopened by name; not a folder outside, not through a
// link in the project to it; reading stays allowed; offline, no TCP connection to a port that
// project mode reaches.
TEST(Confinement, EachMechanismConfinesTheProgramAndItsChildren) {
  const std::vector<Mechanism> here = mechanisms_here();
  if (here.empty()) GTEST_SKIP() << "neither Landlock nor a working bwrap here";
  for (const Mechanism& m : here) {
    SCOPED_TRACE(m.name);
    TempProject project({{"in.txt", "inside\n"}}), tmp, home, outside({{"secret.txt", "readable\n"}});
    fs::create_directory_symlink(outside.root(), project.path("out"));
    // Naming tmp as the temporary folder keeps /tmp itself out of the policy. With the fallback,
    // `outside` and `home` would be writable if they lay beneath /tmp, and the refusals below
    // would not happen.
    const SandboxPlaces places{tmp.root(), "", home.root()};
    const Confinement c = prepare_confinement(sandbox_policy(SandboxMode::project, project.root(), places), m.offered);
    // Checked first, since the writes expected to succeed would also succeed with no confinement
    // at all.
    ASSERT_EQ(c.kind(), std::string(m.name) == "bwrap" ? Confinement::Kind::bwrap : Confinement::Kind::landlock)
        << c.reason();

    // The steps are joined with &&, so a single refused one makes the exit code non-zero. The
    // nested sh calls write from a grandchild, cat reads outside the writable folders, and
    // /dev/stderr makes the shell reopen its own stream by name.
    const ProcessResult ok = run_confined("echo a > made.txt && echo b > " + tmp.path("t.txt") +
                                              " && sh -c 'sh -c \"echo c > sub.txt\"' && cat " + outside.path("secret.txt") +
                                              " && echo d > /dev/null && echo e > /dev/stderr",
                                          project.root(), c);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "readable\n");
    EXPECT_EQ(ok.err, "e\n");
    EXPECT_EQ(project.read("made.txt"), "a\n");
    EXPECT_EQ(project.read("sub.txt"), "c\n");
    EXPECT_EQ(tmp.read("t.txt"), "b\n");

    // Only .cache and .npm beneath home can be opened by the policy, so a file directly in home
    // must be refused, here from a grandchild. The out/link.txt case looks like a path in the
    // project but leads through the link to `outside`.
    for (const std::string& line : {"echo x > " + outside.path("w.txt"), std::string("echo x > out/link.txt"),
                                    "sh -c 'sh -c \"echo x > " + home.path("g.txt") + "\"'",
                                    "rm " + outside.path("secret.txt"), "mkdir " + outside.path("d")}) {
      const ProcessResult r = run_confined(line, project.root(), c);
      EXPECT_NE(r.exit_code, 0) << line;
    }
    // A non-zero exit code does not prove that nothing was written, so the folders themselves are
    // checked too.
    EXPECT_FALSE(outside.exists("w.txt"));
    EXPECT_FALSE(outside.exists("link.txt"));
    EXPECT_FALSE(outside.exists("d"));
    EXPECT_TRUE(outside.exists("secret.txt"));
    EXPECT_FALSE(home.exists("g.txt"));

    LoopbackListener listener;
    // /dev/tcp is a redirection feature of bash, not of every sh, and a failed connection gives a
    // non-zero exit code.
    const std::string connect = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "'";
    // This success has to come first: it shows that the listener and bash work, so the failure
    // that follows is due to offline mode.
    EXPECT_EQ(run_confined(connect, project.root(), c).exit_code, 0);
    const Confinement offline = prepare_confinement(sandbox_policy(SandboxMode::offline, project.root(), places), m.offered);
    const ProcessResult refused = run_confined(connect, project.root(), offline);
    // Only failure is checked because the cause differs: beside Landlock the filter refuses the
    // socket, while under bwrap the program has a loopback of its own where nobody listens.
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_EQ(run_confined("echo e > offline.txt", project.root(), offline).exit_code, 0);
  }
}

// The runner's time-out and stop still end the whole process group of a confined program.
TEST(Confinement, TimeOutAndStopStillEndTheGroup) {
  const std::vector<Mechanism> here = mechanisms_here();
  if (here.empty()) GTEST_SKIP() << "neither Landlock nor a working bwrap here";
  for (const Mechanism& m : here) {
    SCOPED_TRACE(m.name);
    TempProject project, tmp, home;
    const Confinement c =
        prepare_confinement(sandbox_policy(SandboxMode::project, project.root(), {tmp.root(), "", home.root()}), m.offered);
    // Two sleeps, one in the background, so that ending only the shell or only its foreground
    // child would leave a process in the group.
    ProcessSpec spec = shell_spec("sleep 60 & sleep 60");
    spec.cwd = project.root();
    spec.timeout = std::chrono::milliseconds(300);
    spec.confinement = &c;
    Child child = start_child(spec);
    ASSERT_TRUE(child.started()) << child.start_error;
    const pid_t group = child.pid;
    const ProcessResult timed = collect(child, spec);
    EXPECT_TRUE(timed.timed_out);
    EXPECT_TRUE(testing::process_group_ended(group));

    std::stop_source stop;
    // The 300 ms limit is dropped; left in place it would compete with the stop requested after
    // 200 ms.
    spec.timeout = {};
    spec.stop = stop.get_token();
    // run_process blocks this thread until the program ends, so the stop must come from another
    // one.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    const ProcessResult stopped = run_process(spec);
    stopper.join();
    EXPECT_TRUE(stopped.cancelled);
  }
}

// With no mechanism, nothing starts: the confinement says why and the runner refuses.
TEST(Confinement, NoMechanismRefusesToStart) {
  TempProject project;
  const SandboxMechanisms none{0, false, "", "the kernel offers no Landlock; bwrap not found on PATH"};
  for (SandboxMode mode : {SandboxMode::project, SandboxMode::offline}) {
    const Confinement c = prepare_confinement(sandbox_policy(mode, project.root(), {}), none);
    EXPECT_EQ(c.kind(), Confinement::Kind::unavailable);
    EXPECT_EQ(c.reason(), none.why_not);
    // The refusal must come from the runner itself: given an `unavailable` confinement, it may not
    // start the program unconfined.
    const ProcessResult r = run_confined("echo started > started.txt", project.root(), c);
    EXPECT_FALSE(r.started());
    EXPECT_FALSE(project.exists("started.txt"));
  }
  // Offline needs seccomp beside Landlock; without it and without bwrap it is refused too.
  const SandboxMechanisms landlock_only{3, false, "", "the kernel offers no seccomp filters"};
  EXPECT_EQ(prepare_confinement(sandbox_policy(SandboxMode::offline, project.root(), {}), landlock_only).kind(),
            Confinement::Kind::unavailable);
  // Mode off asks for no confinement, so a system without mechanisms is no obstacle: the kind is
  // `none`, not `unavailable`.
  EXPECT_EQ(prepare_confinement(sandbox_policy(SandboxMode::off, project.root(), {}), none).kind(),
            Confinement::Kind::none);
}

// Checks the argument list alone, so the paths need not exist. The order counts, as bwrap applies
// its mounts in turn: the writable binds must follow the read-only bind of / or they would be
// covered by it. /dev/pts and /dev/null get no bind because the fresh /dev already supplies them,
// and the final -- keeps the program's own arguments from being read as bwrap options.
TEST(Confinement, BwrapCommandBindsTheWritableFolders) {
  SandboxPolicy p;
  p.mode = SandboxMode::offline;
  p.network = false;
  p.writable_dirs = {"/home/u/p", "/tmp", "/dev/pts"};
  p.writable_files = {"/dev/null"};
  EXPECT_EQ(bwrap_wrapper(p, "/usr/bin/bwrap"),
            (std::vector<std::string>{"/usr/bin/bwrap", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
                                      "--bind", "/home/u/p", "/home/u/p", "--bind", "/tmp", "/tmp", "--unshare-net",
                                      "--"}));
}

}  // namespace
}  // namespace tavio::process
