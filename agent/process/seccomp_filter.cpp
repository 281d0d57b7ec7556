// The offline mode's seccomp program: no socket of a family that reaches a network.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include "process/sandbox.hpp"
#include "process/sandbox_internal.hpp"

#include <cerrno>
#include <cstddef>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavio::process {
namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr bool HAS_X32 = true;  // the x32 ABI's calls carry this bit, on the same architecture
constexpr unsigned X32_SYSCALL_BIT = 0x40000000;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr bool HAS_X32 = false;
constexpr unsigned X32_SYSCALL_BIT = 0;
#else
#error "the offline filter knows x86_64 and aarch64"
#endif

#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif

constexpr unsigned ARCH_AT = offsetof(seccomp_data, arch);
constexpr unsigned NR_AT = offsetof(seccomp_data, nr);
// The socket family is an int: the low half of the first argument (little-endian machines).
constexpr unsigned FAMILY_AT = offsetof(seccomp_data, args);

// Jumps name their targets; the offsets are filled in once every instruction is placed.
enum Target : int { NEXT = -1, ALLOW = -2, REFUSE = -3, KILL = -4 };

struct Step {
  sock_filter insn;
  int jt = NEXT;
  int jf = NEXT;
};

Step load(unsigned at) { return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)}; }
Step jump(unsigned short op, unsigned k, int jt, int jf) { return {BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0), jt, jf}; }

}  // namespace

std::vector<sock_filter> offline_filter() {
  std::vector<Step> steps;
  steps.push_back(load(ARCH_AT));
  steps.push_back(jump(BPF_JEQ, NATIVE_ARCH, NEXT, KILL));
  steps.push_back(load(NR_AT));
  if (HAS_X32) steps.push_back(jump(BPF_JGE, X32_SYSCALL_BIT, KILL, NEXT));
  steps.push_back(jump(BPF_JEQ, __NR_io_uring_setup, REFUSE, NEXT));
  steps.push_back(jump(BPF_JEQ, __NR_socket, NEXT, ALLOW));
  steps.push_back(load(FAMILY_AT));
  steps.push_back(jump(BPF_JEQ, AF_UNIX, ALLOW, NEXT));
  steps.push_back(jump(BPF_JEQ, AF_NETLINK, ALLOW, REFUSE));

  const int allow_at = static_cast<int>(steps.size());
  const auto place = [&](int index, int target) -> unsigned char {
    const int to = target == NEXT ? index + 1 : allow_at + (ALLOW - target);
    return static_cast<unsigned char>(to - index - 1);
  };
  std::vector<sock_filter> program;
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
    sock_filter insn = steps[i].insn;
    if (BPF_CLASS(insn.code) == BPF_JMP) {
      insn.jt = place(i, steps[i].jt);
      insn.jf = place(i, steps[i].jf);
    }
    program.push_back(insn);
  }
  // In the order of the targets: ALLOW, REFUSE, KILL.
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  return program;
}

bool seccomp_errno_available() {
  unsigned action = SECCOMP_RET_ERRNO;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

int install_seccomp_filter(const std::vector<sock_filter>& program) {
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(program.size());
  prog.filter = const_cast<sock_filter*>(program.data());
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 ? 0 : errno;
}

}  // namespace tavio::process
