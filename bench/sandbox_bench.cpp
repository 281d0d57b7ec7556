// The sandbox's cost per command: `true` run through the shell tool's path (the tool call as the
// model's turn makes it) without a sandbox and in each sandbox mode, alternating, RUNS times each
// (default 200, first argument). Prints the median and the 90th percentile of each, and the
// median's difference from the run without a sandbox, measured in the same run. The mechanism is
// what this system offers (see the first line); `bwrap` as the second argument forces bubblewrap,
// as on a kernel without Landlock.
//   cmake --build build/release --target sandbox_bench && build/release/bench/sandbox_bench [RUNS] [bwrap]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process/sandbox.hpp"
#include "tools/tools.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavio::process::SandboxMode;

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  tavio::process::SandboxMechanisms mechanisms = tavio::process::sandbox_mechanisms();
  if (argc > 2 && std::string(argv[2]) == "bwrap") {
    mechanisms.landlock_abi = 0;
    mechanisms.bwrap = mechanisms.bwrap.empty() ? "/usr/bin/bwrap" : mechanisms.bwrap;
    tavio::process::set_sandbox_mechanisms_for_testing(mechanisms);
  }
  std::printf("Landlock ABI %d, seccomp %s, bwrap %s\n", mechanisms.landlock_abi, mechanisms.seccomp ? "yes" : "no",
              mechanisms.bwrap.empty() ? "(not used)" : mechanisms.bwrap.c_str());

  const std::string project = (std::filesystem::temp_directory_path() / "tavio-sandbox-bench").string();
  std::filesystem::create_directories(project);
  const tavio::json args = {{"command", "true"}};
  struct Series {
    const char* name;
    SandboxMode mode;
    std::vector<double> ms;
  };
  std::vector<Series> series = {{"no sandbox", SandboxMode::off, {}},
                                {"project", SandboxMode::project, {}},
                                {"offline", SandboxMode::offline, {}}};
  for (Series& s : series) {  // a warm-up of each, which also looks the mechanisms up
    const std::string out = tavio::tools::execute_tool("run_shell_command", args, project, {}, {s.mode, "en"});
    if (out != "(no output)") {
      std::fprintf(stderr, "%s: %s\n", s.name, out.c_str());
      return 1;
    }
  }
  for (int i = 0; i < runs; ++i) {
    for (Series& s : series) {
      const auto start = Clock::now();
      (void)tavio::tools::execute_tool("run_shell_command", args, project, {}, {s.mode, "en"});
      s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  const double base = quantile(series[0].ms, 0.5);
  std::printf("%-12s %10s %10s %14s\n", "", "median ms", "p90 ms", "median added");
  for (const Series& s : series) {
    std::printf("%-12s %10.3f %10.3f %+13.3f\n", s.name, quantile(s.ms, 0.5), quantile(s.ms, 0.9),
                quantile(s.ms, 0.5) - base);
  }
  std::filesystem::remove_all(project);
  return 0;
}
