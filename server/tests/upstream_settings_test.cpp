/*
 * Tests how upstream settings are saved, loaded, checked, merged with the service options and
 * shown. The file tests work on real files in a fresh folder and look at permission bits, leftover
 * files and exact bytes as well as the loaded values. The remaining tests pass values straight to
 * the functions and touch no disk. One sample with a URL, a key and a single model mapping serves
 * as the valid starting point that tests save, extend or spoil.
 */
#include "upstream_settings.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace tavio::service {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed at the end.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tavio-upstream-settings-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = pattern;
  }
  ~Folder() { fs::remove_all(path); }
  // Takes the name from the code under test, so the tests don't repeat it.
  std::string file() const { return upstream_settings_path(path.string()); }
};

// A file that can't be opened reads as an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content; the temporary stream closes at the end of the statement, so a load
// right after it sees the full text.
void write_all(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600
  // also rejects those.
  return st.st_mode & 07777;
}

const UpstreamSettings SAMPLE = {"http://127.0.0.1:11434/v1", "sk-saved-0123456789", {{"q7-flash", "llama3"}}};

TEST(UpstreamSettings, SavedPrivatelyAndReadBack) {
  Folder dir;
  // The save returns an error code, which tests false on success.
  ASSERT_FALSE(save_upstream_settings(dir.file(), SAMPLE));
  EXPECT_EQ(mode_of(dir.file()), 0600u);
  const LoadedSettings loaded = load_upstream_settings(dir.file());
  EXPECT_EQ(loaded.problem, "");
  EXPECT_EQ(loaded.settings, SAMPLE);

  // A file someone made readable to others is private again after the next save.
  ::chmod(dir.file().c_str(), 0644);
  // The content differs from the first save, so reading it back proves that the file was really
  // replaced.
  UpstreamSettings next = SAMPLE;
  next.models["q7-pro"] = "qwen";
  ASSERT_FALSE(save_upstream_settings(dir.file(), next));
  EXPECT_EQ(mode_of(dir.file()), 0600u);
  EXPECT_EQ(load_upstream_settings(dir.file()).settings, next);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST(UpstreamSettings, AFailedSaveLeavesTheOldFile) {
  Folder dir;
  ASSERT_FALSE(save_upstream_settings(dir.file(), SAMPLE));
  const std::string before = read_all(dir.file());

  // Writes past this size fail (EFBIG) for every user, root included.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process; when it is ignored, the oversized write returns an error
  // that the save can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Leaves room for the old content plus 16 bytes, while the 150-letter model name below needs far
  // more, so the write must fail. Only the soft limit is lowered, which lets the process raise it
  // again without privileges.
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  UpstreamSettings bigger = SAMPLE;
  bigger.models["q7-pro"] = std::string(150, 'm');
  // The result is checked only after the limit and the handler are restored, because both apply to
  // the whole process, including the test's own output.
  const std::error_code ec = save_upstream_settings(dir.file(), bigger);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(ec);
  EXPECT_EQ(read_all(dir.file()), before);
  EXPECT_EQ(mode_of(dir.file()), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no temporary file left";

  // A first save that fails leaves no file behind.
  const std::string missing = (dir.path / "missing" / "upstream.json").string();
  EXPECT_TRUE(save_upstream_settings(missing, SAMPLE));
  EXPECT_FALSE(fs::exists(missing));
}

TEST(UpstreamSettings, MissingOrBrokenFilesGiveNoSettings) {
  Folder dir;
  const LoadedSettings none = load_upstream_settings(dir.file());
  EXPECT_EQ(none.problem, "") << "no file is no problem";
  EXPECT_EQ(none.settings, UpstreamSettings{});

  // An empty file is a problem, unlike a missing one. The rest are cut-off JSON, a wrong top-level
  // type, wrong field types, a model name that is refused, and values that parse but are unusable.
  // In the last entry the raw string keeps \r\n as JSON escapes, so the line break appears only
  // after parsing.
  const char* broken[] = {
      "",
      "{\"url\": ",
      "[]",
      R"({"url": 5})",
      R"({"api_key": ["x"]})",
      R"({"models": "llama3"})",
      R"({"models": {"q7-flash": 3}})",
      R"({"models": {"gpt-5": "x"}})",
      R"({"url": "ftp://host/v1"})",
      R"({"api_key": "sk-1\r\nX-Injected: 1"})",
  };
  for (const char* text : broken) {
    write_all(dir.file(), text);
    const LoadedSettings loaded = load_upstream_settings(dir.file());
    EXPECT_NE(loaded.problem, "") << text;
    // Loading is all or nothing: one bad field leaves every setting at its default.
    EXPECT_EQ(loaded.settings, UpstreamSettings{}) << text;
    EXPECT_EQ(loaded.problem.find("sk-1"), std::string::npos) << "the reason never quotes the key";
  }
  // Blanks followed by {} are valid JSON, so only the size of just over 70 KiB can be the reason
  // for refusal.
  write_all(dir.file(), std::string(70 * 1024, ' ') + "{}");
  EXPECT_NE(load_upstream_settings(dir.file()).problem, "") << "oversized";
}

TEST(UpstreamSettings, EnteredValuesAreChecked) {
  // Each row pairs settings with whether they are usable. Empty settings pass, and a URL may be a
  // base or the full chat completions address, but it needs its scheme.
  const std::pair<UpstreamSettings, bool> table[] = {
      {UpstreamSettings{}, true},
      {SAMPLE, true},
      {{"https://api.example.com/v1/chat/completions", "", {}}, true},
      {{"api.example.com/v1", "", {}}, false},
      {{"http://host/v1 x", "", {}}, false},
      {{"http://host/v1", "key\nwith-break", {}}, false},
      {{"http://host/v1", std::string(5000, 'k'), {}}, false},
      {{"", "", {{"q7-max", "m"}}}, false},
      {{"", "", {{"auto", "model\tname"}}}, false},
      {{"", "", {{"auto", std::string(201, 'm')}}}, false},
  };
  for (const auto& [s, usable] : table) {
    // The check returns something that tests false when there is nothing to object to. The key is
    // cut to 20 characters to keep the 5000-letter one out of the failure message.
    EXPECT_EQ(!check_upstream_settings(s), usable) << s.url << " | " << s.api_key.substr(0, 20);
  }
}

TEST(UpstreamSettings, TheEnvironmentWinsFieldByField) {
  ServiceOptions none;
  const UpstreamConfig saved_only = effective_upstream(none, SAMPLE);
  // The saved base URL gains the chat completions path.
  EXPECT_EQ(saved_only.url, "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ(saved_only.api_key, "sk-saved-0123456789");
  EXPECT_EQ(saved_only.models.upstream_for("q7-flash"), "llama3");
  // Without a mapping of its own, a name goes upstream unchanged.
  EXPECT_EQ(saved_only.models.upstream_for("q7-pro"), "q7-pro");

  ServiceOptions env;
  env.upstream_url = "http://10.0.0.1/v1/chat/completions";
  const UpstreamConfig url_env = effective_upstream(env, SAMPLE);
  EXPECT_EQ(url_env.url, "http://10.0.0.1/v1/chat/completions");
  EXPECT_EQ(url_env.api_key, "sk-saved-0123456789") << "the other fields still come from the file";

  env.upstream_api_key = "sk-env";
  env.models = ModelMap("", {{"q7-flash", "env-flash"}});
  const UpstreamConfig all_env = effective_upstream(env, SAMPLE);
  EXPECT_EQ(all_env.api_key, "sk-env");
  EXPECT_EQ(all_env.models.upstream_for("q7-flash"), "env-flash");

  // The key and models are still good, but a URL without a scheme leaves the upstream
  // unconfigured.
  UpstreamSettings bad_url = SAMPLE;
  bad_url.url = "localhost:11434";
  EXPECT_FALSE(effective_upstream(none, bad_url).configured());
  EXPECT_FALSE(effective_upstream(none, UpstreamSettings{}).configured());
}

TEST(UpstreamSettings, AKeyIsShownByItsLastCharactersAtMost) {
  EXPECT_EQ(key_hint("sk-proj-0123456789abcdWXYZ"), "\u2022\u2022\u2022\u2022WXYZ");
  EXPECT_EQ(key_hint("short-key-1234"), "\u2022\u2022\u2022\u2022") << "too short to show any of it";
  // In UTF-8 the two accented letters fill the last four of 20 bytes. That is longer than the
  // 14-character key above, yet still only bullets are shown.
  EXPECT_EQ(key_hint(std::string(16, 'k') + "\u00e9\u00e9"), "\u2022\u2022\u2022\u2022") << "never a cut character";
}

}  // namespace
}  // namespace tavio::service
