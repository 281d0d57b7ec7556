// The word splitting of a command's arguments (shell quoting rules, nothing expanded). Words
// come only from a text that splits; a text of no quote, backslash or blank is one word.
#include "process/process.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const process::Words words = process::split_words(text);
  if (!words.ok()) TAVIO_FUZZ_CHECK(words.words.empty());
  size_t total = 0;
  for (const std::string& w : words.words) total += w.size();
  TAVIO_FUZZ_CHECK(total <= text.size());
  if (!text.empty() && text.find_first_of("'\"\\ \t\n") == std::string_view::npos) {
    TAVIO_FUZZ_CHECK(words.ok() && words.words.size() == 1 && words.words[0] == text);
  }
  return 0;
}
