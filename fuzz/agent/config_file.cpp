// The user's ~/.tavio-code/config.json, read by the real loader and its getters.
#include "config/config.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::private_home();
  fuzz::put_file(config::config_path(), std::string_view(reinterpret_cast<const char*>(data), size));
  const json loaded = config::load_config();
  TAVIO_FUZZ_CHECK(loaded.is_object());
  config::get_locale();
  config::get_sequential_mode();
  const std::string mode = config::get_sandbox_mode();
  TAVIO_FUZZ_CHECK(mode == "project" || mode == "offline" || mode == "off");
  return 0;
}
