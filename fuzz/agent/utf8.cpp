// UTF-8 repair and the cuts by code points. The repair's output is valid UTF-8, and valid input
// comes back unchanged; prefixes and chunks never split a character and put the text together
// again.
#include "common/utf8.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t n = in.byte() % 16;
  const std::string_view bytes = in.rest();
  const std::string repaired = sanitize_utf8(bytes);
  TAVIO_FUZZ_CHECK(is_valid_utf8(repaired));
  if (is_valid_utf8(bytes)) TAVIO_FUZZ_CHECK(repaired == bytes);
  TAVIO_FUZZ_CHECK(sanitize_utf8(repaired) == repaired);

  const size_t count = cp_count(repaired);
  const std::string prefix = cp_prefix(repaired, n);
  TAVIO_FUZZ_CHECK(is_valid_utf8(prefix) && cp_count(prefix) == std::min(n, count));
  TAVIO_FUZZ_CHECK(repaired.compare(0, prefix.size(), prefix) == 0);
  TAVIO_FUZZ_CHECK(cp_prefix_view(repaired, n) == prefix);

  if (n > 0) {
    std::string joined;
    const auto chunks = cp_chunks(repaired, n);
    for (size_t i = 0; i < chunks.size(); ++i) {
      TAVIO_FUZZ_CHECK(is_valid_utf8(chunks[i]));
      TAVIO_FUZZ_CHECK(i + 1 == chunks.size() ? cp_count(chunks[i]) <= n : cp_count(chunks[i]) == n);
      joined += chunks[i];
    }
    TAVIO_FUZZ_CHECK(joined == repaired);
  }
  return 0;
}
