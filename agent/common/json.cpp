#include "common/json.hpp"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "common/utf8.hpp"

namespace tavio {
namespace {

// The compact writer below produces exactly the text of
// `dump(-1, ' ', true, error_handler_t::replace)`, several times faster on the long message
// lists of a conversation: runs of plain ASCII are copied in one piece instead of being
// decoded byte by byte. Strings with invalid UTF-8 (rare) go through the library's own
// escaper so the replacement characters land exactly where it puts them.

constexpr char HEX[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII other than '"' and '\\'.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Non-zero when a byte of `w` is zero (exact as a yes/no answer).
constexpr std::uint64_t has_zero(std::uint64_t w) { return (w - ONES) & ~w & HIGHS; }

// Length of the leading run of plain bytes, eight bytes at a time while it lasts.
std::size_t plain_run(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;
    const std::uint64_t special = has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\')) | has_zero(w ^ (ONES * 0x7F));
    if ((below_space | special | (w & HIGHS)) != 0) break;
  }
  while (i < n && plain(p[i])) ++i;
  return i;
}

bool all_ascii(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    seen |= w;
  }
  for (; i < n; ++i) seen |= p[i];
  return (seen & HIGHS) == 0;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  const char e[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
  out.append(e, 6);
}

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: append_u_escape(out, c); break;  // other control characters and DEL
  }
}

void write_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (!all_ascii(p, n) && !is_valid_utf8(s)) {
    out += json(std::string(s)).dump(-1, ' ', true, json::error_handler_t::replace);
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = plain_run(p + i, n - i);
    if (run > 0) out.append(s.data() + i, run);
    i += run;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      append_ascii_escape(out, c);
      ++i;
      continue;
    }
    // A valid sequence (checked above): decode it and write one or two UTF-16 escapes.
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    i += len;
    if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      append_u_escape(out, 0xD7C0 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  out += '"';
}

void write_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::number_integer: {
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>()).ptr;
      out.append(buf, end);
      return;
    }
    case json::value_t::number_unsigned: {
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>()).ptr;
      out.append(buf, end);
      return;
    }
    default:  // floating-point numbers (the library's exact formatting), binary, discarded
      out += value.dump(-1, ' ', true, json::error_handler_t::replace);
      return;
  }
}

}  // namespace

void append_json_string_ascii(std::string& out, std::string_view s) { write_string(out, s); }

std::string dump_ascii(const json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string dump_ascii_pretty(const json& value) {
  return value.dump(2, ' ', true, json::error_handler_t::replace);
}

const json* present_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const std::string* text_of(const json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace tavio
