#include "common/blocking.hpp"

namespace tavio {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace tavio
