/*
 * Runs the preference functions against real files below a temporary home folder. The fixture
 * swaps HOME before each test and restores it afterwards, which works because the path is worked
 * out again on each call. Tests write raw text with write_file, call the module, and compare
 * either the values it returns or the exact bytes it left on disk. HOME belongs to the whole
 * process, so tests of this fixture must not run in parallel threads.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>

namespace tavio::config {
namespace {

namespace fs = std::filesystem;

// Points $HOME at a fresh temporary folder for the duration of a test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    std::string tmpl = (fs::temp_directory_path() / "tavio-config-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer. A fatal
    // failure here keeps the test body from running against the real home.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME is restored by unsetting it, not by setting it to an empty string.
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path dir() const { return fs::path(home_) / ".tavio-code"; }
  fs::path file() const { return dir() / "config.json"; }

  void write_file(const std::string& text) const {
    fs::create_directories(dir());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // module reads it.
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file and an empty one both come back as "".
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string home_;
  // Empty when HOME was not set before the test.
  std::optional<std::string> old_home_;
};

// Spelled out again here so that a changed default in the module makes these tests fail.
const json kDefaults = {{"locale", "en"}, {"sequential_mode", false}, {"first_run", true}};

TEST_F(ConfigTest, PathFollowsHome) {
  EXPECT_EQ(config_path(), home_ + "/.tavio-code/config.json");
}

TEST_F(ConfigTest, MissingFileReadsDefaultsAndWritesNothing) {
  EXPECT_EQ(load_config(), kDefaults);
  EXPECT_EQ(get_locale(), "en");
  EXPECT_FALSE(get_sequential_mode());
  // Checks the folder, not just the file: a read must not create either.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ConfigTest, FirstSetterCreatesFolderAndFileWithAllKeys) {
  struct Case {
    const char* name;
    void (*set)();
    const char* expected;
  };
  // The expected texts also pin the key order: a default key is changed in its place, while
  // "sandbox" is new and goes to the end.
  const Case cases[] = {
      {"set_locale", [] { set_locale("pt_BR"); },
       "{\n  \"locale\": \"pt_BR\",\n  \"sequential_mode\": false,\n  \"first_run\": true\n}"},
      {"set_sequential_mode", [] { set_sequential_mode(true); },
       "{\n  \"locale\": \"en\",\n  \"sequential_mode\": true,\n  \"first_run\": true\n}"},      {"set_sandbox_mode", [] { set_sandbox_mode("offline"); },
       "{\n  \"locale\": \"en\",\n  \"sequential_mode\": false,\n  \"first_run\": true,\n  \"sandbox\": \"offline\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder; otherwise the key set by the previous case would still
    // be in the file.
    fs::remove_all(dir());
    c.set();
    ASSERT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(read_file(), c.expected);
  }
}

TEST_F(ConfigTest, SettersRoundTrip) {
  set_locale("pt_BR");
  set_sequential_mode(true);
  EXPECT_EQ(get_locale(), "pt_BR");
  EXPECT_TRUE(get_sequential_mode());
  set_sequential_mode(false);
  // The second setter must carry over what the first one stored, as each writes the whole object.
  EXPECT_EQ(get_locale(), "pt_BR");
  EXPECT_FALSE(get_sequential_mode());
}

// The sandbox mode is stored beside the other keys; a missing or non-string value reads as
// "project", and a word the agent does not know is handed back for it to judge.
TEST_F(ConfigTest, SandboxModeDefaultsToProject) {
  EXPECT_EQ(get_sandbox_mode(), "project");
  set_locale("pt_BR");
  set_sandbox_mode("off");
  EXPECT_EQ(get_sandbox_mode(), "off");
  EXPECT_EQ(get_locale(), "pt_BR");
  // All three are valid objects, so loading succeeds and the type check in the getter has to
  // produce "project".
  for (const char* stored : {R"({"sandbox": 3})", R"({"sandbox": null})", R"({"sandbox": ["off"]})"}) {
    write_file(stored);
    EXPECT_EQ(get_sandbox_mode(), "project") << stored;
  }
  write_file(R"({"sandbox": "everything"})");
  EXPECT_EQ(get_sandbox_mode(), "everything");
}

// Contents that are not a JSON object read as the defaults; a setter then rewrites the file
// from the defaults plus its one key.
TEST_F(ConfigTest, UnreadableContentsReadAsDefaults) {
  // Covers valid JSON that is not an object as well as text that fails to parse. The object
  // without its closing brace shows that nothing is salvaged from a broken file, not even a
  // readable locale.
  const char* contents[] = {
      "[1, 2, 3]", "not json at all", "", "42", "\"pt_BR\"", "{\"locale\": \"pt_BR\"",
      "{\"locale\": \"pt\xFF\"}",  // invalid UTF-8
  };
  for (const char* text : contents) {
    SCOPED_TRACE(text);
    write_file(text);
    EXPECT_EQ(load_config(), kDefaults);
    EXPECT_EQ(get_locale(), "en");
    EXPECT_FALSE(get_sequential_mode());
    EXPECT_EQ(read_file(), text) << "reading must not write";
    set_sequential_mode(true);
    json expected = kDefaults;
    expected["sequential_mode"] = true;
    EXPECT_EQ(json::parse(read_file()), expected);
  }
}

TEST_F(ConfigTest, MissingDefaultsAreAddedAfterTheFileKeys) {
  write_file(R"({"theme": "dark", "locale": "pt_BR"})");
  const json config = load_config();
  std::string keys;
  for (const auto& [key, value] : config.items()) keys += key + ",";
  // "locale" keeps its place and value from the file; only the two absent keys are appended.
  EXPECT_EQ(keys, "theme,locale,sequential_mode,first_run,");
  EXPECT_EQ(config["locale"], "pt_BR");
  EXPECT_EQ(config["first_run"], true);
  EXPECT_EQ(get_locale(), "pt_BR");
}

TEST_F(ConfigTest, RewriteKeepsUnknownKeysAndEscapesNonAscii) {
  write_file("{\"user\": \"Jo\xC3\xA3o\", \"nested\": {\"a\": [1, 2]}, \"first_run\": false}");
  set_locale("pt_BR");
  EXPECT_EQ(read_file(),
            "{\n"
            "  \"user\": \"Jo\\u00e3o\",\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"first_run\": false,\n"
            "  \"locale\": \"pt_BR\",\n"
            "  \"sequential_mode\": false\n"
            "}");
}

TEST_F(ConfigTest, SaveWritesTheGivenObject) {
  // Saving adds no defaults; the load below does, without touching the file.
  save_config(json{{"only", "this"}});
  EXPECT_EQ(read_file(), "{\n  \"only\": \"this\"\n}");
  EXPECT_EQ(load_config(), (json{{"only", "this"}, {"locale", "en"}, {"sequential_mode", false}, {"first_run", true}}));
}

TEST_F(ConfigTest, ValuesOfTheWrongTypeReadAsDefaults) {
  write_file(R"({"locale": 5, "sequential_mode": "yes"})");
  EXPECT_EQ(get_locale(), "en");
  EXPECT_FALSE(get_sequential_mode());
}

// Failures to read or write are silent: nothing throws and reads fall back to the defaults.
TEST_F(ConfigTest, FailuresAreSilent) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& home);
  };
  const Case cases[] = {
      // config.json is a folder: it can be neither read nor written.
      {"file is a folder", [](const fs::path& home) { fs::create_directories(home / ".tavio-code" / "config.json"); }},
      // .tavio-code is a file: the folder cannot be made.
      {"folder is a file", [](const fs::path& home) { std::ofstream(home / ".tavio-code") << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the previous case left at this path, be it a folder or a plain file.
    fs::remove_all(dir());
    c.arrange(home_);
    EXPECT_NO_THROW(set_locale("pt_BR"));
    EXPECT_NO_THROW(set_sequential_mode(true));
    EXPECT_NO_THROW(save_config(json{{"a", 1}}));
    EXPECT_EQ(get_locale(), "en");
    EXPECT_FALSE(get_sequential_mode());
    EXPECT_EQ(load_config(), kDefaults);
  }
}

TEST_F(ConfigTest, EachCallReadsTheFileAfresh) {
  set_locale("pt_BR");
  // Changes the file behind the module's back, so a cached value would show up as "pt_BR".
  write_file(R"({"locale": "en", "sequential_mode": true})");
  EXPECT_EQ(get_locale(), "en");
  EXPECT_TRUE(get_sequential_mode());
  const std::string other = home_ + "/other";
  fs::create_directories(other);
  ::setenv("HOME", other.c_str(), 1);
  // The other home has no file, so the default is read although the first home stores true.
  EXPECT_FALSE(get_sequential_mode());
  ::setenv("HOME", home_.c_str(), 1);
}

}  // namespace
}  // namespace tavio::config
