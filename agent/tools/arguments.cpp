// How the tools read their arguments: strings and whole numbers, with the errors the model sees.
#include <cmath>
#include <limits>
#include <optional>

#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace detail {
namespace {

// Whole numbers beyond this are held at it, so offset + limit cannot overflow.
constexpr long long INTEGER_BOUND = 1LL << 62;

// The pointer leads into args and is valid only while args lives. A JSON null counts as missing,
// so {"limit": null} gives the caller's fallback.
const json* find_arg(const json& args, const char* key) {
  if (!args.is_object()) throw std::runtime_error("arguments must be a JSON object");
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_arg(const json& args, const char* key) {
  const json* v = find_arg(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error(std::string("argument '") + key + "' must be a string");
  return v->get<std::string>();
}

long long integer_arg(const json& args, const char* key, long long fallback) {
  const json* v = find_arg(args, key);
  if (!v) return fallback;
  // Throws on every call; the long long return type only lets callers write `return fail()`.
  const auto fail = [&]() -> long long {
    throw std::runtime_error(std::string("argument '") + key + "' must be a whole number, not " + v->dump());
  };
  if (v->is_number_integer()) {
    // Compared as unsigned, because a value above the signed range would turn negative if read as
    // long long: 18446744073709551615 gives 2^62.
    if (v->is_number_unsigned()) return std::min<unsigned long long>(v->get<unsigned long long>(), INTEGER_BOUND);
    return std::clamp(v->get<long long>(), -INTEGER_BOUND, INTEGER_BOUND);
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // NaN has to go before the clamp, which cannot order it. Infinity may pass, as the clamp
    // brings it to the bound.
    if (std::isnan(d)) return fail();
    return static_cast<long long>(std::clamp(d, -static_cast<double>(INTEGER_BOUND), static_cast<double>(INTEGER_BOUND)));
  }
  if (!v->is_string()) return fail();
  const std::string& s = v->get_ref<const std::string&>();
  // Skips one sign. "" stops at 0 == 0 and "-" at 1 == 1, so both fail on the next line for having
  // no digits.
  std::size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
  if (i == s.size()) return fail();
  long long value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail();
    value = std::min(value * 10 + (s[i] - '0'), INTEGER_BOUND);
  }
  return s[0] == '-' ? -value : value;
}

}  // namespace detail

}  // namespace tavio::tools
