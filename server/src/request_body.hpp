#pragma once
// A small JSON request body of the account routes as the service reads it.
#include "common/json.hpp"

#include <string>
#include <string_view>

namespace tavio::service {

// The body as JSON; discarded when it is not JSON, or nests too deeply or holds too many values
// to be parsed (json_shape_problem).
json parse_request_body(std::string_view body);

// The string member `name` of an object, or null when it is missing or not a string.
const std::string* string_member(const json& body, const char* name);

}  // namespace tavio::service
