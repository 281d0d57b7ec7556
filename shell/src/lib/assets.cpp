/*
 * Answers a request path with a file from the embedded table. serve_asset runs the chain:
 * find_asset decodes the path and tries candidates by binary search, decompress_asset unpacks the
 * hit, and content_type_for names its type. Nothing is cached, so each request decompresses again.
 * A table must have passed validate_asset_table beforehand, because the search relies on its order
 * and the decompression on its ranges without checking either.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tavio::shell {
namespace {

const EmbeddedAsset* lookup(const AssetTable& table, std::string_view path) {
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%20" and the like decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string. The output is not scanned again: "%2541" gives
    // "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  // The line above left path non-empty, so front() here and back() below are valid. A request for
  // "settings" tries "/settings", "/settings.html", "/settings/index.html" and then "/index.html".
  if (path.front() != '/') path.insert(path.begin(), '/');

  if (const auto* hit = lookup(table, path)) return hit;
  if (const auto* hit = lookup(table, path + ".html")) return hit;
  const std::string dir_index = path.back() == '/' ? path + "index.html" : path + "/index.html";
  if (const auto* hit = lookup(table, dir_index)) return hit;
  return lookup(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".webmanifest", "application/manifest+json"},
  }};
  const auto slash = path.rfind('/');
  // Looking only behind the last slash keeps a dot in a directory from counting: "/v1.2/readme"
  // has no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : types) {
    // Only the file name's side is lowered, so the table entries must be lower case. Lengths are
    // compared too, so ".js" does not match ".json".
    if (std::equal(e.begin(), e.end(), ext.begin(), ext.end(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress_asset(const AssetTable& table, const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room in out and comes back as the bytes written. A stream longer than the
  // recorded size therefore fails instead of writing past the buffer, and a shorter one is caught
  // by the comparison.
  std::size_t decoded = asset.size;
  const auto result = BrotliDecoderDecompress(asset.compressed_size, table.blob + asset.offset, &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  const EmbeddedAsset* asset = find_asset(table, request_path);
  if (asset == nullptr) return std::nullopt;
  auto body = decompress_asset(table, *asset);
  if (!body) return std::nullopt;
  // The type follows the entry that answered, not the request: an unknown "/missing.js" gets the
  // entry page as text/html.
  return ServedAsset{std::move(*body), content_type_for(asset->path), asset->path};
}

std::optional<std::string> validate_asset_table(const AssetTable& table) {
  std::string_view previous;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    if (e.path.empty() || e.path.front() != '/') return "asset path does not begin with \"/\": " + std::string(e.path);
    // Strict order between neighbours proves sorting and uniqueness at once.
    if (i > 0 && !(previous < e.path)) return "asset paths are not sorted and unique at " + std::string(e.path);
    // Subtracting avoids an overflowing sum, and the first test keeps the subtraction from
    // wrapping: with 100 bytes, offset 90 and length 20, 20 > 10 is refused.
    if (e.offset > table.blob_size || e.compressed_size > table.blob_size - e.offset) {
      return "asset " + std::string(e.path) + " lies outside the embedded data";
    }
    previous = e.path;
  }
  // This search needs the order just proven, so it comes after the loop; an empty table is refused
  // here.
  if (lookup(table, "/index.html") == nullptr) return "the embedded UI has no /index.html";
  return std::nullopt;
}

}  // namespace tavio::shell
