#pragma once
// What the fuzz targets share: checks that abort like a sanitizer finding, the input taken apart
// into a few values and pieces, and a private folder for the readers of files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavio::fuzz {

// A property that must hold for every input; a failure is a finding like a crash.
#define TAVIO_FUZZ_CHECK(cond)                                                        \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

// Reads the input front to back: small numbers from its first bytes, then the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}

  // One byte as a number (0 when the input is used up).
  unsigned byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<unsigned char>(bytes_.front());
    bytes_.remove_prefix(1);
    return b;
  }
  // Bytes up to the next `separator` (or the end), the separator taken too.
  std::string_view until(char separator) {
    const size_t at = bytes_.find(separator);
    const std::string_view part = bytes_.substr(0, at);
    bytes_.remove_prefix(at == std::string_view::npos ? bytes_.size() : at + 1);
    return part;
  }
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// `text` cut into pieces at points drawn from `seed` bytes (each piece 1 to 64 bytes long or,
// for a zero byte, the rest of the text in one piece): a stream as the network might deliver it.
inline std::vector<std::string_view> pieces(std::string_view text, std::string_view seed) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (!text.empty()) {
    const auto b = seed.empty() ? 0u : static_cast<unsigned char>(seed[i++ % seed.size()]);
    const size_t n = b == 0 ? text.size() : (b % 64) + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(std::min(n, text.size()));
  }
  return out;
}

// A private folder made once per process, removed at exit, with HOME pointing into it, so
// readers of the user's files read what the target wrote there.
inline const std::filesystem::path& private_home() {
  static const std::filesystem::path home = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "tavio-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    ::setenv("HOME", templ.c_str(), 1);
    static const std::string removed = templ;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return std::filesystem::path(templ);
  }();
  return home;
}

// Writes `bytes` to `path` as they are (the input under test, not a file for the user).
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace tavio::fuzz
