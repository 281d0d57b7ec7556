/*
 * Checks how a requested model name becomes the name sent upstream. Settings come from environment
 * variables, read through a lookup function so that the real environment isn't touched, and from
 * saved choices merged in with over(). The lookups then go through upstream_for(), which prefers a
 * name's own setting, then the general one, then the name unchanged.
 */
#include "models.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>

namespace tavio::service {
namespace {

// Letters become upper case, hyphens become underscores and digits stay, after the prefix
// UPSTREAM_MODEL_.
TEST(ModelMap, EnvironmentNames) {
  EXPECT_EQ(ModelMap::env_name("q7-flash"), "UPSTREAM_MODEL_Q7_FLASH");
  EXPECT_EQ(ModelMap::env_name("q7-pro"), "UPSTREAM_MODEL_Q7_PRO");
  EXPECT_EQ(ModelMap::env_name("gpt-oss-20b"), "UPSTREAM_MODEL_GPT_OSS_20B");
  EXPECT_EQ(ModelMap::env_name("auto"), "UPSTREAM_MODEL_AUTO");
}

TEST(ModelMap, MapsOfferedNamesAndForwardsOthers) {
  const std::map<std::string, std::string> env = {
      {"UPSTREAM_MODEL", "base-model"},
      {"UPSTREAM_MODEL_Q7_PRO", "big-model"},
      {"UPSTREAM_MODEL_AUTO", "router-model"},
      {"UPSTREAM_MODEL_GPT_OSS_20B", ""},  // empty: falls back to UPSTREAM_MODEL
  };
  const auto get = [&](const std::string& k) -> std::optional<std::string> {
    const auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  const ModelMap m = ModelMap::from_env(get);
  // The empty name is treated as auto and so gives router-model. Names that aren't offered skip
  // even the general setting, and matching is case-sensitive, so Q7-FLASH passes through
  // unchanged.
  const std::pair<const char*, const char*> table[] = {
      {"q7-flash", "base-model"},   {"q7-pro", "big-model"},         {"gpt-oss-20b", "base-model"},
      {"auto", "router-model"},     {"", "router-model"},            {"gpt-4o-mini", "gpt-4o-mini"},
      {"Q7-FLASH", "Q7-FLASH"},
  };
  for (auto [asked, sent] : table) EXPECT_EQ(m.upstream_for(asked), sent) << asked;
}

TEST(ModelMap, WithoutSettingsNamesPassUnchanged) {
  const ModelMap m;
  for (auto name : OFFERED_MODELS) EXPECT_EQ(m.upstream_for(name), name);
  EXPECT_EQ(m.upstream_for(""), "auto");
}

TEST(ModelMap, EnvironmentOverSavedNames) {
  // The last entry isn't an offered name; the merge must ignore it, so not-offered is never sent
  // as x.
  const std::map<std::string, std::string, std::less<>> saved = {
      {"q7-flash", "saved-flash"}, {"q7-pro", "saved-pro"}, {"not-offered", "x"}};
  struct Case {
    const char* what;
    ModelMap env;
    std::map<std::string, std::string> expected;  // offered name -> upstream model
    std::vector<std::string> set_by_env;
  };
  // The first ModelMap argument plays the part of UPSTREAM_MODEL. In the third case it beats the
  // saved names as well: q7-pro gives env-all, not saved-pro.
  const Case cases[] = {
      {"nothing in the environment", ModelMap(),
       {{"q7-flash", "saved-flash"}, {"q7-pro", "saved-pro"}, {"gpt-oss-20b", "gpt-oss-20b"}, {"auto", "auto"}},
       {}},
      {"one name in the environment", ModelMap("", {{"q7-pro", "env-pro"}}),
       {{"q7-flash", "saved-flash"}, {"q7-pro", "env-pro"}, {"gpt-oss-20b", "gpt-oss-20b"}, {"auto", "auto"}},
       {"q7-pro"}},
      {"UPSTREAM_MODEL covers every name", ModelMap("env-all", {{"auto", "env-auto"}}),
       {{"q7-flash", "env-all"}, {"q7-pro", "env-all"}, {"gpt-oss-20b", "env-all"}, {"auto", "env-auto"}},
       {"q7-flash", "q7-pro", "gpt-oss-20b", "auto"}},
  };
  for (const auto& c : cases) {
    const ModelMap m = c.env.over(saved);
    std::vector<std::string> set;
    for (auto name : OFFERED_MODELS) {
      EXPECT_EQ(m.upstream_for(name), c.expected.at(std::string(name))) << c.what << ": " << name;
      // Asks the map from before the merge, since only that one tells environment settings from
      // saved ones. Names are collected in OFFERED_MODELS order, which set_by_env must follow.
      if (c.env.sets(name)) set.emplace_back(name);
    }
    EXPECT_EQ(set, c.set_by_env) << c.what;
    EXPECT_EQ(m.upstream_for("not-offered"), "not-offered") << c.what;
  }
}

}  // namespace
}  // namespace tavio::service
