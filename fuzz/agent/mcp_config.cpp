// A project's `.mcp.json`, read by the real reader from a project folder. The servers read are
// written back as the file's text (which keeps only what each type uses), and that text, read
// again, is written the same: a second save changes nothing.
#include "mcp/config.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path project = fuzz::private_home() / "mcp-project";
  fuzz::put_file(project / mcp::CONFIG_FILE, std::string_view(reinterpret_cast<const char*>(data), size));
  const mcp::ConfigRead read = mcp::read_config(project.string());
  TAVIO_FUZZ_CHECK(read.found);
  if (read.error.empty() && !read.servers.empty()) {
    const std::string text = mcp::config_text(read.servers);
    fuzz::put_file(project / mcp::CONFIG_FILE, text);
    const mcp::ConfigRead again = mcp::read_config(project.string());
    TAVIO_FUZZ_CHECK(again.error.empty());
    TAVIO_FUZZ_CHECK(again.servers.size() == read.servers.size());
    TAVIO_FUZZ_CHECK(mcp::config_text(again.servers) == text);
  }
  return 0;
}
