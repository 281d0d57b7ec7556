/*
 * String checks used to decide on a client or host, with no state kept between calls. A request
 * target is split at its first "?": target_path keeps the front, while query_param searches the
 * rest and decodes the value it finds. token_matches can then judge that value against the
 * expected one.
 */
#include "server/origin.hpp"

#include <openssl/crypto.h>

#include "common/asio.hpp"

namespace tavio::server {

bool origin_allowed(std::string_view origin, bool has_origin, const std::vector<std::string>& allowed) {
  if (!has_origin) return true;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Whole-string comparison: an entry that itself ends in "/" can never match, as `origin` has
  // lost its trailing slashes.
  for (const auto& a : allowed) {
    if (a == origin) return true;
  }
  return false;
}

std::string_view target_path(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%2B" gives 2 * 16 + 11 = 43, a "+"; an incomplete or non-hex escape such as "%4" is kept as
    // written.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Split before decoding, so an encoded "&" or "=" stays part of the value; the first pair with
    // the name wins.
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

bool token_matches(std::string_view presented, std::string_view expected) {
  if (expected.empty()) return false;
  // Compare equal-length buffers so the time does not depend on where they differ.
  std::string a(presented), b(expected);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, '\0');
  b.resize(n, '\0');
  const bool same = CRYPTO_memcmp(a.data(), b.data(), n) == 0;
  // Padding makes "a" equal to "a" plus a NUL, so the lengths must agree as well.
  return same && presented.size() == expected.size();
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // Only parses, with no name lookup: a host name other than "localhost" gives false.
  const auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

}  // namespace tavio::server
