// The user's ~/.tavio-code/config.json, read by the real loader and its getters; the sandbox
// word as the session judges it (any other word is the default mode).
#include "config/config.hpp"
#include "process/sandbox.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::private_home();
  fuzz::put_file(config::config_path(), std::string_view(reinterpret_cast<const char*>(data), size));
  const json loaded = config::load_config();
  TAVIO_FUZZ_CHECK(loaded.is_object());
  config::get_locale();
  config::get_sequential_mode();
  process::parse_sandbox_mode(config::get_sandbox_mode());
  return 0;
}
