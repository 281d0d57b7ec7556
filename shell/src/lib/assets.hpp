#pragma once
// The UI's files, compiled into the program brotli-compressed, and how a request path finds one.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavio::shell {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html", "/assets/index-XXXX.js"
  std::size_t offset;           // into AssetTable::blob
  std::size_t compressed_size;  // brotli stream length
  std::size_t size;             // length once decompressed
};

// A generated table: one blob holding every compressed file back to back, and the entries,
// sorted by path.
struct AssetTable {
  const unsigned char* blob;
  std::size_t blob_size;
  std::span<const EmbeddedAsset> entries;
};

// The table of the UI build, generated at build time.
const AssetTable& ui_assets();

// The entry a request path is answered with (percent-escapes in it decoded): the path itself ("/" counts as "/index.html"),
// then the path with ".html" appended, then with "/index.html" appended, and at last
// "index.html". nullptr when even that is missing.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path);

// Content type for a file name, chosen by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// The decompressed bytes of an entry; nullopt when the stored stream is damaged or its
// length differs from the recorded one.
std::optional<std::string> decompress_asset(const AssetTable& table, const EmbeddedAsset& asset);

// A served file: the bytes and the content type.
struct ServedAsset {
  std::string body;
  std::string_view content_type;
  std::string_view path;  // the entry that answered
};

// Looks a request up and decompresses it; nullopt when nothing matches ("asset not found")
// or the entry cannot be decompressed.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Checks a table before it is used: paths begin with "/", are sorted and unique, each
// compressed range lies inside the blob, and "/index.html" is present. Returns the problem.
std::optional<std::string> validate_asset_table(const AssetTable& table);

}  // namespace tavio::shell
