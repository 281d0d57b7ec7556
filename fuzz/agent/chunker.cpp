// The index's cut of a file into pieces and its split of text into tokens, for any bytes. Every
// piece is non-empty, trimmed, valid UTF-8 and a part of the file's text starting on a line the
// text has; a piece cut by size (whole lines until CHUNK_SIZE characters are reached) holds fewer
// than CHUNK_SIZE characters before its last line; a token is never empty and
// holds no white space.
#include "common/utf8.hpp"
#include "rag/internal.hpp"
#include "rag/rag.hpp"
#include "rag/text.hpp"
#include "support.hpp"

#include <algorithm>

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static constexpr const char* NAMES[] = {"notes.txt", "a.py", "b.php", "c.js", "d.ts"};
  const char* name = NAMES[in.byte() % std::size(NAMES)];
  static const std::filesystem::path folder = fuzz::private_home() / "chunker";
  fuzz::put_file(folder / name, in.rest());

  std::string text(in.rest());
  rag::detail::make_text(text);
  TAVIO_FUZZ_CHECK(is_valid_utf8(text));
  const long lines = 1 + std::count(text.begin(), text.end(), '\n');

  const auto chunks = rag::chunk_file((folder / name).string(), name);
  const bool by_size = rag::split_by_structure(text, name).empty();
  for (const rag::IndexChunk& chunk : chunks) {
    TAVIO_FUZZ_CHECK(!chunk.content.empty() && chunk.content == rag::trim(chunk.content));
    TAVIO_FUZZ_CHECK(is_valid_utf8(chunk.content));
    TAVIO_FUZZ_CHECK(text.find(chunk.content) != std::string::npos);
    TAVIO_FUZZ_CHECK(chunk.start_line >= 1 && chunk.start_line <= lines);
    if (by_size) {
      const size_t last_line = chunk.content.rfind('\n');
      const size_t before = last_line == std::string::npos ? 0 : cp_count(std::string_view(chunk.content).substr(0, last_line));
      TAVIO_FUZZ_CHECK(before < rag::CHUNK_SIZE);
    }
    rag::for_each_token(chunk.content, [](std::string_view token) {
      TAVIO_FUZZ_CHECK(!token.empty());
      for (size_t i = 0; i < token.size(); ++i) TAVIO_FUZZ_CHECK(rag::space_len_at(token, i) == 0);
      const std::string lower = rag::to_lower(token);
      TAVIO_FUZZ_CHECK(is_valid_utf8(lower));
    });
  }
  return 0;
}
