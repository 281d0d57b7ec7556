#pragma once
// Boost.Asio/Beast 1.74 as the agent uses them. <awaitable.hpp> of this version uses
// std::exchange without including <utility>, so it is included first here: include this
// header instead of <boost/asio.hpp> directly.
#include <utility>

#include <boost/asio.hpp>

#if !defined(BOOST_ASIO_HAS_CO_AWAIT)
#error "C++20 coroutine support is required (Boost.Asio did not enable co_await)"
#endif

namespace tavio {
namespace asio = boost::asio;
}  // namespace tavio
