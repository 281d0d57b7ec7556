// The project's .mcp.json: what is read from hand-written files, and the exact text written.
#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include "testing/temp_project.hpp"

namespace tavio::mcp {
namespace {

using testing::TempProject;

// Leaves `type` at its default, so a case that expects this entry also checks that a missing type
// reads as "http". Since ServerConfig compares every member, the stdio members must come back
// empty as well.
ServerConfig http(std::string name, std::string url, StringPairs headers = {}) {
  ServerConfig c;
  c.name = std::move(name);
  c.url = std::move(url);
  c.headers = std::move(headers);
  return c;
}

ServerConfig stdio(std::string name, std::string command, std::vector<std::string> args = {}, StringPairs env = {}) {
  ServerConfig c;
  c.name = std::move(name);
  c.type = "stdio";
  c.command = std::move(command);
  c.args = std::move(args);
  c.env = std::move(env);
  return c;
}

// Each case gets a fresh project, so no file carries over from the one before. Whole entries are
// compared, and the vectors make order count: "zeta" before "alpha", and B before A in `env`.
TEST(McpConfig, ReadsEntriesInFileOrderWithDefaults) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    bool found;
    std::vector<ServerConfig> servers;
    std::string error;  // a part of the reason, or empty
  };
  // An entry of a type that is neither http nor stdio. The case that uses it adds the url to a
  // copy, because reading keeps the url even for such a type.
  ServerConfig other;
  other.name = "odd";
  other.type = "ftp";
  const Case cases[] = {
      {"no file", "", false, {}, ""},
      {"no mcpServers", R"({"other": 1})", true, {}, ""},
      {"entry without type is http; unknown members ignored",
       R"({"mcpServers": {"zeta": {"url": "http://x/mcp", "timeout": 5},
                          "alpha": {"type": "stdio", "command": "node", "args": ["s.js", "--v"],
                                    "env": {"B": "2", "A": "1"}},
                          "odd": {"type": "ftp", "url": "ftp://x"}}})",
       true,
       {http("zeta", "http://x/mcp"), stdio("alpha", "node", {"s.js", "--v"}, {{"B", "2"}, {"A", "1"}}), [&] {
          ServerConfig o = other;
          o.url = "ftp://x";
          return o;
        }()},
       ""},
      {"headers kept in file order",
       R"({"mcpServers": {"h": {"url": "u", "headers": {"X-Key": "k", "Accept": "a"}}}})", true,
       {http("h", "u", {{"X-Key", "k"}, {"Accept", "a"}})}, ""},
      {"broken JSON", R"({"mcpServers": {)", true, {}, "parse error"},
      {"not an object", R"([1, 2])", true, {}, "not hold a JSON object"},
      {"a bad entry stops reading; earlier entries stay",
       R"({"mcpServers": {"good": {"url": "u"}, "bad": {"type": "stdio", "args": "s.js"}, "later": {"url": "v"}}})",
       true, {http("good", "u")}, "'args' is not a list"},
      {"a header value that is not a string", R"({"mcpServers": {"h": {"headers": {"N": 1}}}})", true, {},
       "'headers.N' is not a string"},
  };
  for (const Case& c : cases) {
    TempProject p;
    // An empty text creates no file at all, which keeps "no file" (found is false) apart from a
    // file that lacks `mcpServers` (found is true).
    if (!c.file.empty()) p.write(".mcp.json", c.file);
    const ConfigRead r = read_config(p.root());
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.servers, c.servers) << c.name;
    // An empty reason needs its own exact check: find("") matches at 0 in any string, so the
    // search below would pass whatever error came back.
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "") << c.name;
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    }
  }
}

TEST(McpConfig, WritesOnlyWhatTheServersHoldInTheFixedMemberOrder) {
  ServerConfig other;
  other.name = "odd";
  other.type = "ws";
  // Set only to show that it is dropped: the "odd" entry below is written with its type alone.
  other.url = "ws://dropped";
  const std::vector<ServerConfig> servers{
      stdio("fs", "npx", {"-y", "server-fs", "/tmp/caf\u00e9"}, {{"TOKEN", "t"}}),
      http("docs", "http://127.0.0.1:9000/mcp"),
      http("api", "https://example.com/mcp", {{"Authorization", "Bearer k"}}),
      stdio("bare", "srv"),
      other,
  };
  EXPECT_EQ(config_text(servers), R"({
  "mcpServers": {
    "fs": {
      "type": "stdio",
      "command": "npx",
      "args": [
        "-y",
        "server-fs",
        "/tmp/caf\u00e9"
      ],
      "env": {
        "TOKEN": "t"
      }
    },
    "docs": {
      "type": "http",
      "url": "http://127.0.0.1:9000/mcp"
    },
    "api": {
      "type": "http",
      "url": "https://example.com/mcp",
      "headers": {
        "Authorization": "Bearer k"
      }
    },
    "bare": {
      "type": "stdio",
      "command": "srv"
    },
    "odd": {
      "type": "ws"
    }
  }
})");
  // With no servers the `mcpServers` key is still written, holding an empty object.
  EXPECT_EQ(config_text({}), "{\n  \"mcpServers\": {}\n}");

  // What is written reads back the same (apart from what another type cannot keep), and
  // whatever else the file held is gone.
  TempProject p({{".mcp.json", R"({"mcpServers": {}, "keep": "me"})"}});
  // The returned error_code is true when it holds an error, so false means the write succeeded.
  ASSERT_FALSE(write_config(p.root(), servers));
  const ConfigRead back = read_config(p.root());
  // `servers` holds its own copy of `other`, so this changes only the expected value: the url was
  // never written and cannot come back.
  other.url.clear();
  const std::vector<ServerConfig> expected{servers[0], servers[1], servers[2], servers[3], other};
  EXPECT_EQ(back.servers, expected);
  EXPECT_EQ(p.read(".mcp.json").find("keep"), std::string::npos);
}

}  // namespace
}  // namespace tavio::mcp
