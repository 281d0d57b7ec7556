// Which files are indexed and how a file is cut into pieces: the structure cut at definition
// lines and the cut by size with its overlap and start lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "rag/rag.hpp"
#include "testing/temp_project.hpp"

namespace tavio::rag {
namespace {

using testing::TempProject;

struct IndexCase {
  std::string path;
  bool indexed;
};

class ShouldIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ShouldIndex, ByComponentsAndExtension) {
  EXPECT_EQ(should_index(GetParam().path), GetParam().indexed) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShouldIndex,
                         ::testing::Values(IndexCase{"src/app.py", true}, IndexCase{"README.md", true},
                                           IndexCase{"Makefile", true},          // no extension
                                           IndexCase{".env", true},              // a leading dot is no extension
                                           IndexCase{".gitignore", true},
                                           IndexCase{".eslintrc.json", true},    // extension .json
                                           IndexCase{".tavio-session.json", true},
                                           IndexCase{"docs/Guide.MD", true},     // lower-cased
                                           IndexCase{"..hidden.yaml", true},
                                           IndexCase{".tavio-rag-cache.json", false},  // the cache file itself
                                           IndexCase{"sub/.tavio-rag-cache.json", false},
                                           IndexCase{"logo.png", false}, IndexCase{"lib.so", false},
                                           IndexCase{"yarn.lock", false},
                                           IndexCase{"main.c", false},           // not a known text extension
                                           IndexCase{"notes.", false},           // extension "."
                                           IndexCase{"node_modules/x/index.js", false},
                                           IndexCase{"a/build/gen.py", false}, IndexCase{"src/.git/HEAD", false},
                                           IndexCase{"__pycache__/m.py", false}, IndexCase{"builds/x.py", true}));

// Fixture: cuts `text` as the file `name` would be cut.
class Chunks : public ::testing::Test {
 protected:
  std::vector<IndexChunk> cut(const std::string& name, const std::string& text) {
    project_.write(name, text);
    return chunk_file(project_.path(name), name);
  }
  TempProject project_;
};

// Every piece is the file's text from its start line on, leading white space trimmed: found
// at or after the previous piece's place, on line start_line or after blank text only.
void expect_start_lines(const std::string& text, const std::vector<IndexChunk>& pieces) {
  std::size_t from = 0;
  for (const auto& p : pieces) {
    const std::size_t at = text.find(p.content, from);
    ASSERT_NE(at, std::string::npos) << p.content.substr(0, 40);
    const auto before = text.begin() + static_cast<std::ptrdiff_t>(at);
    const int line = 1 + static_cast<int>(std::count(text.begin(), before, '\n'));
    if (p.start_line != line) {
      EXPECT_LT(p.start_line, line) << p.content.substr(0, 40);
      std::size_t line_begin = 0;
      for (int l = 1; l < p.start_line; ++l) line_begin = text.find('\n', line_begin) + 1;
      EXPECT_EQ(text.substr(line_begin, at - line_begin).find_first_not_of(" \t\n"), std::string::npos)
          << "only blank text between line " << p.start_line << " and the piece";
    }
    from = at;
  }
}

TEST_F(Chunks, TwoPythonFunctions) {
  const std::string text =
      "def first(path):\n    \"\"\"Reads the first line.\"\"\"\n    with open(path) as f:\n"
      "        return f.readline()\n\n\ndef second(path):\n    \"\"\"Lists the folder.\"\"\"\n"
      "    return sorted(os.listdir(os.path.dirname(path)))\n";
  ASSERT_LT(text.size(), 400u);
  const auto pieces = cut("m.py", text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].start_line, 1);
  EXPECT_EQ(pieces[0].content, "def first(path):\n    \"\"\"Reads the first line.\"\"\"\n    with open(path) as f:\n"
                               "        return f.readline()");
  EXPECT_EQ(pieces[1].start_line, 7);
  EXPECT_EQ(pieces[1].content.rfind("def second(path):", 0), 0u);
  EXPECT_EQ(pieces[1].content.back(), ')');  // trimmed
}

TEST_F(Chunks, StructureRulesPerLanguage) {
  struct Case {
    std::string name, text;
    std::vector<int> starts;
  };
  const std::vector<Case> cases = {
      // Indented methods start blocks; a decorator stays at the end of the block before.
      {"a.py", "class A:\n    @property\n    def x(self):\n        return 1\n    async  def y(self):\n        pass\n",
       {1, 3, 5}},
      // Leading blank lines never make a block of their own.
      {"b.py", "\n\ndef f():\n    pass\ndef g():\n    pass\n", {1, 5}},
      // Names that merely begin with a keyword do not count.
      {"c.py", "x = 1\nclassify = 2\ndefault = 3\ndef h(): pass\n", {1, 4}},
      // .js: every const line starts a block, nested or not; export default function and
      // async function do not.
      {"d.js",
       "export function a() {\n  const x = 1;\n}\nexport default function b() {}\nasync function c() {}\ntype T = 1\n",
       {1, 2, 6}},
      {"e.ts", "interface I {}\nexport class C {}\nlet z = 1\n", {1, 2}},
      // PHP: abstract and final classes start blocks; public function does not.
      {"f.php",
       "<?php\nabstract class A {\n  public function f() {}\n  function g() {}\n}\nfinal class B {}\nenum E {}\n",
       {1, 2, 4, 6, 7}},
      // Other extensions are never cut by structure.
      {"g.rs", "fn a() {}\nclass X\ndef y():\n", {1}},
  };
  for (const auto& c : cases) {
    project_.write(c.name, c.text);
    const auto pieces = chunk_file(project_.path(c.name), c.name);
    std::vector<int> starts;
    for (const auto& p : pieces) starts.push_back(p.start_line);
    EXPECT_EQ(starts, c.starts) << c.name;
    expect_start_lines(c.text, pieces);
    EXPECT_EQ(split_by_structure(c.text, c.name).size(), c.name == "g.rs" ? 0u : c.starts.size()) << c.name;
  }
}

// A PHP file of 5,000 characters whose class has only public methods: the lines before the
// class, and the whole class however large.
TEST_F(Chunks, PhpClassWithPublicMethodsIsOnePiece) {
  std::string text = "<?php\nnamespace App\\Service;\n\nuse App\\Entity\\User;\n\nclass UserService\n{\n";
  for (int i = 0; text.size() < 4950; ++i) {
    text += "    public function method" + std::to_string(i) + "(User $user): string\n    {\n        return $user->name();\n    }\n\n";
  }
  text += "}\n";
  ASSERT_GE(text.size(), 5000u);
  const auto pieces = cut("UserService.php", text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].content, "<?php\nnamespace App\\Service;\n\nuse App\\Entity\\User;");
  EXPECT_EQ(pieces[0].start_line, 1);
  EXPECT_EQ(pieces[1].start_line, 6);
  EXPECT_EQ(pieces[1].content, text.substr(text.find("class UserService"), text.size() - 1 - text.find("class UserService")));
}

// One block: kept when the text is at most 1,200 characters, else cut by size.
TEST_F(Chunks, OneStructureBlockOfALongTextIsCutBySize) {
  const auto body = [](std::size_t size) {
    std::string t = "def only():\n";
    for (int i = 0; t.size() + 20 <= size; ++i) {  // distinct lines, so each piece is found where it is
      char line[32];
      std::snprintf(line, sizeof line, "    v%03d = 'abcdef'\n", i);
      t += line;
    }
    while (t.size() < size) t += "#";
    return t;
  };
  const std::string short_text = body(1200), long_text = body(1201);
  ASSERT_EQ(short_text.size(), 1200u);
  EXPECT_EQ(cut("short.py", short_text).size(), 1u);
  EXPECT_EQ(split_by_structure(long_text, "long.py").size(), 0u);
  const auto pieces = cut("long.py", long_text);
  EXPECT_EQ(pieces.size(), 3u);  // 600-character pieces overlapping by 100
  expect_start_lines(long_text, pieces);
}

// 3,000 characters in short numbered lines: pieces of about 600 characters, each beginning with
// the last 100 characters of the one before, each start line the line of its first character.
TEST_F(Chunks, SizeCutOfManyShortLines) {
  std::string text;
  for (int i = 1; i <= 150; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %04d of the text", i);  // 19 characters + "\n"
    text += std::string(line).substr(0, 19) + "\n";
  }
  ASSERT_EQ(text.size(), 3000u);
  const auto pieces = cut("notes.txt", text);
  ASSERT_EQ(pieces.size(), 6u);
  // 30 lines make 600 characters; the last 100 kept are the last 5 lines.
  const std::vector<int> starts = {1, 26, 51, 76, 101, 126};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].start_line, starts[i]) << i;
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].content.size(), 599u) << i;  // 600 less the trimmed "\n"
      const std::string tail = pieces[i].content.substr(pieces[i].content.size() - 99);
      EXPECT_EQ(pieces[i + 1].content.rfind(tail, 0), 0u) << "piece " << i + 1 << " begins with the overlap";
    }
  }
  expect_start_lines(text, pieces);
}

// One line of 3,000 characters: the whole line, then its last characters (the 100 kept include
// the line's "\n", so 99 of the line's own). Counted in code points, not bytes.
TEST_F(Chunks, SizeCutOfOneLongLine) {
  for (const std::string& unit : {std::string("x"), std::string("\xC3\xA9")}) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += unit;
    const auto pieces = cut("one.txt", text);
    ASSERT_EQ(pieces.size(), 2u) << unit;
    EXPECT_EQ(pieces[0].content, text);
    EXPECT_EQ(pieces[1].start_line, 1);
    EXPECT_EQ(cp_count(pieces[1].content), 99u) << unit;
    EXPECT_EQ(pieces[1].content, text.substr(text.size() - 99 * unit.size()));
  }
}

TEST_F(Chunks, FilesThatGiveNoPieces) {
  EXPECT_TRUE(cut("blank.txt", " \n\t\n\u00A0\n").empty());
  EXPECT_TRUE(cut("empty.md", "").empty());
  EXPECT_TRUE(chunk_file(project_.path("missing.txt"), "missing.txt").empty());
  project_.mkdir("folder.txt");
  EXPECT_TRUE(chunk_file(project_.path("folder.txt"), "folder.txt").empty());
  // A pipe is never opened for reading (it would wait for a writer forever).
  ASSERT_EQ(::mkfifo(project_.path("pipe.txt").c_str(), 0600), 0);
  EXPECT_TRUE(chunk_file(project_.path("pipe.txt"), "pipe.txt").empty());
  EXPECT_EQ(file_hash(project_.path("pipe.txt")), "");
}

TEST_F(Chunks, UndecodableBytesBecomeReplacementCharacters) {
  const auto pieces = cut("latin1.txt", "caf\xE9 ol\xE1\n");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].content, "caf\xEF\xBF\xBD ol\xEF\xBF\xBD");
  EXPECT_EQ(file_hash(project_.path("latin1.txt")).size(), 32u);  // the bytes as they are
}

// "\r\n" and a lone "\r" end lines as "\n" does: the same pieces, start lines and text; only
// the hash sees the bytes.
TEST_F(Chunks, CarriageReturnsEndLines) {
  const std::string unix_text = "x = 1\n\ndef f():\n    return 1\ndef g():\n    pass\n";
  std::string crlf, cr;
  for (char c : unix_text) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  const auto expected = cut("unix.py", unix_text);
  ASSERT_EQ(expected.size(), 3u);
  for (const auto& [name, text] : {std::pair{"crlf.py", crlf}, std::pair{"cr.py", cr}}) {
    auto pieces = cut(name, text);
    for (auto& p : pieces) p.path = "unix.py";
    EXPECT_EQ(pieces, expected) << name;
  }
  EXPECT_NE(file_hash(project_.path("crlf.py")), file_hash(project_.path("unix.py")));
}

}  // namespace
}  // namespace tavio::rag
