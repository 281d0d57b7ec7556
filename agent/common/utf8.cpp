/*
 * Checks, repairs, counts and cuts UTF-8 text, and reads files whole or up to a limit. Validation
 * and repair step through the text by sequence length, while counting and cutting only tell
 * continuation bytes from the rest and so do not notice bad input. The file readers throw
 * std::runtime_error with the system's message when a read fails. read_text_file joins the two
 * halves and returns valid UTF-8 whatever the file holds.
 */
#include "common/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>

#include "common/utf8_sequences.hpp"

namespace tavio {

using utf8::invalid_run_len;
using utf8::valid_seq_len;

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = valid_seq_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = valid_seq_len(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // These bytes encode U+FFFD, one for each invalid run. A single bad byte grows to three, so
      // the reserved size is only a starting point.
      out.append("\xEF\xBF\xBD");
      i += invalid_run_len(s, i);
    }
  }
  return out;
}

std::size_t cp_count(std::string_view s) {
  // Every byte that is not a continuation byte (10xxxxxx) starts a code point. Eight bytes at a
  // time: a continuation byte has bit 7 set and bit 6 clear.
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  std::size_t continuations = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The shift brings each byte's bit 6 up to bit 7, and HIGH drops everything else, including
    // bits that crossed into the next byte. In C3 A9 only A9 is counted, so the two bytes make one
    // code point.
    continuations += static_cast<std::size_t>(__builtin_popcountll(w & ~(w << 1) & HIGH));
  }
  for (; i < s.size(); ++i) continuations += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return s.size() - continuations;
}

std::string_view cp_prefix_view(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cutting at the next start byte keeps the last character whole: "aéb" with n = 2 is cut at
      // byte 3. The result points into `s` and must not outlive it.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string cp_prefix(std::string_view s, std::size_t n) { return std::string(cp_prefix_view(s, n)); }

std::vector<std::string> cp_chunks(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  std::size_t start = 0, seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // "abcde" with n = 2 gives "ab", "cd" and, after the loop, "e".
      if (seen == n) {
        out.emplace_back(s.substr(start, i - start));
        start = i;
        seen = 0;
      }
      ++seen;
    }
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int e = errno;
      ::close(fd);
      throw std::runtime_error(std::strerror(e));
    }
    if (r == 0) break;
    data.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return data;
}

FileHead read_file_head(const std::string& path, std::size_t max_bytes) {
  FileHead head;
  // Not blocking on open: a path that turned into a pipe since it was looked at must not hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return head;
    throw std::runtime_error(std::strerror(errno));
  }
  struct stat st {};
  // Folders, pipes and devices are reported as not found, like a missing path.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return head;
  }
  head.found = true;
  head.size = static_cast<std::uint64_t>(st.st_size);
  // The extra byte leaves room for the read that returns 0 at the end. A file of 10 bytes with a
  // limit of 100 gets 11, and `whole` is set without growing the buffer.
  head.bytes.resize(std::min<std::size_t>(max_bytes, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == head.bytes.size()) {
      if (got >= max_bytes) {
        // The limit is reached, so one more byte is tried: getting none means the file ended
        // exactly here.
        char more = 0;
        ssize_t r = 0;
        while ((r = ::read(fd, &more, 1)) < 0 && errno == EINTR) {
        }
        head.whole = r == 0;
        break;
      }
      head.bytes.resize(std::min(max_bytes, got * 2 + 4096));  // the file grew meanwhile
    }
    const ssize_t r = ::read(fd, head.bytes.data() + got, head.bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw std::runtime_error(std::strerror(e));
    }
    if (r == 0) {
      head.whole = true;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // Drops the unused tail, so that `bytes` holds only what was read.
  head.bytes.resize(got);
  return head;
}

std::string read_text_file(const std::string& path) {
  std::string bytes = read_file_bytes(path);
  if (is_valid_utf8(bytes)) return bytes;
  return sanitize_utf8(bytes);
}

}  // namespace tavio
