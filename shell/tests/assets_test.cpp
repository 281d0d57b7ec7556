/*
 * Checks how embedded UI files are found, typed, unpacked and validated. Lookup tests use small
 * hand-made tables without data, while most of the EmbeddedAssets tests use the table from
 * fixture_assets() and compare it with the folder on disk or with damaged copies. The validation
 * test builds tiny tables over a 16-byte blob instead.
 */
#include "lib/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support.hpp"

namespace tavio::shell {
// Declared outside the unnamed namespace below, where it would name a different function, local to
// this file.
const AssetTable& fixture_assets();
}

namespace tavio::shell {
namespace {

namespace fs = std::filesystem;

// A table for lookup only: no blob behind the entries.
AssetTable paths_only(const std::vector<EmbeddedAsset>& entries) { return {nullptr, 0, entries}; }

TEST(AssetLookup, FollowsTheOrderPathThenHtmlThenIndexThenEntryPage) {
  // "/guide" exists as a file, "/guide.html" and "/guide/index.html" too: each step shadows the next.
  const std::vector<EmbeddedAsset> entries{
      {"/guide", 0, 0, 0},          {"/guide.html", 0, 0, 0},      {"/guide/index.html", 0, 0, 0},
      {"/index.html", 0, 0, 0},     {"/notes.html", 0, 0, 0},      {"/notes/index.html", 0, 0, 0},
      {"/shop/index.html", 0, 0, 0},
  };
  const AssetTable table = paths_only(entries);
  // "/guide" has three candidates, "/notes" two and "/shop" one, so the expected results show each
  // step in turn. "%74" is "t", so "/no%74es" is decoded to "/notes" before the search, and
  // "guide" is treated as "/guide".
  const struct {
    const char* request;
    const char* expected;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/guide", "/guide"},
      {"/notes", "/notes.html"},
      {"/shop", "/shop/index.html"},
      {"/shop/", "/shop/index.html"},
      {"/missing", "/index.html"},
      {"/deep/missing/file.js", "/index.html"},
      {"/no%74es", "/notes.html"},
      {"guide", "/guide"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* hit = find_asset(table, c.request);
    // Stops the test before the null pointer would be used in the next check.
    ASSERT_NE(hit, nullptr) << c.request;
    EXPECT_EQ(hit->path, c.expected) << c.request;
  }
}

TEST(AssetLookup, WithoutEntryPageAnUnknownPathIsNotFound) {
  const std::vector<EmbeddedAsset> entries{{"/assets/app.js", 0, 0, 0}};
  const AssetTable table = paths_only(entries);
  // The last step of the lookup falls back to "/index.html", which this table lacks, so even "/"
  // finds nothing.
  EXPECT_EQ(find_asset(table, "/missing"), nullptr);
  EXPECT_EQ(find_asset(table, "/"), nullptr);
  ASSERT_NE(find_asset(table, "/assets/app.js"), nullptr);
}

TEST(AssetContentType, ByExtension) {
  // Letter case is ignored, the last extension alone counts (".gz" in "archive.tar.gz"), and a dot
  // in a folder name such as "assets.d" is not an extension.
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BkA6H9sm.js", "text/javascript"},
      {"/assets/editor.worker.mjs", "text/javascript"},
      {"/assets/index-DNwULdAL.css", "text/css"},
      {"/assets/APP.JS", "text/javascript"},
      {"/assets/tokens.json", "application/json"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/assets/inter-latin-400.woff2", "font/woff2"},
      {"/assets/inter-latin-400.woff", "font/woff"},
      {"/assets/codicon.ttf", "font/ttf"},
      {"/assets/onig.wasm", "application/wasm"},
      {"/assets/archive.tar.gz", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/assets.d/readme", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The fixture folder went through the build's generator: every file comes back byte for byte.
TEST(EmbeddedAssets, EveryFileOfTheBuildIsServedUnchanged) {
  const AssetTable& table = fixture_assets();
  ASSERT_EQ(validate_asset_table(table), std::nullopt);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(SHELL_FIXTURE_SITE)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table paths start with "/" and use forward slashes, so the path on disk is brought into that
    // form.
    const std::string path = (fs::path("/") / fs::relative(e.path(), SHELL_FIXTURE_SITE)).generic_string();
    const auto served = serve_asset(table, path);
    ASSERT_TRUE(served.has_value()) << path;
    // A file missing from the table would be answered with the entry page, and this check exposes
    // that.
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->body, testing::read_file(e.path())) << path;
    EXPECT_EQ(served->content_type, content_type_for(path));
  }
  // The loop proves that files on disk are in the table; equal counts rule out extra entries.
  EXPECT_EQ(table.entries.size(), files);
}

TEST(EmbeddedAssets, UnknownPathIsAnsweredWithTheEntryPage) {
  const auto served = serve_asset(fixture_assets(), "/settings/profile");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->content_type, "text/html");
  EXPECT_NE(served->body.find("id=\"tavio-root\""), std::string::npos);
}

TEST(EmbeddedAssets, DamagedDataIsRefusedNotServed) {
  const AssetTable& table = fixture_assets();
  const EmbeddedAsset* js = find_asset(table, "/assets/glyphs.woff2");
  ASSERT_NE(js, nullptr);
  std::vector<unsigned char> blob(table.blob, table.blob + table.blob_size);
  // Works on a copy, flipping bits in every seventh byte from the start of the stream, so its
  // header is hit as well as its contents.
  for (std::size_t i = js->offset; i < js->offset + js->compressed_size; i += 7) blob[i] ^= 0x5a;
  const AssetTable damaged{blob.data(), blob.size(), table.entries};
  EXPECT_EQ(decompress_asset(damaged, *js), std::nullopt);

  // A recorded length that does not match the stream is refused as well.
  EmbeddedAsset wrong_size = *js;
  // Uses the intact table, so the length, one byte too long, is the sole reason for refusal.
  wrong_size.size += 1;
  EXPECT_EQ(decompress_asset(table, wrong_size), std::nullopt);
}

TEST(EmbeddedAssets, ValidationNamesTheProblem) {
  const unsigned char blob[16] = {};
  // A null problem marks a valid table. Equal paths count as "not sorted", so duplicates are
  // refused. With 16 bytes of data, 12 + 8 = 20 runs past the end, and offset 20 is outside even
  // for an empty entry.
  const struct {
    std::vector<EmbeddedAsset> entries;
    const char* problem;
  } cases[] = {
      {{{"/index.html", 0, 4, 4}}, nullptr},
      {{{"/assets/a.js", 0, 4, 4}}, "no /index.html"},
      {{{"index.html", 0, 4, 4}}, "does not begin with"},
      {{{"/index.html", 0, 4, 4}, {"/assets/a.js", 4, 4, 4}}, "not sorted"},
      {{{"/index.html", 0, 4, 4}, {"/index.html", 4, 4, 4}}, "not sorted"},
      {{{"/index.html", 12, 8, 4}}, "outside the embedded data"},
      {{{"/index.html", 20, 0, 0}}, "outside the embedded data"},
  };
  for (const auto& c : cases) {
    const auto problem = validate_asset_table({blob, sizeof blob, c.entries});
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem.has_value()) << c.problem;
      // Matches a fragment, so the rest of the message may change freely.
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

}  // namespace
}  // namespace tavio::shell
