// A kept conversation's file, as the listing (its first line) and the loader (all of it) read it
// from the project's conversations folder.
#include "conversations/store.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string project = (fuzz::private_home() / "conversations-project").string();
  static const std::filesystem::path folder = [] {
    std::filesystem::create_directories(project);
    return std::filesystem::path(conversations::conversations_folder(project));
  }();
  fuzz::put_file(folder / "0123456789abcdef.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const auto listed = conversations::list_conversations(project);
  TAVIO_FUZZ_CHECK(listed.size() <= 1);
  for (const auto& info : listed) conversations::load_conversation(project, info.id);
  conversations::load_conversation(project, "0123456789abcdef");
  return 0;
}
