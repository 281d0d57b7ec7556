/*
 * Finds white space and lower-cases UTF-8 text for the retrieval module, with ICU doing the work
 * outside ASCII. trim tests characters from both ends through space_len_at, which turns to
 * wide_space_len_at for non-ASCII ones. Lower-casing first checks the whole text for ASCII and
 * uses the shared case map only when that fails.
 */
#include "rag/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace tavio::rag {
namespace {

// Gathers the bits of all bytes in one word and tests the top bit of each byte once at the end.
// The last 0 to 7 bytes are merged into the lowest byte, which the same mask covers.
bool all_ascii(std::string_view s) {
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    seen |= w;
  }
  for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & HIGH) == 0;
}

// The root-locale case map (no language-specific rules), made once; converting with it is
// safe from several threads.
const UCaseMap* root_case_map() {
  // If opening the map throws, the static stays uninitialised and the next call tries again.
  static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU case map: ") + u_errorName(err));
    return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(m, &ucasemap_close);
  }();
  return map.get();
}

}  // namespace

std::size_t wide_space_len_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  // U8_NEXT moves `at` past the character and makes `c` negative for ill-formed bytes. A no-break
  // space (U+00A0) gives 2.
  U8_NEXT(p, at, n, c);
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(at) - i : 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, sp;
  while (begin < s.size() && (sp = space_len_at(s, begin)) > 0) begin += sp;
  // From the end: step back to the start of the last character and test it.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The space must reach exactly to `end`; otherwise the last bytes belong to something else and
    // trimming stops.
    if (space_len_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// `s` must not point into `out`, which is resized before `s` is read.
void to_lower(std::string_view s, std::string& out) {
  out.resize(s.size());
  if (all_ascii(s)) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return;
  }
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t len = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<std::int32_t>(out.size()),
                                                  s.data(), static_cast<std::int32_t>(s.size()), &err);
    // Lower case can need more bytes: "Ⱥ" grows from 2 to 3. ICU then reports the full length, and
    // the second round has room for it.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(len));
      continue;
    }
    if (U_FAILURE(err)) {  // not expected for well-formed text; keep the text as it is
      out.assign(s);
      return;
    }
    out.resize(static_cast<std::size_t>(len));
    return;
  }
}

std::string to_lower(std::string_view s) {
  std::string out;
  to_lower(s, out);
  return out;
}

}  // namespace tavio::rag
