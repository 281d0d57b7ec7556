#pragma once
// The agent's one JSON type and its one way of writing JSON text.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavio {

// Objects keep their members in insertion order, so every message is written in the
// documented member order.
using json = nlohmann::ordered_json;

// Compact JSON text with every non-ASCII character as a \u escape; invalid UTF-8 in
// strings is written as U+FFFD instead of failing.
std::string dump_ascii(const json& value);

// Appends `s` as one JSON string, exactly as dump_ascii writes it (for writers that stream a
// large document instead of building it as a json value first).
void append_json_string_ascii(std::string& out, std::string_view s);

// The same, indented by 2 spaces (files the agent writes).
std::string dump_ascii_pretty(const json& value);

// Reading what others wrote: the member of that name of an object, unless it is missing or
// null (or `object` is no object).
const json* present_member(const json& object, const char* key);

// A value's text; none for a missing value or anything but a string.
const std::string* text_of(const json* value);

}  // namespace tavio
