#pragma once
// Small text helpers shared by the command families. Lengths and cuts count code points.
#include "common/strings.hpp"
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavio::commands {

// `s` without surrounding white space (blank, tab, line feed, carriage return, form feed,
// vertical tab).
std::string trim(std::string_view s);

// `s` trimmed, then cut to its first `n` characters: how every program output is shown.
std::string shown(std::string_view s, std::size_t n);

// `s` split at runs of white space; no quoting.
std::vector<std::string> split_blanks(std::string_view s);

// First word of `s` and the trimmed rest, split at the first run of white space.
struct HeadAndRest {
  std::string head;
  std::string rest;
};
HeadAndRest split_head(std::string_view s);

std::string ascii_lower(std::string s);


// A history entry's content as text: a string as it is, absent or null as "", anything
// else as its JSON text.
std::string content_text(const json& entry);

// A user entry for the history.
json user_entry(std::string content);

// printf-style formatting of one number, so replies round exactly like the log lines.
std::string format_fixed(double value, int decimals);

}  // namespace tavio::commands
