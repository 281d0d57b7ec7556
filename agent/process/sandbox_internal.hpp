#pragma once
// What the sandbox's sources share; not part of the module's interface.
#include <string>
#include <vector>

#include "process/sandbox.hpp"

namespace tavio::process {

// The Landlock ABI the kernel offers; 0 without Landlock.
int landlock_abi();

// A ruleset holding `rules` (close-on-exec), or -1 with `error` set.
int make_landlock_ruleset(const LandlockRules& rules, std::string& error);

// Whether seccomp filters may answer a call with an errno.
bool seccomp_errno_available();

// Installs `program` on the calling thread (no new privileges must be set); 0 or the errno.
int install_seccomp_filter(const std::vector<sock_filter>& program);

}  // namespace tavio::process
