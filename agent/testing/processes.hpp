#pragma once
// Looking at processes from tests.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavio::testing {

// True once no process of group `pgid` runs any more (at most 20 s). A zombie counts as ended:
// a killed program's children go to the system's reaper, which may take its time.
inline bool process_group_ended(pid_t pgid) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    bool running = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      long ppid = 0, group = 0;
      rest >> state >> ppid >> group;
      if (group == pgid && state != 'Z' && state != 'X') running = true;
    }
    if (!running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tavio::testing
