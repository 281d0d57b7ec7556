// How long one password check takes at the service's normal Argon2id cost, next to the time
// every failed sign-in is held to (the check must fit inside it for failures to look alike).
#include "options.hpp"
#include "secrets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tavio::service;

int main() {
  init_crypto();
  const auto cost = PasswordCost::interactive();
  const std::string encoded = hash_password("benchmark-password", cost);
  std::vector<double> hash_ms, verify_ms;
  for (int i = 0; i < 7; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    (void)hash_password("benchmark-password", cost);
    auto t1 = std::chrono::steady_clock::now();
    (void)verify_password("wrong-password", encoded);
    auto t2 = std::chrono::steady_clock::now();
    hash_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    verify_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(hash_ms.begin(), hash_ms.end());
  std::sort(verify_ms.begin(), verify_ms.end());
  std::printf("argon2id opslimit=%llu memlimit=%zu MiB\n", cost.opslimit, cost.memlimit >> 20);
  std::printf("hash:   median %.1f ms, worst %.1f ms\n", hash_ms[hash_ms.size() / 2], hash_ms.back());
  std::printf("verify: median %.1f ms, worst %.1f ms\n", verify_ms[verify_ms.size() / 2], verify_ms.back());
  std::printf("failed sign-ins are answered after %lld ms\n", static_cast<long long>(ServiceOptions{}.failure_floor_ms));
  return 0;
}
