#include "common/json.hpp"

namespace tavio {

std::string dump_ascii(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string dump_ascii_pretty(const json& value) {
  return value.dump(2, ' ', true, json::error_handler_t::replace);
}

}  // namespace tavio
