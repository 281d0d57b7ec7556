// A program's standard output as the agent cuts it into lines (an MCP server's JSON-RPC lines):
// the bytes in pieces of any size, with a line limit of 0 to 64 bytes. The lines must not depend
// on where the pieces were cut, must be what splitting the whole output at its line feeds gives
// (a line past the limit reported once as too long), and what is held must stay within the limit.
#include <optional>
#include <vector>

#include "process/line_buffer.hpp"
#include "support.hpp"

using namespace tavio;
using process::LineBuffer;

namespace {

struct Seen {
  bool too_long;
  std::string text;
  bool operator==(const Seen&) const = default;
};

void drain(LineBuffer& lines, std::size_t max_line, std::vector<Seen>& seen) {
  while (std::optional<LineBuffer::Line> line = lines.next()) {
    TAVIO_FUZZ_CHECK(line->text.size() <= max_line && line->text.find('\n') == std::string::npos);
    seen.push_back({line->kind == LineBuffer::Line::too_long, std::move(line->text)});
  }
  TAVIO_FUZZ_CHECK(lines.held() <= max_line);
}

void finish(LineBuffer& lines, std::size_t max_line, std::vector<Seen>& seen) {
  drain(lines, max_line, seen);
  if (std::optional<LineBuffer::Line> line = lines.last()) {
    TAVIO_FUZZ_CHECK(line->kind == LineBuffer::Line::line && !line->text.empty());
    seen.push_back({false, std::move(line->text)});
  }
  TAVIO_FUZZ_CHECK(lines.held() == 0 && !lines.next() && !lines.last());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::size_t max_line = in.byte() % 65;
  const std::string_view seed = in.until('\0');
  const std::string_view output = in.rest();

  std::vector<Seen> expected;
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    expected.push_back(line.size() > max_line ? Seen{true, {}} : Seen{false, std::string(line)});
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }

  LineBuffer whole(max_line);
  std::vector<Seen> at_once;
  whole.append(output);
  finish(whole, max_line, at_once);
  TAVIO_FUZZ_CHECK(at_once == expected);

  // Read as a pipe delivers it: a piece at a time into room made for more than comes.
  LineBuffer cut(max_line);
  std::vector<Seen> in_pieces;
  for (std::string_view piece : fuzz::pieces(output, seed)) {
    const std::span<char> room = cut.prepare(piece.size() + 7);
    std::copy(piece.begin(), piece.end(), room.begin());
    cut.commit(piece.size());
    drain(cut, max_line, in_pieces);
  }
  finish(cut, max_line, in_pieces);
  TAVIO_FUZZ_CHECK(in_pieces == expected);
  return 0;
}
