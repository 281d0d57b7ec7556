/*
 * Checks how service options are filled in from environment values and command-line flags, and
 * which results finish_options accepts. Each of these steps writes into the object or string it is
 * given and returns something that tests true on failure, so EXPECT_FALSE here means success. The
 * tests hand in a map instead of the process environment, so the machine's own variables play no
 * part. Options start out fresh for each case, since values left by one would show up in the next.
 */
#include "options.hpp"

#include <gtest/gtest.h>
#include <map>

namespace tavio::service {
namespace {

// The map is moved into the returned function, which therefore owns its data. A name missing from
// the map gives nullopt, while a name set to "" gives an empty string.
EnvGet env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& k) -> std::optional<std::string> {
    const auto it = values.find(k);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };
}

TEST(Options, UpstreamSettingBecomesChatCompletionsUrl) {
  // One trailing slash and the blanks around the setting are dropped, and the path is added unless
  // the setting already ends in it. The scheme is recognised in capitals too, but kept as written.
  const std::pair<const char*, const char*> table[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1/chat/completions"},
      {"https://api.openai.com/v1/", "https://api.openai.com/v1/chat/completions"},
      {" http://127.0.0.1:11434/v1 ", "http://127.0.0.1:11434/v1/chat/completions"},
      {"http://localhost:8000/v1/chat/completions", "http://localhost:8000/v1/chat/completions"},
      {"HTTP://host/openai/v1/chat/completions/", "HTTP://host/openai/v1/chat/completions"},
  };
  for (auto [setting, url] : table) {
    std::string out;
    EXPECT_FALSE(chat_completions_url(setting, out)) << setting;
    EXPECT_EQ(out, url);
  }
  // A missing scheme is an error like a foreign one: no default is filled in for
  // "api.openai.com/v1".
  for (const char* bad : {"api.openai.com/v1", "ftp://host/v1", "file:///tmp/x"}) {
    std::string out;
    EXPECT_TRUE(chat_completions_url(bad, out)) << bad;
  }
}

TEST(Options, DefaultsWithoutEnvironment) {
  ServiceOptions o;
  ASSERT_FALSE(options_from_env(env_of({{"HOME", "/home/ana"}}), o));
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 8082);
  EXPECT_EQ(o.data_dir, "/home/ana/.local/share/tavio-code");
  EXPECT_TRUE(o.upstream_url.empty());
  EXPECT_TRUE(o.ws_url.empty());
  EXPECT_EQ(o.upstream_timeout_s, 300);
  // Having no upstream URL is acceptable even at this last step.
  EXPECT_FALSE(finish_options(o));
}

TEST(Options, ReadsEveryEnvironmentSetting) {
  ServiceOptions o;
  ASSERT_FALSE(options_from_env(env_of({{"HOME", "/home/ana"},
                                        {"XDG_DATA_HOME", "/data"},
                                        {"TAVIO_SERVER_HOST", "::1"},
                                        {"TAVIO_SERVER_PORT", "9000"},
                                        {"UPSTREAM_URL", "http://127.0.0.1:11434/v1"},
                                        {"UPSTREAM_API_KEY", "sk-1"},
                                        {"UPSTREAM_MODEL", "llama3"},
                                        {"UPSTREAM_TIMEOUT", "30"},
                                        {"TAVIO_WS_URL", "ws://127.0.0.1:9001/ws"},
                                        {"TAVIO_SERVER_ALLOWED_ORIGINS", " http://localhost:5173/ ,,http://x:1"},
                                        {"TAVIO_TOKEN_TTL_DAYS", "2"}}),
                                o));
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 9000);
  // XDG_DATA_HOME wins over HOME.
  EXPECT_EQ(o.data_dir, "/data/tavio-code");
  EXPECT_EQ(o.upstream_url, "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ(o.upstream_api_key, "sk-1");
  EXPECT_EQ(o.models.upstream_for("q7-flash"), "llama3");
  EXPECT_EQ(o.upstream_timeout_s, 30);
  EXPECT_EQ(o.ws_url, "ws://127.0.0.1:9001/ws");
  // The list is cut at commas, each entry loses its blanks and trailing slash, and the empty entry
  // between the two commas disappears.
  EXPECT_EQ(o.allowed_origins, (std::vector<std::string>{"http://localhost:5173", "http://x:1"}));
  // Two days come to 172,800,000 ms.
  EXPECT_EQ(o.accounts.token_ttl_ms, 2LL * 24 * 3600 * 1000);
  EXPECT_FALSE(finish_options(o));

  ServiceOptions d;
  // The server's own variable wins over XDG_DATA_HOME and is used as it stands, with no
  // "tavio-code" added.
  ASSERT_FALSE(options_from_env(env_of({{"TAVIO_SERVER_DATA_DIR", "/srv/t"}, {"XDG_DATA_HOME", "/data"}}), d));
  EXPECT_EQ(d.data_dir, "/srv/t");
}

// An empty upstream variable leaves the setting to the dashboard's saved settings.
TEST(Options, EmptyUpstreamVariablesCountAsUnset) {
  ServiceOptions o;
  // The URL is a single blank, not empty: it must be trimmed before the test for emptiness, or it
  // would be refused for lacking a scheme.
  ASSERT_FALSE(options_from_env(env_of({{"UPSTREAM_URL", " "},
                                        {"UPSTREAM_API_KEY", ""},
                                        {"UPSTREAM_MODEL", ""},
                                        {"UPSTREAM_MODEL_Q7_PRO", ""}}),
                                o));
  EXPECT_EQ(o.upstream_url, "");
  EXPECT_EQ(o.upstream_api_key, "");
  for (auto name : OFFERED_MODELS) EXPECT_FALSE(o.models.sets(name)) << name;
}

TEST(Options, UnusableValuesAreReported) {
  const std::map<std::string, std::string> table[] = {
      {{"TAVIO_SERVER_PORT", "80a"}},  {{"TAVIO_SERVER_PORT", "70000"}}, {{"UPSTREAM_URL", "localhost:8000"}},
      {{"UPSTREAM_TIMEOUT", "0"}},     {{"UPSTREAM_TIMEOUT", "-5"}},     {{"TAVIO_TOKEN_TTL_DAYS", "x"}},
  };
  for (const auto& env : table) {
    ServiceOptions o;
    // Each map has one entry, so begin() is the setting being tried.
    EXPECT_TRUE(options_from_env(env_of(env), o)) << env.begin()->first << "=" << env.begin()->second;
  }
}

TEST(Options, OnlyLoopbackHostsAreServed) {
  for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "localhost"}) {
    ServiceOptions o;
    // options_from_env does not run here, so the directory is set by hand and only the host
    // varies.
    o.data_dir = "/tmp/x";
    o.host = host;
    EXPECT_FALSE(finish_options(o)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "example.com", ""}) {
    ServiceOptions o;
    o.data_dir = "/tmp/x";
    o.host = host;
    EXPECT_TRUE(finish_options(o)) << host;
  }
}

TEST(Options, FlagsOverrideAndLeaveOtherArguments) {
  ServiceOptions o;
  // Values come both as the next argument and after "=", mixed with plain words.
  std::vector<std::string> args = {"user", "--port", "0", "add", "--data-dir=/tmp/d", "a@b.c", "--host", "::1"};
  ASSERT_FALSE(apply_flags(args, o));
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.data_dir, "/tmp/d");
  EXPECT_EQ(o.host, "::1");
  // Flags and their values are taken out of args, and the remaining words keep their order.
  EXPECT_EQ(args, (std::vector<std::string>{"user", "add", "a@b.c"}));

  // The first element names its type because the bare braced lists after it give the loop nothing
  // to deduce one from.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--port"}, {"--port", "x"}, {"--data-dir="}}) {
    ServiceOptions b;
    EXPECT_TRUE(apply_flags(bad, b)) << bad[0];
  }
}

}  // namespace
}  // namespace tavio::service
