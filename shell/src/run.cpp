// The program's start-up, linked into each executable together with its embedded UI table.
#include <cstdio>

#include "lib/run.hpp"

namespace tavio::shell {

int run() {
  AppBuilder builder = app_builder();
  ContextResult built = build_context_on_thread(ui_assets());
  if (built.thread_failed) {
    std::fprintf(stderr, "%s\n", built.error.c_str());
    return 1;
  }
  if (!built.context) {
    std::fprintf(stderr, "failed to create the application context: %s\n", built.error.c_str());
    return 101;
  }
  return builder.run(*built.context);
}

}  // namespace tavio::shell
