/*
 * Checks how answer text becomes an ordered list of paths and contents. Tables of cases pass
 * through one helper that flattens the listings into pairs, and each result is compared whole, so
 * a missing, extra or reordered file fails its case. Separate tests cover an invalid byte and text
 * written by the scripted service's own writer.
 */
#include "conversation/listings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/scripted_chat_server.hpp"

namespace tavio::conversation {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// FileListing declares no equality operator, so listings become pairs, which compare member by
// member. A vector keeps order and duplicates visible.
Files parsed(std::string_view text) {
  Files out;
  for (auto& listing : parse_file_listings(text)) out.emplace_back(listing.path, listing.content);
  return out;
}

struct ListingCase {
  const char* name;
  std::string text;
  Files expected;
};

// An empty expected list means nothing may match. In "a.py:" the path can end at "py", but the
// colon is neither white space nor a closing mark, so the line is refused.
TEST(ParseFileListings, PathLineForms) {
  const std::vector<ListingCase> cases = {
      {"plain", "a.py\n```\nprint(1)\n```", {{"a.py", "print(1)"}}},
      {"language word", "src/main.cpp\n```cpp\nint main() {}\n```\n", {{"src/main.cpp", "int main() {}"}}},
      {"language word and blanks", "a.js\n```js   \nx\n```", {{"a.js", "x"}}},
      {"bold", "**src/a.py**\n```python\nx\n```", {{"src/a.py", "x"}}},
      {"single asterisks", "*a.py*\n```\nx\n```", {{"a.py", "x"}}},
      {"backticks", "`a.py`\n```\nx\n```", {{"a.py", "x"}}},
      {"bold backticks", "**`lib/b.rs`**\n```\nx\n```", {{"lib/b.rs", "x"}}},
      {"trailing blanks", "a.py   \t\n```\nx\n```", {{"a.py", "x"}}},
      {"blank lines before the fence", "a.py\n\n  \n```\nx\n```", {{"a.py", "x"}}},
      {"absolute path", "/tmp/p/a.py\n```\nx\n```", {{"/tmp/p/a.py", "x"}}},
      {"several dots", "archive.tar.gz\n```\nx\n```", {{"archive.tar.gz", "x"}}},
      {"non-ASCII path and extension", "docs/a\xc3\xa7\xc3\xa3o.t\xc3\xa9\n```\nol\xc3\xa1\n```",
       {{"docs/a\xc3\xa7\xc3\xa3o.t\xc3\xa9", "ol\xc3\xa1"}}},
      {"heading mark", "# a.py\n```\nx\n```", {}},
      {"two heading marks", "## `a.py`\n```\nx\n```", {}},
      {"colon after the extension", "a.py:\n```\nx\n```", {}},
      {"text after the path", "a.py (new)\n```\nx\n```", {}},
      {"no extension", "Makefile\n```\nall:\n```", {}},
      {"blank in the path", "my file.py\n```\nx\n```", {}},
      {"path not at a line start", "see a.py\n```\nx\n```", {}},
      {"indented fence", "a.py\n  ```\nx\n```", {}},
      {"no closing fence", "a.py\n```\nx\n", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT line; the trace puts the case's name into a failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

// Closing a block takes a line feed and three backticks. An empty file therefore needs two line
// feeds between the fences: one ends the opening line, the other belongs to the closing fence.
// With only one, nothing is left to close the block.
TEST(ParseFileListings, ContentBoundaries) {
  const std::vector<ListingCase> cases = {
      {"fence right after fence: no listing", "a.py\n```\n```", {}},
      {"one empty line: empty file", "a.py\n```\n\n```", {{"a.py", ""}}},
      {"inner blank lines and final line feed kept", "a.py\n```\nl1\n\nl2\n\n```", {{"a.py", "l1\n\nl2\n"}}},
      {"content ends at the first fence line", "a.md\n```\nintro\n```bash\nls\n```\n```", {{"a.md", "intro"}}},
      {"backticks inside a line do not end it", "a.md\n```\nuse ```x``` here\n```", {{"a.md", "use ```x``` here"}}},
      {"CRLF text keeps the carriage returns", "a.py\r\n```\r\nx\r\n```", {{"a.py", "x\r"}}},
      {"a listing without its closing fence runs into the next",
       "a.py\n```\nx\nb.py\n```\ny\n```",
       {{"a.py", "x\nb.py"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

TEST(ParseFileListings, SeveralListingsInOrderAndRepeatedPaths) {
  // In the repeated case a.py takes place 0 and b.py place 1; the second a.py replaces "1" with
  // "3" at place 0, giving a.py "3", then b.py "2".
  const std::vector<ListingCase> cases = {
      {"prose around two files",
       "Here are the files:\n\na.py\n```python\nA = 1\n```\n\nAnd the script:\nbin/run.sh\n```sh\necho hi\n```\nDone.",
       {{"a.py", "A = 1"}, {"bin/run.sh", "echo hi"}}},
      {"a path listed twice keeps its first place and its last content",
       "a.py\n```\n1\n```\nb.py\n```\n2\n```\na.py\n```\n3\n```",
       {{"a.py", "3"}, {"b.py", "2"}}},
      {"listings directly one after the other", "a.c\n```\nA\n```\nb.c\n```\nB\n```", {{"a.c", "A"}, {"b.c", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

TEST(ParseFileListings, InvalidUtf8IsReadLeniently) {
  const Files out = parsed("a.txt\n```\nbad \xff byte\n```");
  // Stops here on a wrong count, since the next lines index the first element.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "a.txt");
  EXPECT_EQ(out[0].second, "bad \xef\xbf\xbd byte");
}

// The scripted service writes listings in the same format; whatever it lists reads back unchanged.
TEST(ParseFileListings, ReadsBackTheScriptedServiceListings) {
  // Covers content with a final line feed, without one, and with nothing at all.
  const Files files = {{"src/app.py", "import os\n\nprint(os.getcwd())\n"},
                       {"README.md", "# Title\n\ntext"},
                       {"empty.txt", ""}};
  EXPECT_EQ(parsed("Intro text\n\n" + testing::listing_text(files) + "\nThat is all."), files);
}

}  // namespace
}  // namespace tavio::conversation
