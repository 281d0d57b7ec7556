#pragma once
// UTF-8 helpers: every length and cut in the agent counts code points, not bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavio {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes `s` leniently: every maximal invalid subsequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Number of code points of a well-formed (or sanitized) UTF-8 string.
std::size_t cp_count(std::string_view s);

// The first `n` code points of `s` (all of it when shorter). Never splits a character.
std::string cp_prefix(std::string_view s, std::size_t n);

// The first `n` code points of `s` as a view into it (all of `s` when it has fewer).
std::string_view cp_prefix_view(std::string_view s, std::size_t n);

// `s` cut into pieces of `n` code points each (the last may be shorter); empty input gives no piece.
std::vector<std::string> cp_chunks(std::string_view s, std::size_t n);

// Reads a whole file as bytes; throws std::runtime_error with the OS reason on failure.
std::string read_file_bytes(const std::string& path);

// Reads a file as UTF-8 text, undecodable bytes replaced by U+FFFD.
std::string read_text_file(const std::string& path);

// The first bytes of a regular file, at most `max_bytes`, with the file's size. `found` is false
// for a path that is not a regular file (no pipe or device is ever opened for reading);
// throws std::runtime_error with the OS reason when the file cannot be read.
struct FileHead {
  bool found = false;
  std::string bytes;
  bool whole = false;  // `bytes` is the entire file
  std::uint64_t size = 0;
};
FileHead read_file_head(const std::string& path, std::size_t max_bytes);

}  // namespace tavio
