/*
 * Turns a request body into JSON, with a discarded value for unusable text, and finds string
 * members in it.
 */
#include "request_body.hpp"

#include "gateway.hpp"

namespace tavio::service {

json parse_request_body(std::string_view body) {
  if (json_shape_problem(body)) return json(json::value_t::discarded);
  return json::parse(body, nullptr, false);
}

// The pointer leads into `body`, so it holds only while `body` lives unchanged.
const std::string* string_member(const json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace tavio::service
