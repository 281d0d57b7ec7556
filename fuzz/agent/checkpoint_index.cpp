// The checkpoint index of a project (~/.tavio-code/checkpoints/<project>/index.json), read by the
// listing and by the store that the recorder and the revert open.
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/store.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string project = (fuzz::private_home() / "checkpoint-project").string();
  static const std::filesystem::path folder = [] {
    std::filesystem::create_directories(project);
    return std::filesystem::path(checkpoint::project_folder(project));
  }();
  fuzz::put_file(folder / "index.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const auto listed = checkpoint::list_checkpoints(project);
  checkpoint::detail::ProjectStore store(project);
  TAVIO_FUZZ_CHECK(store.checkpoints().size() == listed.size());
  return 0;
}
