/*
 * Tests both directions of the protocol: client frames into messages or error texts, and outgoing
 * messages into their exact JSON text. The parser tests go through parse_client_message() alone,
 * so the nesting check, the JSON parse and the field checks are covered together. The builder
 * tests compare dumped strings, which pins the member order as well as the values. The
 * hand-written file tree text is also compared with a json value built separately by
 * tree_message().
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "protocol/client_messages.hpp"
#include "protocol/messages.hpp"

namespace tavio::protocol {
namespace {

// Gives the error text of a frame, or "" when it parses, so a case that expects "" asserts
// success.
std::string error_of(std::string_view frame) {
  auto r = parse_client_message(frame);
  if (auto* e = std::get_if<ParseError>(&r)) return e->message;
  return "";
}

TEST(ClientMessages, BadInputGivesErrorText) {
  struct Case { const char* frame; const char* error; };
  const Case cases[] = {
      {"{not json", "Invalid JSON"},
      {"", "Invalid JSON"},
      {"[1,2]", "Invalid message: expected a JSON object"},
      {"\"message\"", "Invalid message: expected a JSON object"},
      {"{}", "Unknown message type: (missing)"},
      {R"({"type":5})", "Invalid field 'type': expected a string"},
      {R"({"type":"add_context","paths":"a.txt"})", "Invalid field 'paths': expected a list of strings"},
      {R"({"type":"remove_context","paths":["a",1]})", "Invalid field 'paths': expected a list of strings"},
      {R"({"type":"view_file","path":3})", "Invalid field 'path': expected a string"},
      {R"({"type":"message","content":{"a":1}})", "Invalid field 'content': expected a string"},
      {R"({"type":"approve_edit","call_id":"x","approved":"yes"})", "Invalid field 'approved': expected true or false"},
  };
  // The frame is printed on a mismatch, as the table's cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.frame), c.error) << c.frame;
}

// Nesting is counted before parsing: arrays and objects alike, brackets inside strings (escaped
// quotes included) not at all.
TEST(ClientMessages, NestingDeeperThanTheLimitIsRefused) {
  // Wraps a 1 in `depth` pairs: depth 2 with square brackets gives [[1]].
  const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string too_deep = "Invalid JSON: nested deeper than 512 levels";
  struct Case { std::string frame; std::string error; };
  // The first two cases sit on either side of the limit: 512 levels pass the scan and fail only
  // for not being an object, 513 are refused by the scan. In the last case the path starts with an
  // escaped quote; a scan that took it for the end of the string would count the 2000 braces after
  // it and refuse the frame.
  const Case cases[] = {
      {nested(MAX_NESTING, "[", "]"), "Invalid message: expected a JSON object"},
      {nested(MAX_NESTING + 1, "[", "]"), too_deep},
      {std::string(1 << 20, '['), too_deep},
      {nested(MAX_NESTING + 1, "{\"a\":", "}"), too_deep},
      {R"({"type":"view_file","path":")" + std::string(2000, '[') + "\"}", ""},  // parses
      {R"({"type":"view_file","path":"\")" + std::string(2000, '{') + "\"}", ""},
  };
  // Only the first 40 characters are printed, as one frame is a megabyte of brackets.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.frame), c.error) << c.frame.substr(0, 40);
}

TEST(ClientMessages, ParsesEachTypeWithDefaults) {
  // Unwraps the outer variant only; a ParseError makes std::get throw, which fails the test.
  auto get = [](std::string_view f) { return std::get<ClientMessage>(parse_client_message(f)); };

  // White space in the content is kept, and the unknown member `extra` is ignored.
  auto chat = std::get<ChatInput>(get(R"({"type":"message","content":" hi ","project_path":"/p","extra":1})"));
  EXPECT_EQ(chat.content, " hi ");
  EXPECT_EQ(chat.project_path, "/p");
  EXPECT_EQ(std::get<ChatInput>(get(R"({"type":"message"})")).content, "");

  // A missing path and an empty one must stay distinct, since a missing one asks for a refresh of
  // the current folder.
  EXPECT_FALSE(std::get<BrowseFiles>(get(R"({"type":"browse_files"})")).path.has_value());
  EXPECT_EQ(*std::get<BrowseFiles>(get(R"({"type":"browse_files","path":""})")).path, "");

  EXPECT_EQ(std::get<AddContext>(get(R"({"type":"add_context","paths":["b","a"]})")).paths,
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(std::get<RemoveContext>(get(R"({"type":"remove_context"})")).paths.empty());

  auto save = std::get<SaveFile>(get(R"({"type":"save_file","path":"x/y.txt","content":"\u00e9"})"));
  EXPECT_EQ(save.content, "\xC3\xA9");
  auto approve = std::get<ApproveEdit>(get(R"({"type":"approve_edit","call_id":"c1","approved":true})"));
  EXPECT_TRUE(approve.approved);
  EXPECT_TRUE(std::holds_alternative<Cancel>(get(R"({"type":"cancel"})")));
  EXPECT_EQ(std::get<UnknownType>(get(R"({"type":"dance"})")).type, "dance");
}

TEST(Messages, MemberOrderAndOptionalMembers) {
  // `original` and `deletions` are left at their defaults and must still appear, as "" and 0.
  tools::FileDiff d;
  d.relative_path = "src/a.txt";
  d.is_new = true;
  d.modified = "x\n";
  d.diff = "--- src/a.txt";
  d.additions = 1;
  EXPECT_EQ(dump_ascii(file_edit_msg("auto_0123456789ab", d)),
            R"({"type":"file_edit","call_id":"auto_0123456789ab","path":"src/a.txt","is_new":true,)"
            R"("original":"","modified":"x\n","diff":"--- src/a.txt","additions":1,"deletions":0})");
  EXPECT_EQ(dump_ascii(done_msg(0)), R"({"type":"done","usage":{"rounds":0}})");
  EXPECT_EQ(dump_ascii(done_msg(std::nullopt)), R"({"type":"done"})");
  // The set sorts by byte value, so the capital C comes before a and b.
  EXPECT_EQ(dump_ascii(context_update_msg({"b", "a", "C"})), R"({"type":"context_update","files":["C","a","b"]})");
  EXPECT_EQ(dump_ascii(file_saved_failed_msg("p", "why")),
            R"({"type":"file_saved","path":"p","success":false,"error":"why"})");

  // The directory's own size of 0 must not show up in the text.
  tools::FileTreeNode dir{"src", "src", true, {{"a.txt", "src/a.txt", false, {}, 3}}, 0};
  EXPECT_EQ(file_tree_text({dir}, std::string("/p")),
            R"({"type":"file_tree","tree":[{"name":"src","path":"src","type":"directory","children":)"
            R"([{"name":"a.txt","path":"src/a.txt","type":"file","size":3}]}],"root":"/p"})");
  EXPECT_EQ(file_tree_text({}, std::nullopt), R"({"type":"file_tree","tree":[]})");
}

// The tree's members as a json value: the reference the text writer is held to.
json tree_json(const std::vector<tools::FileTreeNode>& tree) {
  // Assigns name, path, type and then children or size, the order append_tree_text() writes them
  // in; a member added to one must be added to the other.
  json arr = json::array();
  for (const auto& n : tree) {
    json j = json::object();
    j["name"] = n.name;
    j["path"] = n.path;
    j["type"] = n.is_directory ? "directory" : "file";
    if (n.is_directory) {
      j["children"] = tree_json(n.children);
    } else {
      j["size"] = n.size;
    }
    arr.push_back(std::move(j));
  }
  return arr;
}

json tree_message(const std::vector<tools::FileTreeNode>& tree, const std::optional<std::string>& root) {
  json j = json::object();
  j["type"] = "file_tree";
  j["tree"] = tree_json(tree);
  if (root) j["root"] = *root;
  return j;
}

// The tree of a big project is written straight to text; it must be exactly what dumping the json
// form gives, whatever the names hold.
TEST(Protocol, FileTreeTextIsTheFileTreeMessage) {
  using tools::FileTreeNode;
  // Quotes and a backslash need escaping, and the size is the largest 64-bit unsigned value, which
  // would come out wrong if it passed through a signed type or a double.
  const FileTreeNode file{"a \"q\"\\.txt", "d/a \"q\"\\.txt", false, {}, 18446744073709551615ULL};
  // Holds UTF-8 sequences of two, three and four bytes, a control byte, a tab and 0x7F, to compare
  // the escaping of each kind.
  const FileTreeNode odd{"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\x01\t\x7f", "x/\xc3\xa9", false, {}, 0};
  const FileTreeNode empty_dir{"empty", "empty", true, {}, 0};
  // Puts a directory after a file and an empty directory inside another, so commas and brackets
  // are checked at more than one depth.
  const FileTreeNode nested{"d", "d", true, {file, {"e", "d/e", true, {odd, empty_dir}, 0}}, 0};
  const std::vector<std::vector<FileTreeNode>> trees = {{}, {file}, {empty_dir}, {nested, odd, empty_dir}};
  for (const auto& tree : trees) {
    for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>("/p/\xc3\xa9 \"r\"")}) {
      EXPECT_EQ(file_tree_text(tree, root), dump_ascii(tree_message(tree, root))) << tree.size();
    }
  }
}

}  // namespace
}  // namespace tavio::protocol
